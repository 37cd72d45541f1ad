// What the sinks share: which sink a run asks for, where backups go, and
// how files are named and their failures told.

#include <algorithm>

#include "commit/backups.h"
#include "scan/scan.h"
#include "sinks/sinks.h"
#include "platform/platform.h"

bool FiltersStandardInput(const Options& options, const std::vector<GivenPath>& paths) {
  // Exactly one path counts: "-" next to a second path, or given twice, is no filter. TraitsOf and
  // MakeSink both ask here, so the traits of a run and the sink it gets agree.
  return options.Mode == RunMode::Rewrite && paths.size() == 1 && paths.front().Path == "-";
}

// Each case sets only what differs from the defaults in SinkTraits, so a check and a diff keep
// reading "-" among other paths. A new mode needs a case here and in MakeSink.
SinkTraits TraitsOf(const Options& options, const std::vector<GivenPath>& paths) {
  SinkTraits traits;
  switch (options.Mode) {
    case RunMode::Check:
      traits.Quiet = true;
      traits.TakesFormat = true;
      break;
    case RunMode::Diff:
      traits.Quiet = true;
      break;
    case RunMode::Restore:
      traits.Restores = true;
      traits.NamesOtherFiles = false;
      traits.TakesForce = true;
      traits.NeedsBackups = true;
      traits.StandardInput = SinkTraits::Input::Never;
      traits.InputRefused = "nothing to restore from standard input";
      break;
    case RunMode::Rewrite:
      traits.StandardInput = SinkTraits::Input::Alone;
      traits.InputRefused = "a script from standard input is converted alone";
      // The filter leaves Converts false, so ChangesFiles() is false for it, unlike for a rewrite
      // in place.
      if (FiltersStandardInput(options, paths)) {
        traits.Quiet = true;
        traits.NamesOtherFiles = false;
      } else {
        traits.Converts = true;
      }
      break;
  }
  return traits;
}

std::unique_ptr<Sink> MakeSink(const Options& options, const GivenCommand& command, const std::vector<GivenPath>& paths,
                               platform::FileSystem& files) {
  switch (options.Mode) {
    case RunMode::Check:
      return MakeCheck(options, paths, files);
    case RunMode::Diff:
      return MakeDiff(options);
    case RunMode::Restore:
      return MakeRestore(options, command, paths, files);
    // Leaves the switch because a rewrite has two sinks, told apart by the paths below.
    case RunMode::Rewrite:
      break;
  }
  if (FiltersStandardInput(options, paths)) return MakeFilter(options);
  return MakeRewrite(options, command, paths, files);
}

ReportWriter& StandardWriter() {
  class Standard : public ReportWriter {
   public:
    void Write(std::string_view bytes) override { platform::WriteBytes(bytes); }
    void Line(std::string_view line) override { platform::WriteLine(line); }
    void ErrorLine(std::string_view line) override {
      // Report lines may still wait in the output buffer; flushed first, they come before the
      // error line that follows them.
      platform::FlushOutput();
      platform::WriteErrorLine(line);
    }
  };
  // Made on the first call and kept until the program ends, so a sink may hold the reference.
  static Standard writer;
  return writer;
}

std::string ShownPath(const FileWork& work, const Options& options) {
  return work.Entry.From == Origin::StandardInput ? options.StdinName : work.Entry.Path;
}

const std::string* GivenTrees::Holding(const std::string& path) {
  // Filled on the first call and not changed after it, so the pointers returned stay valid as long
  // as this object. With "-" as the only path it stays empty and the answer is null.
  if (resolved_.empty())
    for (const GivenPath& given : paths_)
      if (given.Path != "-") resolved_.emplace_back(given.Path, files_.ResolvedPath(given.Path));
  const std::string resolved = files_.ResolvedPath(path);
  for (const auto& [given, tree] : resolved_) {
    if (resolved == tree) return &given;
    // The separator at the end keeps the match to whole folder names: with "/" as separator, the
    // tree "/src" holds "/src/a.php" but not "/src2/a.php". A root that already ends in one gets
    // no second.
    std::string folder = tree;
    if (folder.empty() || folder.back() != platform::kSeparator) folder += platform::kSeparator;
    if (resolved.starts_with(folder)) return &given;
  }
  return nullptr;
}

bool SettleStopped(FileWork& work, const ReadPlan& plan, const Options& options, platform::FileSystem& files) {
  using Kind = StoppedRewrite::Kind;
  // An object of its own, since ScanAgain works on work while found.State is still needed for the
  // result.
  const StoppedRewrite found = JournalOf(work);
  if (found.State == Kind::None) return false;
  if (found.State == Kind::Foreign) {
    platform::FlushOutput();
    platform::WriteErrorLine(work.Entry.Path + ": \"" + found.Path + "\" is left as it is: " + found.Cause +
                             ", so it is no journal this run may act on");
    return false;
  }
  const std::unique_ptr<platform::OpenFile> file = files.Open(work.Entry.Path);
  // The journal was judged by the file as it was read. With another stamp the || stops before
  // SettleStoppedRewrite, so no old text is put over newer content.
  if (file->Stamp() != work.Stamp || SettleStoppedRewrite(files, *file, found) != WriteOutcome::Done) {
    // Changed meanwhile: what it holds now is read again, journal and all.
    ScanAgain(work, plan, options, files);
    return false;
  }
  if (found.State == Kind::Torn) {
    platform::FlushOutput();
    platform::WriteErrorLine(work.Entry.Path + ": put back the text a stopped run was replacing, kept in \"" +
                             found.Path + "\"");
  }
  // The scan in work was made before the journal was settled, so the caller must not use its edits
  // for what the file holds now.
  ScanAgain(work, plan, options, files);
  return found.State == Kind::Torn;
}

bool NamedNotFollowed(const FileWork& work) {
  // Both sinks that ask this return at once on true, before they count a script as left or kept,
  // so such a link alone does not make their Finish return 1.
  if (work.Entry.From != Origin::NotFollowed || work.Kind != WorkKind::Failed) return false;
  platform::FlushOutput();
  platform::WriteErrorLine(work.Entry.Path + ": " + work.Entry.Failure);
  return true;
}

std::string StoppedCause(const FileWork& work) {
  return "a stopped run left it half rewritten, its old text in \"" + JournalOf(work).Path +
         "\": a conversion or --restore puts that back";
}

std::string FailureCause(const FileWork& work, const Options& options) {
  try {
    // Needs a work whose Failure is set. An exception of a type not caught below passes on to the
    // caller.
    std::rethrow_exception(work.Failure);
  } catch (const platform::Error& error) {
    if (error.ClassName() != "EEncodingError") return error.Message();
    return options.Encoding == TextEncoding::AsItIs ? "UTF-16 or UTF-32, which no byte by byte rewrite can keep"
                                                    : "not UTF-8; --keep-encoding reads it byte by byte";
  } catch (const std::bad_alloc&) {
    return "Out of memory";
  }
}

const ReadPlan& ListingPlan() {
  static const ReadPlan plan = [] {
    ReadPlan listing;
    listing.FailUnlisted = true;
    listing.ReadBeside = ReadBeside();
    return listing;
  }();
  return plan;
}

bool NamesBackupsLikeScripts(const Options& options) {
  // Compares exactly, dot and case included.
  return std::find(options.Extensions.begin(), options.Extensions.end(), ".bak") != options.Extensions.end();
}

bool BackupsStandWhereTheWalkReads(const Options& options) {
  return options.Backup == BackupPlace::InFolder || NamesBackupsLikeScripts(options);
}

// The rewrite and the restore both take the place from here, so a restore finds a backup only
// under options that lead to the same path.
std::string BackupPathOf(const WalkEntry& entry, const Options& options) {
  switch (options.Backup) {
    case BackupPlace::Beside:
      return entry.Path + ".bak";
    case BackupPlace::None:
      return {};
    case BackupPlace::InFolder:
      break;
  }
  // For a path from elsewhere the cut below leaves the last name: "../x/a.php" becomes "a.php".
  // Without a separator, npos + 1 wraps to 0 and the name stays whole. Two such scripts may get
  // the same place; the rewrite's CheckFolderPlace refuses the second.
  std::string relative = RelativePath(entry);
  // A path given from elsewhere than below the current folder keeps only
  // its name.
  if (entry.From != Origin::Walked && (platform::IsAbsolutePath(entry.Path) || ClimbsUp(relative)))
    relative = relative.substr(relative.find_last_of(platform::kSeparator) + 1);
  std::string path = options.BackupDir;
  // A folder given as "old" or "old/" puts "src/a.php" at "old/src/a.php" either way. The test for
  // empty comes first because back() needs at least one character.
  if (path.empty() || path.back() != platform::kSeparator) path += platform::kSeparator;
  return path + relative;
}
