#pragma once
// Putting a backup back in place of its script.

#include <string>

#include "commit/steps.h"

// Puts the file at backupPath back as path in one step, and the backup's
// name is gone: the backup becomes the script, with its times and
// attributes (its mark taken off). A link at path is written through; a
// script with other names gets the backup's content in place (under a
// journal where the file system keeps one); a backup on another volume is
// copied beside the script first. When the backup already is the script (a
// run stopped between the two steps of a rewrite) only its second name is
// removed. Only when the script and the backup are still what was read
// (script, backup): otherwise nothing is changed (Changed). Raises
// EInOutError "Cannot create file ..." naming path, or EWriteError.
WriteOutcome RestoreBackup(platform::FileSystem& files, const std::string& path, const platform::FileStamp& script,
                           const std::string& backupPath, const platform::FileStamp& backup);
