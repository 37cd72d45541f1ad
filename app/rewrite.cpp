// The rewrite: each script with a tag to rewrite is reported, backed up and
// written anew; and the filter that converts standard input.

#include <set>

#include "app/consumers.h"
#include "convert/convert.h"
#include "platform/platform.h"

namespace {

// backups_ needs no lock: even with several jobs, the pipeline calls Take from one thread only, in
// walk order.
class Rewrite : public Consumer {
 public:
  Rewrite(const Options& options, int32_t& ModifiedCount) : options_(options), ModifiedCount_(ModifiedCount) {}

  bool Take(FileWork& work) override {
    const std::string backup = BackupPathOf(work.Entry, options_);
    // Only a script about to be rewritten claims its backup name, so one without tags never
    // collides with another. Names are compared resolved, so that different spellings of one path
    // count as the same.
    if (options_.Backup == BackupPlace::InFolder && work.Kind == WorkKind::Scanned && work.Edits.Tags() > 0) {
      // Two scripts with the same relative path under two folders given
      // would otherwise share one backup, and the first would be lost.
      if (!backups_.insert(platform::ResolvedPath(backup)).second)
        throw platform::Error("EInOutError", "Cannot create file \"" + platform::ResolvedPath(backup) +
                                                 "\". Another script of this run is backed up there");
    }
    // The result goes back to the pipeline, where true makes it check again the files it scanned
    // ahead of this change.
    return CommitConversion(work, ModifiedCount_, options_, backup);
  }

  // The count is the caller's own variable, held by reference and handed to CommitConversion for
  // each file; it must outlive this consumer.
  int Finish() override {
    if (ModifiedCount_ == 0) platform::WriteLine("No files have been modified.");
    return 0;
  }

 private:
  const Options& options_;
  int32_t& ModifiedCount_;
  std::set<std::string> backups_;
};

// Standard output as the sink of the new text.
class OutputSink : public platform::ContentSink {
 public:
  void Write(std::string_view bytes) override { platform::WriteBytes(bytes); }
};

class Filter : public Consumer {
 public:
  explicit Filter(const Options& options) : options_(options) {}

  // Returns false throughout, since no file on disk changes and nothing read ahead can go stale.
  bool Take(FileWork& work) override {
    if (work.Kind == WorkKind::Failed) std::rethrow_exception(work.Failure);
    OutputSink out;
    // Input without a tag to rewrite is passed on whole, so the reader of the output gets the full
    // text either way.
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

std::unique_ptr<Consumer> MakeRewrite(const Options& options, int32_t& ModifiedCount) {
  return std::make_unique<Rewrite>(options, ModifiedCount);
}

std::unique_ptr<Consumer> MakeFilter(const Options& options) { return std::make_unique<Filter>(options); }

// Rewrite leaves the switch for the final return, which so serves as the fallback too. The filter
// is not chosen here; it has to be made through MakeFilter.
std::unique_ptr<Consumer> MakeConsumer(const Options& options, int32_t& ModifiedCount) {
  switch (options.Mode) {
    case RunMode::Check:
      return MakeCheck(options, ModifiedCount);
    case RunMode::Diff:
      return MakeDiff(options);
    case RunMode::Restore:
      return MakeRestore(options);
    case RunMode::Rewrite:
      break;
  }
  return MakeRewrite(options, ModifiedCount);
}

std::string ShownPath(const FileWork& work, const Options& options) {
  return work.Entry.From == Origin::StandardInput ? options.StdinName : work.Entry.Path;
}

// Rethrows the stored exception to sort it by type, so work.Failure must hold one. An exception
// that is neither a platform::Error nor std::bad_alloc passes on to the caller.
std::string FailureCause(const FileWork& work, const Options& options) {
  try {
    std::rethrow_exception(work.Failure);
  } catch (const platform::Error& error) {
    // Only an encoding failure gets its own wording, which depends on the encoding chosen; other
    // platform errors keep their message.
    if (error.ClassName() != "EEncodingError") return error.Message();
    return options.Encoding == TextEncoding::AsItIs ? "UTF-16 or UTF-32, which no byte by byte rewrite can keep"
                                                    : "not UTF-8; --keep-encoding reads it byte by byte";
  } catch (const std::bad_alloc&) {
    return "Out of memory";
  }
}
