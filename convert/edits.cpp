/*
 * Counts the tags in an edit list and builds the new text by feeding the edits, in order, to an
 * EditWriter.
 */
#include "convert/edits.h"

int32_t CountTags(const std::vector<Edit>& edits) {
  int32_t count = 0;
  // Two tags sharing one Semicolon edit count as 2.
  for (const Edit& edit : edits) count += edit.Kind != EditKind::Semicolon;
  return count;
}

void ApplyEdits(std::string_view Text, const std::vector<Edit>& edits, std::string& Out) {
  EditWriter writer(Text, Out);
  for (const Edit& edit : edits) writer.Add(edit);
  writer.Finish();
}
