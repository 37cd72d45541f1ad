#pragma once
// What a run does to each script, as the command line chose it.

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "walk/exclude.h"

// The extensions converted unless "--ext" names others.
inline constexpr std::string_view ScriptExtensions[] = {".php", ".php3"};

// Where tags are looked for.
enum class TagRules {
  Textual,  // every "<?" followed by a space, CR or LF (and "<?="), wherever it stands
  Php,      // "--exact": where PHP with short_open_tag=On finds an open tag
};

// How the bytes of a script are read and written.
enum class TextEncoding {
  Utf8WithMark,  // must be UTF-8; written back with a byte order mark
  AsItIs,        // "--keep-encoding": any bytes; nothing added but the tags
};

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

// How a check lists what it finds.
enum class ReportFormat { Text, Json, Checkstyle, Github };

// Whether a restore puts back a backup whose script was changed since.
enum class RestoreRule { OnlyUnchanged, Force };

struct Options {
  bool ConvertEcho = true;  // rewrite "<?=" too; cleared by "-s"
  TagRules Rules = TagRules::Textual;
  TextEncoding Encoding = TextEncoding::Utf8WithMark;
  RunMode Mode = RunMode::Rewrite;
  // The extensions converted, each with its dot, in lower case.
  std::vector<std::string> Extensions{std::begin(ScriptExtensions), std::end(ScriptExtensions)};
  BackupPlace Backup = BackupPlace::Beside;
  std::string BackupDir;  // with BackupPlace::InFolder
  ReportFormat Format = ReportFormat::Text;
  RestoreRule Restore = RestoreRule::OnlyUnchanged;
  ExcludeList Excludes;
  std::string StdinName = "-";  // what a script read from standard input is called
  unsigned Jobs = 0;            // threads that read and scan; 0 until chosen
  // The textual scan also tells whether PHP's rules find other tags.
  bool CompareWithPhp = false;
};
