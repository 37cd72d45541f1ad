// The one-pass rewrite against the literal one, and the textual finder's
// edits from the vector classification against those from the portable
// one, whose masks must be the same, bit for bit, and as the packed list
// of the scan gives them back. The first byte chooses
// whether echo shortcuts are rewritten; the rest is the text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include <vector>

#include "scan/blocks.h"
#include "scan/scan.h"
#include "tests/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool echo = data[0] & 1;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string fast = "prefix";
  const int32_t count = ConvertTags(text, echo, fast);
  std::string literal = text;
  const int32_t literalCount = ReferenceConvert(literal, echo);
  if (count != literalCount) std::abort();
  if (fast != (count == 0 ? std::string("prefix") : "prefix" + literal)) std::abort();

  std::vector<Edit> vector;
  std::vector<Edit> portable;
  FindTextualEdits(text, echo, vector);
  FindTextualEdits(text, echo, portable, ScanMethod::Portable);
  if (vector.size() != portable.size()) std::abort();
  for (size_t i = 0; i < vector.size(); ++i)
    if (vector[i].At != portable[i].At || vector[i].Kind != portable[i].Kind) std::abort();
  // The packed list of the scan gives the same edits back (packed once
  // three are kept, so that both ways are read).
  EditList list(EditList::kDefaultLimit, 3);
  FindTextualEdits(text, echo, list);
  if (!list.Complete() || list.Count() != vector.size()) std::abort();
  size_t next = 0;
  list.ForEachBatch([&](const Edit* batch, size_t count) {
    for (size_t i = 0; i < count; ++i, ++next)
      if (batch[i].At != vector[next].At || batch[i].Kind != vector[next].Kind) std::abort();
  });
  if (next != vector.size()) std::abort();
  BlockClassifier vectorBlocks(text, false, ScanMethod::Vector);
  BlockClassifier portableBlocks(text, false, ScanMethod::Portable);
  for (size_t b = 0; b < vectorBlocks.Blocks(); ++b) {
    const BlockMasks v = vectorBlocks.Block(b);
    const BlockMasks p = portableBlocks.Block(b);
    if (v.Opens != p.Opens || v.Closes != p.Closes || v.NonAscii != p.NonAscii) std::abort();
    // Each bit as the byte says.
    for (size_t i = 0; i < 64 && b * 64 + i < text.size(); ++i) {
      const size_t at = b * 64 + i;
      const bool opens = text[at] == '<' && at + 1 < text.size() && text[at + 1] == '?';
      const bool closes = text[at] == '?' && at + 1 < text.size() && text[at + 1] == '>';
      if (((v.Opens >> i) & 1) != opens || ((v.Closes >> i) & 1) != closes ||
          ((v.NonAscii >> i) & 1) != (static_cast<unsigned char>(text[at]) >= 0x80))
        std::abort();
    }
  }
  return 0;
}
