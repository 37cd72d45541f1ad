#pragma once
// What a run does to each script, as the command line chose it: the scan's
// options, and what the sink of the run does with each scan.

#include <string>

#include "scan/scan_options.h"

enum class RunMode {
  Rewrite,  // back up and rewrite each script with a tag to rewrite
  Check,    // "--check": only list the tags a rewrite would change
  Diff,     // "--diff": only show the rewrite as a unified diff
  Restore,  // "--restore": put each backup back in place of its script
};

// Where a rewrite keeps the old content.
enum class BackupPlace {
  Beside,    // as the script's name with ".bak" appended
  InFolder,  // "--backup-dir": under a folder, at the script's relative path
  None,      // "--no-backup"
};

// Whether a restore puts back a backup whose script was changed since.
enum class RestoreRule { OnlyUnchanged, Force };

struct Options : ScanOptions {
  RunMode Mode = RunMode::Rewrite;
  BackupPlace Backup = BackupPlace::Beside;
  std::string BackupDir;  // with BackupPlace::InFolder
  std::string Format = "text";  // how a check lists what it finds: one of ReportFormats()
  RestoreRule Restore = RestoreRule::OnlyUnchanged;
  unsigned Jobs = 0;  // threads that read and scan; 0 until chosen
};
