// The restore: each script's backup is put back in its place, unless the
// script is no longer what the conversion made of it.

#include "app/consumers.h"
#include "platform/platform.h"

namespace {

// The counts outlive each file: Take adds to them file by file, and Finish turns them into the
// closing line and the exit status.
class Restore : public Consumer {
 public:
  explicit Restore(const Options& options) : options_(options) {}

  // Returns true only once a script has been put back; the pipeline then checks work read ahead of
  // that change again before using it.
  bool Take(FileWork& work) override {
    if (work.Kind == WorkKind::Failed) std::rethrow_exception(work.Failure);
    if (work.Kind != WorkKind::Scanned) return false;
    const std::string& path = work.Entry.Path;
    switch (work.Backup) {
      case BackupState::None:
        return false;
      // With RestoreRule::Force this case leaves the switch and is restored like an unchanged
      // script.
      case BackupState::Differs:
        if (options_.Restore != RestoreRule::Force) {
          platform::WriteLine(path + ": not restored: changed since it was converted (--force restores it)");
          ++kept_;
          return false;
        }
        break;
      case BackupState::Same:
      case BackupState::Matches:
        break;
    }
    // Printed first, so when RestoreBackup raises, the path is already on the output and restored_
    // has not grown.
    platform::WriteLine(path + "(restored)");
    platform::RestoreBackup(path, BackupPathOf(work.Entry, options_));
    ++restored_;
    return true;
  }

  // One script left alone is enough for status 1: five restored and one kept still give 1.
  int Finish() override {
    if (restored_ == 0 && kept_ == 0) platform::WriteLine("No files have been restored.");
    return kept_ > 0 ? 1 : 0;
  }

 private:
  const Options& options_;
  size_t restored_ = 0;
  size_t kept_ = 0;
};

}  // namespace

std::unique_ptr<Consumer> MakeRestore(const Options& options) { return std::make_unique<Restore>(options); }
