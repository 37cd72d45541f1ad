#pragma once
// The sink each mode of a run asks for, and what several of them share.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/sink.h"
#include "platform/file_system.h"
#include "sinks/options.h"

// The command line as the run took it, for the commands a run gives the
// user to type next: to finish what it began, to undo it.
struct GivenCommand {
  std::vector<std::string> Arguments;  // as given, without the program's name
  // The path a command line of "-s" and paths alone converts: the last.
  std::string LastPath;
  // Every path given counts ("--", a list, an option of the tool's own).
  bool EveryPath = false;
  // An option of the tool's own was given: a conversion ends with its
  // summary line, and with its notes after a failure that ends it.
  bool OwnArguments = false;
};
// The command given again, as a shell takes it back.
std::string SameCommand(const GivenCommand& command);
// The restore that puts back what a conversion of the command rewrote.
std::string UndoCommand(const GivenCommand& command);
// What a run that changes files says when a stop ended it: how many
// scripts it did (done: "converted", "restored"), and how to finish.
std::vector<std::string> StoppedNotes(const GivenCommand& command, std::string_view done, int32_t count);

// The sink of the run options ask for: the rewrite (report line, backup,
// new text), the filter of standard input, the check, the diff or the
// restore, each working in files. The paths are those the run was given:
// a backup is never one of them, nor lies in one.
std::unique_ptr<Sink> MakeSink(const Options& options, const GivenCommand& command, const std::vector<GivenPath>& paths,
                               platform::FileSystem& files);
// Whether the run converts standard input to standard output: a rewrite of
// "-" alone.
bool FiltersStandardInput(const Options& options, const std::vector<GivenPath>& paths);

// What the sink of a run is, for the run around it, which asks these and
// compares no mode.
struct SinkTraits {
  // Prints what it finds and nothing else (no banner), for editors, CI and
  // pipes to read.
  bool Quiet = false;
  // Rewrites scripts in place: the summary, the stop notes, the note on
  // other extensions.
  bool Converts = false;
  // Puts backups back.
  bool Restores = false;
  // Walks trees for scripts, and so can name the files of other extensions
  // that hold short tags.
  bool NamesOtherFiles = true;
  // Changes files, so never stops half way for want of a reader of its
  // report.
  bool ChangesFiles() const { return Converts || Restores; }
  // The options it takes beyond the common ones.
  bool TakesFormat = false;
  bool TakesForce = false;
  // Refuses --no-backup: it needs the backups.
  bool NeedsBackups = false;
  // Standard input ("-") as a path: read among others, only alone, or
  // never; and what is said when it is refused.
  enum class Input { AmongPaths, Alone, Never } StandardInput = Input::AmongPaths;
  const char* InputRefused = "";
};
SinkTraits TraitsOf(const Options& options, const std::vector<GivenPath>& paths);

// Its summary and notes name the command's undo.
std::unique_ptr<Sink> MakeRewrite(const Options& options, const GivenCommand& command,
                                  const std::vector<GivenPath>& paths, platform::FileSystem& files);
std::unique_ptr<Sink> MakeFilter(const Options& options);
// The names of the formats a check lists what it finds in, "text" first.
std::vector<std::string_view> ReportFormats();
// What the format of that name is, in a few words for the description of
// --format (`code` marked so).
std::string_view ReportFormatAbout(std::string_view name);
// Where a check's report goes: standard output, or in tests a string.
class ReportWriter {
 public:
  virtual ~ReportWriter() = default;
  // Bytes of the report, as they are.
  virtual void Write(std::string_view bytes) = 0;
  // A line of the report, ended as the system ends lines.
  virtual void Line(std::string_view line) = 0;
  // A line on standard error, after what the report holds so far.
  virtual void ErrorLine(std::string_view line) = 0;
};
// The writer to the run's standard output and error.
ReportWriter& StandardWriter();
// A check fails, too, for a path given below which it found no script.
std::unique_ptr<Sink> MakeCheck(const Options& options, const std::vector<GivenPath>& paths, platform::FileSystem& files,
                                ReportWriter& out = StandardWriter());
std::unique_ptr<Sink> MakeDiff(const Options& options);
std::unique_ptr<Sink> MakeRestore(const Options& options, const GivenCommand& command,
                                  const std::vector<GivenPath>& paths, platform::FileSystem& files);

// Converts one file if it is a script with at least one tag to rewrite:
// reports it, backs it up beside itself as Path + ".bak", writes the new
// text (with a UTF-8 byte order mark unless the encoding is kept) and adds
// one to ModifiedCount.
void ConvertFile(const std::string& Path, int32_t& ModifiedCount, const Options& options, platform::FileSystem& files);

// What a check or a diff needs read: the edits, every folder that could
// not be listed as a failure, for a list that passes has seen every
// script, and a journal a stopped run left beside a script.
const ReadPlan& ListingPlan();

// Whether backups are named like scripts: ".bak" is an extension converted.
bool NamesBackupsLikeScripts(const Options& options);
// Whether the backups a rewrite makes or a restore removes can stand where
// the walk reads: in a folder of their own, or named like scripts.
bool BackupsStandWhereTheWalkReads(const Options& options);
// Where the backup of the script goes as options say; empty for none.
std::string BackupPathOf(const WalkEntry& entry, const Options& options);

// The paths a run was given, resolved (links and all) when first asked.
class GivenTrees {
 public:
  GivenTrees(const std::vector<GivenPath>& paths, platform::FileSystem& files) : paths_(paths), files_(files) {}
  // The path given that path, resolved, is or lies in; null for none.
  const std::string* Holding(const std::string& path);

 private:
  const std::vector<GivenPath>& paths_;
  platform::FileSystem& files_;
  std::vector<std::pair<std::string, std::string>> resolved_;  // the path as given, and resolved
};

// The name a file is shown under in reports: its path, or for standard
// input the name --stdin-name gives.
std::string ShownPath(const FileWork& work, const Options& options);
// Acts on the journal a stopped run left beside the file of work: puts
// back the old content of a file it left torn, saying so on standard
// error, or only removes a journal no longer needed, and reads the file
// again as plan asks; names on standard error a journal no run of this
// user made for it, which stays. True when the file was put back.
bool SettleStopped(FileWork& work, const ReadPlan& plan, const Options& options, platform::FileSystem& files);
// What a check or a diff says of a file a stopped run left torn.
std::string StoppedCause(const FileWork& work);
// Names on standard error a link the run does not follow, for the sinks
// that change files and go on past it; false for anything else. (A check
// or a diff lists it among the files it could not read.)
bool NamedNotFollowed(const FileWork& work);

// Whether the file of work was met before in this run (a link, another
// name, a path given twice): a rewrite would find it converted then, so a
// check or a diff shows it once.
class SeenFiles {
 public:
  bool MetBefore(const FileWork& work) {
    return work.Entry.From != Origin::StandardInput && !seen_.insert({work.Stamp.Volume, work.Stamp.Index}).second;
  }

 private:
  std::set<std::pair<uint64_t, uint64_t>> seen_;
};

// What a check says of a file that cannot be checked.
std::string FailureCause(const FileWork& work, const Options& options);
