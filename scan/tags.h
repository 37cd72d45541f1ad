#pragma once
// The textual tag search: every "<?" followed by a space, CR or LF, and
// with ConvertEcho every "<?=", wherever it stands.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/edits.h"

// Appends to edits what the textual rules change in Text: "php" after each
// such "<?"; for each "<?=" its "=" made "php echo " and "; " in front of
// the first "?>" at least three characters after its start (none when no
// "?>" follows).
void FindTextualEdits(std::string_view Text, bool ConvertEcho, std::vector<Edit>& edits);
void FindTextualEdits(std::string_view Text, bool ConvertEcho, EditList& edits);
void FindTextualEdits(std::string_view Text, bool ConvertEcho, const std::function<void(const Edit&)>& add);

// Appends Text to Out with its short open tags rewritten by the textual
// rules, and returns how many tags were rewritten; when none was, Out is
// left as it was.
int32_t ConvertTags(std::string_view Text, bool ConvertEcho, std::string& Out);
