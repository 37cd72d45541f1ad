// The rewrite: each script with a tag to rewrite is reported, backed up and
// written anew; and the filter that converts standard input.

#include <set>

#include "sinks/sinks.h"
#include "scan/convert.h"
#include "platform/platform.h"

namespace {

class Rewrite : public Consumer {
 public:
  Rewrite(const Options& options, int32_t& ModifiedCount, const std::vector<GivenPath>& paths)
      : options_(options), ModifiedCount_(ModifiedCount), given_(paths) {}

  bool Take(FileWork& work) override {
    // A file met again is seen as it is once its new text is in place.
    if (work.Kind == WorkKind::Scanned && batch_.Holds(work.Stamp.Volume, work.Stamp.Index)) batch_.Complete();
    PutBackStopped(work, options_);
    std::string backup = BackupPathOf(work.Entry, options_);
    if (work.Kind == WorkKind::Scanned && work.Edits.Tags() > 0 && !backup.empty()) {
      // What stands at the backup's place is judged by the script as it is
      // now, not as it was read ahead.
      if (ScanAgainIfChanged(work, options_) && (work.Kind != WorkKind::Scanned || work.Edits.Tags() == 0))
        return CommitConversion(work, ModifiedCount_, options_, {});
      if (options_.Backup == BackupPlace::InFolder) CheckFolderPlace(backup);
      backup = BackupToMake(work, backup);
    }
    const bool changed = CommitConversion(work, ModifiedCount_, options_, backup, batching_ ? &batch_ : nullptr);
    if (batch_.Full()) batch_.Complete();
    return changed;
  }

  int Finish() override {
    batch_.Complete();
    if (ModifiedCount_ == 0) platform::WriteLine("No files have been modified.");
    return 0;
  }

 private:
  // A backup in a folder of its own never lands in a tree or on a path
  // being converted, whatever links lead there, nor on another script's
  // backup.
  void CheckFolderPlace(const std::string& backup) {
    const std::string resolved = platform::ResolvedPath(backup);
    if (!backups_.insert(resolved).second)
      throw platform::Error("EInOutError", "Cannot create file \"" + resolved +
                                               "\". Another script of this run is backed up there");
    if (const std::string* given = given_.Holding(backup))
      throw platform::Error("EInOutError", "Cannot create file \"" + resolved + "\". It is or lies in \"" +
                                               *given + "\", which is converted");
  }

  // The backup to make for the script of work: backup, or none when what
  // stands there already holds an older text of the script (the original
  // of an earlier conversion, or the script's own bytes), which is kept.
  // Anything else there is no backup of this script and is never
  // replaced: the run stops with both named.
  std::string BackupToMake(FileWork& work, const std::string& backup) {
    if (platform::KindOf(backup) != platform::EntryKind::File) return backup;
    ReadBackup(work, backup, options_);
    if (work.Backup != BackupState::Found) return backup;
    if (work.Lineage) return {};
    throw platform::Error("EInOutError", "Cannot create file \"" + platform::ResolvedPath(backup) +
                                             "\". It holds other text than a backup of \"" + work.Entry.Path +
                                             "\" and is kept: move it away, or keep the backups elsewhere with "
                                             "--backup-dir");
  }

  const Options& options_;
  int32_t& ModifiedCount_;
  GivenTrees given_;
  std::set<std::string> backups_;
  // Without backups, new texts are flushed to disk many at a time.
  const bool batching_ = options_.Backup == BackupPlace::None;
  platform::ReplaceBatch batch_;
};

// Standard output as the sink of the new text.
class OutputSink : public platform::ContentSink {
 public:
  void Write(std::string_view bytes) override { platform::WriteBytes(bytes); }
};

class Filter : public Consumer {
 public:
  explicit Filter(const Options& options) : options_(options) {}

  bool Take(FileWork& work) override {
    if (work.Kind == WorkKind::Failed) std::rethrow_exception(work.Failure);
    OutputSink out;
    if (work.Kind == WorkKind::Scanned && work.Edits.Tags() > 0)
      WriteConverted(work, options_, out);
    else
      out.Write(work.Whole());
    return false;
  }

  int Finish() override { return 0; }

 private:
  const Options& options_;
};

}  // namespace

std::unique_ptr<Consumer> MakeRewrite(const Options& options, int32_t& ModifiedCount,
                                      const std::vector<GivenPath>& paths) {
  return std::make_unique<Rewrite>(options, ModifiedCount, paths);
}

std::unique_ptr<Consumer> MakeFilter(const Options& options) { return std::make_unique<Filter>(options); }

std::unique_ptr<Consumer> MakeConsumer(const Options& options, int32_t& ModifiedCount,
                                       const std::vector<GivenPath>& paths) {
  switch (options.Mode) {
    case RunMode::Check:
      return MakeCheck(options, ModifiedCount);
    case RunMode::Diff:
      return MakeDiff(options);
    case RunMode::Restore:
      return MakeRestore(options, paths);
    case RunMode::Rewrite:
      break;
  }
  return MakeRewrite(options, ModifiedCount, paths);
}

std::string ShownPath(const FileWork& work, const Options& options) {
  return work.Entry.From == Origin::StandardInput ? options.StdinName : work.Entry.Path;
}

const std::string* GivenTrees::Holding(const std::string& path) {
  if (resolved_.empty())
    for (const GivenPath& given : paths_)
      if (given.Path != "-") resolved_.emplace_back(given.Path, platform::ResolvedPath(given.Path));
  const std::string resolved = platform::ResolvedPath(path);
  for (const auto& [given, tree] : resolved_) {
    if (resolved == tree) return &given;
    std::string folder = tree;
    if (folder.empty() || folder.back() != platform::kSeparator) folder += platform::kSeparator;
    if (resolved.starts_with(folder)) return &given;
  }
  return nullptr;
}

bool PutBackStopped(FileWork& work, const Options& options) {
  if (work.Journal.empty()) return false;
  platform::PutBackStoppedRewrite(work.Entry.Path);
  platform::FlushOutput();
  platform::WriteErrorLine(work.Entry.Path + ": put back the text a stopped run was replacing, kept in \"" +
                           work.Journal + "\"");
  ScanAgain(work, options);
  return true;
}

std::string StoppedCause(const FileWork& work) {
  return "a stopped run left it half rewritten, its old text in \"" + work.Journal +
         "\": a conversion or --restore puts that back";
}

std::string FailureCause(const FileWork& work, const Options& options) {
  try {
    std::rethrow_exception(work.Failure);
  } catch (const platform::Error& error) {
    if (error.ClassName() != "EEncodingError") return error.Message();
    return options.Encoding == TextEncoding::AsItIs ? "UTF-16 or UTF-32, which no byte by byte rewrite can keep"
                                                    : "not UTF-8; --keep-encoding reads it byte by byte";
  } catch (const std::bad_alloc&) {
    return "Out of memory";
  }
}
