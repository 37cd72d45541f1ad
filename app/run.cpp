#include "app/run.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <span>

#include "app/option_table.h"
#include "pipeline/pipeline.h"
#include "sinks/sinks.h"
#include "scan/scan.h"
#include "platform/platform.h"
#include "version.h"

std::vector<std::string> StopNotes;

namespace {

constexpr std::string_view kBanner =
    "Larkspan version " LARKSPAN_LINE " (release " LARKSPAN_VERSION ") Copyright (c) 2026 the Larkspan authors";

constexpr std::string_view kUsage[] = {
    "Usage: Larkmend [option] {FileName or Directory}",
    " -s          Ignore Echo shortcut(<?=)",
};

// What --help begins with: the program's own synopsis.
constexpr std::string_view kSynopsis[] = {
    "Usage: larkspan [options] PATH...",
    "       larkspan [options] -- PATH...",
    "       larkspan [options] --files-from=LIST",
    "       larkspan [options] -",
    "Rewrites the PHP short open tags <? and <?= into full ones in every script",
    "(.php, .php3) below each PATH, keeping a backup of each file it changes.",
    "",
};

constexpr std::string_view kExitStatus[] = {
    "",
    "Exit status: 0 when the run ends (with --check or --diff: nothing to",
    "rewrite), 2 with --check or --diff when a tag would be rewritten, 1 after",
    "an error, after a restore that left a script alone, after a file that",
    "could not be checked with --check or --diff (or a folder given with no",
    "script below it), or after a bad argument when an option starting with --",
    "is given; 141 when the reader of a check's or a diff's output quit (a",
    "conversion goes on without it); 130 after Ctrl-C, once the script being",
    "written is whole. With an option starting with -- every path given is",
    "converted; without one, only the last.",
};

void WriteLines(std::span<const std::string_view> lines) {
  for (std::string_view line : lines) platform::WriteLine(line);
}

// An argument as a shell takes it back: quoted unless it is plain.
std::string Quoted(const std::string& argument) {
  // A backslash is a separator to Windows' shells, an escape to others.
  const bool plain = !argument.empty() && std::all_of(argument.begin(), argument.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./=,:+@%").find(c) != std::string_view::npos ||
           (c == '\\' && platform::kSeparator == '\\');
  });
  if (plain) return argument;
  if (platform::kSeparator == '\\') return "\"" + argument + "\"";
  std::string quoted = "'";
  for (char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The command that puts back what this conversion rewrote: the same
// arguments with "--restore", the paths the run took.
// everyPath: every path given was taken, not only the last.
std::string UndoCommand(const std::vector<std::string>& arguments, bool everyPath) {
  std::string command = "larkspan --restore";
  bool paths = false;
  for (const std::string& argument : arguments) {
    const bool option = !paths && argument.size() > 1 && argument[0] == '-' && !platform::IsFile(argument) &&
                        !platform::IsDirectory(argument);
    paths |= argument == "--";
    if (option && (argument.starts_with("--jobs=") || argument == "--no-backup")) continue;
    // Without an option of the tool's own only the last path was taken.
    if (!option && !paths && !everyPath && argument != TargetPath) continue;
    command += ' ';
    command += Quoted(argument);
  }
  return command;
}

// The command line as given, as a shell takes it back.
std::string SameCommand() {
  std::string command = "larkspan";
  for (const std::string& argument : platform::Arguments()) command += ' ' + Quoted(argument);
  return command;
}

// What a run that changes files says when a stop (Ctrl-C, SIGTERM) ended
// it: how far it got, and the two ways on.
std::vector<std::string> WaysOn(const CommandLine& line, bool restore, int32_t done) {
  const Options& options = line.Settings;
  const std::string count = done == 0 ? "no script was" : std::to_string(done) + (done == 1 ? " script was" : " scripts were");
  std::vector<std::string> notes = {"Stopped: " + count + (restore ? " restored" : " converted") +
                                    (done == 0 ? "." : ", the others not yet.")};
  notes.push_back("To finish, run the same command again: " + SameCommand());
  if (restore || done == 0) return notes;
  if (options.Backup == BackupPlace::None)
    notes.push_back("To undo it: only version control can; there are no backups (--no-backup).");
  else
    notes.push_back("To undo it: " + UndoCommand(platform::Arguments(), line.OwnArguments || line.PathList));
  return notes;
}

// What a conversion did so far, for its summary and for the note when it
// stops early.
struct Progress {
  size_t Scripts = 0;      // read and scanned
  size_t Tags = 0;         // rewritten, as the sink counts them at the end
  size_t UnlikePhp = 0;    // scripts whose tags PHP finds otherwise
  // Files of other extensions with a short open tag, by extension.
  std::map<std::string, size_t> Others;
};

// The extension of path in lower case, without its dot.
std::string LowerExtension(std::string_view path) {
  std::string extension(platform::Extension(path).substr(1));
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension;
}

// What the run left of files of other extensions that hold short open tags,
// and the --ext that takes them in.
std::string OthersNote(const Progress& progress, const Options& options) {
  std::vector<std::pair<std::string, size_t>> others(progress.Others.begin(), progress.Others.end());
  std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  size_t files = 0;
  std::string counts;
  std::string ext;
  for (const std::string& extension : options.Extensions) {
    if (!ext.empty()) ext += ',';
    ext.append(extension, 1);
  }
  for (const auto& [extension, count] : others) {
    files += count;
    if (!counts.empty()) counts += ", ";
    counts.append(".").append(extension).append(" ").append(std::to_string(count));
    ext.append(",").append(extension);
  }
  return files == 1 ? "1 file of another extension holds a short open tag and was left alone (" + counts +
                          "); --ext=" + ext + " takes it in too."
                    : std::to_string(files) + " files of other extensions hold short open tags and were left alone (" +
                          counts + "); --ext=" + ext + " takes them in too.";
}

// Passes each file's work to the consumer of the run's mode, and tells the
// user what the mode's own output leaves unsaid: a file named that is no
// script, and, when a conversion stops at a script it cannot read, which
// script and why, what was converted before it and how to undo that.
class Watch : public Sink {
 public:
  // converts: the run rewrites scripts.
  Watch(Sink& inner, const CommandLine& line, Progress& progress, bool converts)
      : inner_(inner),
        options_(line.Settings),
        everyPath_(line.OwnArguments || line.PathList),
        progress_(progress),
        converts_(converts) {}

  bool Take(FileWork& work) override {
    if (work.OtherHoldsShortTag) ++progress_.Others[LowerExtension(work.Entry.Path)];
    if (work.Kind == WorkKind::Skipped && work.Entry.From == Origin::Given && !IsScript(work.Entry, options_)) {
      std::string extensions;
      for (const std::string& extension : options_.Extensions)
        extensions += (extensions.empty() ? "" : ", ") + extension;
      platform::FlushOutput();
      platform::WriteErrorLine("\"" + work.Entry.Path + "\": left alone: no script by its extension (" + extensions +
                               "; --ext=LIST names others)");
    }
    if (!converts_) {
      Count(work);
      return inner_.Take(work);
    }
    try {
      const bool wrote = inner_.Take(work);
      // As the rewrite saw it: a file met again (a link, another name) is
      // read again once its new text is in place, whatever was read ahead.
      Count(work);
      return wrote;
    } catch (const platform::Error& error) {
      // A failure to write names its file itself, and was the script's own.
      if (work.Kind == WorkKind::Failed) Stopped(work, error);
      throw;
    }
  }

  const ReadPlan& Plan() const override { return inner_.Plan(); }
  bool WritesElsewhere() const override { return inner_.WritesElsewhere(); }
  int Finish() override { return inner_.Finish(); }
  size_t TagsWritten() const override { return inner_.TagsWritten(); }

 private:
  void Count(const FileWork& work) {
    if (work.Kind != WorkKind::Scanned) return;
    ++progress_.Scripts;
    if (work.UnlikePhp) ++progress_.UnlikePhp;
  }

  // A script it cannot read: which, why, and what came before.
  void Stopped(const FileWork& work, const platform::Error& error) {
    std::string why = error.Message();
    if (error.ClassName() == "EEncodingError")
      why = options_.Encoding == TextEncoding::AsItIs
                ? "it is UTF-16 or UTF-32, which no byte by byte rewrite can keep"
                : "it is not UTF-8; --keep-encoding converts a script in any other encoding byte by byte, with no "
                  "byte order mark";
    StopNotes.push_back("The conversion stopped at \"" + work.Entry.Path + "\": " + why);
    if (ModifiedCount == 0) {
      StopNotes.push_back("No script was converted before it.");
      return;
    }
    const std::string count = std::to_string(ModifiedCount) + (ModifiedCount == 1 ? " script was" : " scripts were");
    if (options_.Backup == BackupPlace::None)
      StopNotes.push_back(count + " converted before it, with no backups (--no-backup): no restore can undo them.");
    else
      StopNotes.push_back(count + " converted before it; " + UndoCommand(platform::Arguments(), everyPath_) +
                          " puts them back.");
  }

  Sink& inner_;
  const Options& options_;
  const bool everyPath_;
  Progress& progress_;
  bool converts_;
};

// What the walk must know of the run: what it leaves out, and where the
// run's own files stand.
WalkSettings WalkSettingsFor(const Options& options) {
  WalkSettings settings;
  settings.Excludes = &options.Excludes;
  if (options.Backup == BackupPlace::InFolder) settings.SkipPath = options.BackupDir;
  // A backup's name is the script's with ".bak" added: when that is a
  // script too, what a folder lists depends on what was converted in it.
  settings.EveryListingWaits = NamesBackupsLikeScripts(options);
  return settings;
}

std::string Count(size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// The one line that ends a conversion with an option of the tool's own.
std::string Summary(const Progress& progress, const CommandLine& line) {
  const Options& options = line.Settings;
  std::string text = "Converted " + std::to_string(ModifiedCount) + " of " +
                     Count(progress.Scripts, "script", "scripts") + " (" + Count(progress.Tags, "tag", "tags") + ")";
  if (ModifiedCount == 0) return text + "; nothing to undo.";
  switch (options.Backup) {
    case BackupPlace::Beside:
      text += "; backups beside each as .bak";
      break;
    case BackupPlace::InFolder:
      text += "; backups in " + options.BackupDir;
      break;
    case BackupPlace::None:
      return text + "; no backups (--no-backup): only version control can undo it.";
  }
  return text + "; undo: " + UndoCommand(platform::Arguments(), line.OwnArguments || line.PathList);
}

}  // namespace

int Run(platform::FileSystem& files) {
  CommandLine line = ReadArguments(platform::Arguments());
  Options& Settings = line.Settings;
  const std::vector<GivenPath>& Paths = line.Paths;
  // What the run's sink is: whether it prints a banner, converts, restores.
  const SinkTraits traits = TraitsOf(Settings, Paths);
  if (line.Requested == Request::Version) {
    platform::WriteLine(kBanner);
    return 0;
  }
  if (line.Requested == Request::Help) {
    WriteLines(kSynopsis);
    for (const OptionSpec& option : OptionTable())
      for (const std::string& line : HelpLines(option)) platform::WriteLine(line);
    WriteLines(kExitStatus);
    return 0;
  }
  if (!traits.Quiet) {
    platform::WriteLine(kBanner);
    platform::WriteLine("");
  }
  if ((Paths.empty() && !line.PathList) || BadArgument) {
    for (const std::string& text : line.BadArgumentTexts) platform::WriteErrorLine(text);
    if (!BadArgument && line.OwnArguments) platform::WriteErrorLine("Bad arguments: no file or folder given");
    WriteLines(kUsage);
    // Standard output stays as it always was for "-s" and paths alone.
    platform::FlushOutput();
    platform::WriteErrorLine("\"larkspan --help\" lists every option.");
    // A command line of "-s" and paths alone ends with status 0, as it
    // always did; with an option of the tool's own a script or CI job must
    // not take a mistyped command for a run that passed.
    return line.OwnArguments ? 1 : 0;
  }
  for (const std::string& path : line.LeftOutPaths)
    platform::WriteErrorLine("Left out \"" + path +
                             "\": only the last path given is converted; give -- before the paths to convert them all");
  const bool converts = traits.Converts;
  // A run that changes files never stops half way for want of a reader of
  // its report: it goes on without one.
  const bool changesFiles = traits.ChangesFiles();
  if (changesFiles) platform::GoOnWithoutOutput();
  std::unique_ptr<Sink> sink = MakeSink(Settings, ModifiedCount, Paths, files);
  Progress progress;
  // A command line of "-s" and paths alone says what it always said, unless
  // its report lines could not all be shown.
  const bool summary = converts && line.OwnArguments;
  // The scans count the scripts in which PHP finds other tags, for the note.
  Settings.CompareWithPhp = summary && Settings.Rules == TagRules::Textual;
  // And the files of other extensions that hold short tags, where a run of
  // the tool's own looks for tags.
  Settings.LookAtOtherFiles = line.OwnArguments && traits.NamesOtherFiles;
  Watch watch(*sink, line, progress, converts);
  int status = 0;
  // Said once, before the summary, when the reader of the report quit.
  bool toldClosed = false;
  const auto tellClosed = [&] {
    if (!changesFiles || toldClosed || !platform::OutputClosed()) return;
    platform::WriteErrorLine("The reader of standard output quit; the run went on to its end without printing.");
    toldClosed = true;
  };
  try {
    ProcessPaths(Paths, WalkSettingsFor(Settings), Settings, Settings.Jobs, watch, files);
    tellClosed();
    status = watch.Finish();
    // What is still buffered shows whether the reader is there.
    if (changesFiles) platform::FlushOutput();
  } catch (const platform::Interruption&) {
    if (changesFiles) {
      try {
        platform::FlushOutput();
      } catch (const platform::Error&) {
      }
      for (const std::string& note : WaysOn(line, traits.Restores, ModifiedCount)) platform::WriteErrorLine(note);
    }
    throw;
  }
  tellClosed();
  if (summary || (converts && platform::OutputClosed())) {
    platform::FlushOutput();
    progress.Tags = watch.TagsWritten();
    platform::WriteErrorLine(Summary(progress, line));
    if (progress.UnlikePhp > 0)
      platform::WriteErrorLine("In " + Count(progress.UnlikePhp, "script", "scripts") +
                               " PHP (short_open_tag=On) finds other tags than the textual rules rewrote; "
                               "--exact finds them as PHP does.");
  }
  if (!progress.Others.empty()) {
    platform::FlushOutput();
    platform::WriteErrorLine(OthersNote(progress, Settings));
  }
  return status;
}
