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

// Files of other extensions with a short open tag, by extension.
using OtherFiles = std::map<std::string, size_t>;

// The extension of path in lower case, without its dot.
std::string LowerExtension(std::string_view path) {
  std::string extension(platform::Extension(path).substr(1));
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension;
}

// What the run left of files of other extensions that hold short open tags,
// and the --ext that takes them in.
std::string OthersNote(const OtherFiles& found, const Options& options) {
  std::vector<std::pair<std::string, size_t>> others(found.begin(), found.end());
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

// Passes each file's work to the sink of the run, and tells the user what
// no sink says: a file named that is no script, and the files of other
// extensions that hold short tags.
class Watch : public Sink {
 public:
  Watch(Sink& inner, const Options& options, OtherFiles& others) : inner_(inner), options_(options), others_(others) {}

  bool Take(FileWork& work) override {
    if (work.OtherHoldsShortTag) ++others_[LowerExtension(work.Entry.Path)];
    if (work.Kind == WorkKind::Skipped && work.Entry.From == Origin::Given && !IsScript(work.Entry, options_)) {
      std::string extensions;
      for (const std::string& extension : options_.Extensions)
        extensions += (extensions.empty() ? "" : ", ") + extension;
      platform::FlushOutput();
      platform::WriteErrorLine("\"" + work.Entry.Path + "\": left alone: no script by its extension (" + extensions +
                               "; --ext=LIST names others)");
    }
    return inner_.Take(work);
  }

  const ReadPlan& Plan() const override { return inner_.Plan(); }
  bool WritesElsewhere() const override { return inner_.WritesElsewhere(); }
  int Finish() override { return inner_.Finish(); }

 private:
  Sink& inner_;
  const Options& options_;
  OtherFiles& others_;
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
  if ((Paths.empty() && !line.PathList) || line.BadArgument) {
    for (const std::string& text : line.BadArgumentTexts) platform::WriteErrorLine(text);
    if (!line.BadArgument && line.OwnArguments) platform::WriteErrorLine("Bad arguments: no file or folder given");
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
  // A run that changes files never stops half way for want of a reader of
  // its report: it goes on without one.
  const bool changesFiles = traits.ChangesFiles();
  if (changesFiles) platform::GoOnWithoutOutput();
  const GivenCommand command{platform::Arguments(), line.TargetPath, line.OwnArguments || line.PathList,
                             line.OwnArguments};
  std::unique_ptr<Sink> sink = MakeSink(Settings, command, Paths, files);
  // The scans count the scripts in which PHP finds other tags, for the note
  // that ends a conversion with an option of the tool's own.
  Settings.CompareWithPhp = traits.Converts && line.OwnArguments && Settings.Rules == TagRules::Textual;
  // And the files of other extensions that hold short tags, where a run of
  // the tool's own looks for tags.
  Settings.LookAtOtherFiles = line.OwnArguments && traits.NamesOtherFiles;
  Settings.OneThread = Settings.Jobs == 1;
  OtherFiles others;
  Watch watch(*sink, Settings, others);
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
      for (const std::string& note : sink->WaysOn()) platform::WriteErrorLine(note);
    }
    throw;
  }
  tellClosed();
  if (const std::vector<std::string> summary = sink->Summary(); !summary.empty()) {
    platform::FlushOutput();
    for (const std::string& text : summary) platform::WriteErrorLine(text);
  }
  if (!others.empty()) {
    platform::FlushOutput();
    platform::WriteErrorLine(OthersNote(others, Settings));
  }
  return status;
}
