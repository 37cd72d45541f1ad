/*
 * Each entry point runs the same template scan over a text's block masks and differs in who takes
 * the edits: a vector, a counting list, a batch or a writer.
 */
#include "scan/tags.h"

#include "scan/textual_scan.h"

using textual::ScanTextual;

void FindTextualEdits(std::string_view Text, bool ConvertEcho, std::vector<Edit>& edits, ScanMethod method) {
  BlockClassifier blocks(Text, false, method);
  // found points into an array the scan refills, so the edits must be copied before this returns.
  ScanTextual(Text, ConvertEcho, blocks,
              [&](const Edit* found, size_t count, int32_t) { edits.insert(edits.end(), found, found + count); });
}

// When Complete() ends the search early, the last call is Add(nullptr, 0, tags): no edits, but
// still a count.
void FindTextualEdits(std::string_view Text, bool ConvertEcho, BlockClassifier& blocks, EditList& edits) {
  // Past what the list keeps, the tags are only counted.
  ScanTextual(
      Text, ConvertEcho, blocks, [&](const Edit* found, size_t count, int32_t tags) { edits.Add(found, count, tags); },
      [&] { return edits.Complete(); });
}

void FindTextualEdits(std::string_view Text, bool ConvertEcho, EditList& edits) {
  BlockClassifier blocks(Text, false);
  FindTextualEdits(Text, ConvertEcho, blocks, edits);
}

void FindTextualEditsInBatches(std::string_view Text, bool ConvertEcho, const EditBatchTaker& take) {
  BlockClassifier blocks(Text, false);
  EditBatch batch(take);
  ScanTextual(Text, ConvertEcho, blocks, [&](const Edit* found, size_t count, int32_t) { batch.Add(found, count); });
  // Edits short of a full batch go out only here, after the scan.
  batch.Finish();
}

int32_t ConvertTags(std::string_view Text, bool ConvertEcho, std::string& Out) {
  EditWriter writer(Text, Out);
  BlockClassifier blocks(Text, false);
  ScanTextual(Text, ConvertEcho, blocks, [&](const Edit* found, size_t count, int32_t) {
    // Positions may repeat: "<?=<?=a?>" with ConvertEcho gives edits at 0 and 3, then two
    // semicolons at 7.
    for (size_t i = 0; i < count; ++i) writer.Add(found[i]);
  });
  // Nothing was appended unless a tag was rewritten.
  if (writer.Tags() > 0) writer.Finish();
  return writer.Tags();
}
