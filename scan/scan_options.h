#pragma once
// What the scan of a file is told: which files are scripts, and the rules
// by which their tags are found and rewritten. What a run then does with a
// scan is no business of the scan's.

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "scan/edits.h"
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

struct ScanOptions {
  bool ConvertEcho = true;  // rewrite "<?=" too; cleared by "-s"
  TagRules Rules = TagRules::Textual;
  // With TagRules::Php, how "<?=" is written out; the textual rules write
  // it one way only.
  EchoForm Echo = EchoForm::Written;
  TextEncoding Encoding = TextEncoding::Utf8WithMark;
  // The extensions converted, each with its dot, in lower case.
  std::vector<std::string> Extensions{std::begin(ScriptExtensions), std::end(ScriptExtensions)};
  ExcludeList Excludes;
  std::string StdinName = "-";  // what a script read from standard input is called
  // The textual scan also tells whether PHP's rules find other tags.
  bool CompareWithPhp = false;
  // The files of other extensions a walk finds are looked at for short
  // open tags, for a note on the extensions the run does not take.
  bool LookAtOtherFiles = false;
  // "--jobs=1": a long text is lexed on the scan's own thread alone, not in
  // two halves at once.
  bool OneThread = false;
};
