#pragma once
// The tag search by PHP's own rules: where PHP with short_open_tag=On sees
// an open or a close tag. Outside PHP code every "<?" opens it; inside, no
// "<?" is a tag, and the code ends at the first "?>" that is not inside a
// string (quoted, backtick, heredoc, nowdoc, with "{$...}" and "${...}"
// nesting), nor inside a "/* */" comment, nor taken by "??". A "//" or "#"
// comment ends at a line end or in front of "?>". After __halt_compiler the
// rest is data. The text is read byte by byte, as PHP reads it, whatever
// its encoding.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/blocks.h"
#include "scan/edits.h"
#include "scan/search.h"

enum class PhpTag : uint8_t {
  Short,  // "<?" followed by anything but "=", a full tag or "xml"
  Echo,   // "<?="
  Full,   // "<?php" in any letter case, then a space, tab, CR, LF or the end
  Xml,    // "<?xml": PHP takes its "<?" as a tag, but it is meant as text
  Close,  // "?>"
  Halt,   // the __halt_compiler after which nothing is looked at
};

struct PhpTagAt {
  size_t At;
  PhpTag Kind;
  bool operator==(const PhpTagAt&) const = default;
};

// Appends the tags of Text in order, up to its end or to __halt_compiler.
void ScanPhpTags(std::string_view Text, std::vector<PhpTagAt>& tags, ScanMethod method = ScanMethod::Vector);

// Appends to edits what "--exact" changes in Text: a short tag followed by
// a space, tab, CR or LF gains "php", any other gains "php "; with
// ConvertEcho, "<?=" becomes "<?php echo" and its statement is ended as
// form says, where the "?>" that closes its block stands (not at all when
// the block runs to the end). Written: a blank follows "echo" (the
// script's own, or one added), and ";" follows the block's last code
// unless that is ";", "{" or ":" ("; " when "?>" follows the code at
// once). Spaced: "<?php echo " and "; " in front of that "?>".
void FindPhpEdits(std::string_view Text, bool ConvertEcho, std::vector<Edit>& edits,
                  ScanMethod method = ScanMethod::Vector, EchoForm form = EchoForm::Written);
// A long text is lexed in two halves at once where halves allows it and
// there are two processors.
void FindPhpEdits(std::string_view Text, bool ConvertEcho, EditList& edits, EchoForm form = EchoForm::Written,
                  bool halves = true);
// The same, the text lexed from its start and from split at once (a long
// text takes this way where there are two processors); exposed for the
// tests, which try every split.
void FindPhpEditsInHalves(std::string_view Text, bool ConvertEcho, EditList& edits, EchoForm form, size_t split);
// Hands the edits to take in order, gathered in batches (see EditBatch).
void FindPhpEditsInBatches(std::string_view Text, bool ConvertEcho, const EditBatchTaker& take,
                           EchoForm form = EchoForm::Written);

// The kind of the open tag at at, where Text holds "<?" (never Close or
// Halt).
PhpTag OpenTagKind(std::string_view Text, size_t at);

// Whether some "<?" of Text opens anything but a full tag or "<?xml", found
// from the masks of blocks. Where none does, PHP's rules rewrite nothing,
// whatever the code between the tags holds: the lexer need not run.
bool HasOtherOpenTags(std::string_view Text, BlockClassifier& blocks);

// Appends Text to Out with the edits of FindPhpEdits made, in one pass, and
// returns how many tags were rewritten; when none was, Out is left as it
// was.
int32_t ConvertPhpTags(std::string_view Text, bool ConvertEcho, std::string& Out, EchoForm form = EchoForm::Written);
