#pragma once
// What a rewrite or a restore reads with each script besides the script:
// what stands at its backup's place and how the script came from it, and
// the journal a stopped run may have left beside it. Kept with the
// script's work (FileWork::Also) and read with it, ahead of its turn.

#include <optional>
#include <string>
#include <vector>

#include "commit/in_place.h"
#include "platform/file_system.h"
#include "scan/work.h"

// What stands at the place of a script's backup.
enum class BackupState {
  None,   // nothing
  Same,   // the script itself under a second name: a stopped run's backup
  Found,  // a file of its own: Lineage tells how the script came from it
};

// What ReadBackup found where a script's backup stands.
struct BackupLook {
  std::string Path;  // where it looked; empty when it did not
  BackupState State = BackupState::None;
  platform::FileStamp Stamp;
  platform::Buffer Bytes;
  // The conversions that made the script of a backup Found, oldest first
  // (none when they hold the same bytes); nothing when no conversion makes
  // the script of it.
  std::optional<std::vector<ScanOptions>> Lineage;
  // Whether some conversion would rewrite the backup Found: whether it could
  // be a backup at all.
  bool Convertible = false;
  // The mark of a backup Found: whether a run made it, for which script.
  platform::BackupMark Mark;

  // Made ready for another file, keeping the memory it holds.
  void Reset() {
    Path.clear();
    State = BackupState::None;
    Stamp = {};
    Lineage.reset();
    Convertible = false;
    Mark = {};
  }
};

// The backup looked at with the script of work, and the journal found
// beside it: none when nothing was read.
const BackupLook& BackupLookOf(const FileWork& work);
const StoppedRewrite& JournalOf(const FileWork& work);

// Looks at what stands at backupPath for the script work read, and how the
// script came from it, touching nothing. Raises EInOutError when
// backupPath names the script itself, or when what stands there cannot be
// read. False when budget left it unread.
bool ReadBackup(FileWork& work, const std::string& backupPath, const ScanOptions& options,
                platform::FileSystem& files, const ReadBudget& budget = {});

// What a plan reads with each script (ReadPlan::ReadBeside): the journal a
// stopped run left beside it, where the file system keeps journals, and,
// when backupOf is given, what stands where backupOf says its backup is.
decltype(ReadPlan::ReadBeside) ReadBeside(std::function<std::string(const WalkEntry&)> backupOf = {});

// Why the file found at the backup's place of work's script is no backup a
// run made of that script, where it is no second name of the script: empty
// when it is one.
std::string NotOwnBackup(const FileWork& work, platform::FileSystem& files);
