#pragma once
// The textual tag search: every "<?" followed by a space, CR or LF, and
// with ConvertEcho every "<?=", wherever it stands.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/blocks.h"
#include "scan/edits.h"

// Appends to edits what the textual rules change in Text: "php" after each
// such "<?"; for each "<?=" its "=" made "php echo " and "; " in front of
// the first "?>" at least three characters after its start (none when no
// "?>" follows).
void FindTextualEdits(std::string_view Text, bool ConvertEcho, std::vector<Edit>& edits,
                      ScanMethod method = ScanMethod::Vector);
void FindTextualEdits(std::string_view Text, bool ConvertEcho, EditList& edits);
// The same from the masks of blocks, a classification of Text that may
// check its UTF-8 on the way.
void FindTextualEdits(std::string_view Text, bool ConvertEcho, BlockClassifier& blocks, EditList& edits);
// Hands the edits to take in order, gathered in batches of kEditBatch
// (the last one smaller): a text dense with tags is worked through in
// pieces, with no call per edit.
void FindTextualEditsInBatches(std::string_view Text, bool ConvertEcho, const EditBatchTaker& take);

// Appends Text to Out with its short open tags rewritten by the textual
// rules, and returns how many tags were rewritten; when none was, Out is
// left as it was.
int32_t ConvertTags(std::string_view Text, bool ConvertEcho, std::string& Out);
