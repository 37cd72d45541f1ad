// The lexer of --exact on any bytes: the vector and portable scans find the
// same tags, each where a tag stands, opening and closing in turn; the
// rewrite built from them equals the literal one, and the echo shortcut as
// a person writes it differs from that only where it may; and where the
// first look finds no "<?" to rewrite, the lexer finds none either; the
// packed list of the scan gives its edits back as they were found, and so
// does the lexing of the text in two halves at once; the new text made from
// packed edits in two parts at once is the one made in one. The first byte
// chooses whether echo shortcuts are rewritten and where the text is split;
// the rest is the text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "scan/edits.h"
#include "scan/php_tags.h"
#include "scan/work.h"
#include "tests/placed_sink.h"
#include "tests/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool echo = data[0] & 1;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<PhpTagAt> tags;
  std::vector<PhpTagAt> portable;
  ScanPhpTags(text, tags);
  ScanPhpTags(text, portable, ScanMethod::Portable);
  if (tags != portable) std::abort();
  bool inCode = false;
  size_t last = 0;
  for (size_t i = 0; i < tags.size(); ++i) {
    const PhpTagAt& tag = tags[i];
    if (i > 0 && tag.At <= last) std::abort();
    last = tag.At;
    if (tag.Kind == PhpTag::Halt) {
      if (!inCode || i + 1 != tags.size() || text.compare(tag.At, 2, "__") != 0) std::abort();
    } else if (tag.Kind == PhpTag::Close) {
      if (!inCode || text.compare(tag.At, 2, "?>") != 0) std::abort();
      inCode = false;
    } else {
      if (inCode || text.compare(tag.At, 2, "<?") != 0) std::abort();
      inCode = true;
    }
  }

  std::vector<Edit> edits;
  FindPhpEdits(text, echo, edits, ScanMethod::Vector, EchoForm::Spaced);
  std::string fast;
  ApplyEdits(text, edits, fast);
  std::string literal = text;
  if (ReferencePhpRewrite(literal, tags, echo) != CountTags(edits) || fast != literal) std::abort();
  BlockClassifier blocks(text, false);
  if (!HasOtherOpenTags(text, blocks) && !edits.empty()) std::abort();

  std::vector<Edit> written;
  std::vector<Edit> writtenPortable;
  FindPhpEdits(text, echo, written);
  FindPhpEdits(text, echo, writtenPortable, ScanMethod::Portable);
  if (!WrittenAgreesWithSpaced(text, edits, written)) std::abort();
  if (written.size() != writtenPortable.size()) std::abort();
  for (size_t i = 0; i < written.size(); ++i)
    if (written[i].At != writtenPortable[i].At || written[i].Kind != writtenPortable[i].Kind) std::abort();
  // The packed list of the scan gives the same edits back (packed once
  // three are kept, so that both ways are read).
  EditList list(EditList::kDefaultLimit, 3);
  FindPhpEdits(text, echo, list);
  if (!list.Complete() || list.Count() != written.size()) std::abort();
  EditList::Cursor cursor(list);
  Edit edit;
  for (const Edit& want : written)
    if (!cursor.Next(edit) || edit.At != want.At || edit.Kind != want.Kind) std::abort();
  if (cursor.Next(edit)) std::abort();
  EditList halves(EditList::kDefaultLimit, 3);
  FindPhpEditsInHalves(text, echo, halves, EchoForm::Written, (data[0] >> 1) * text.size() / 127);
  if (!halves.Complete() || halves.Count() != written.size() || halves.Tags() != CountTags(written)) std::abort();
  EditList::Cursor fromHalves(halves);
  for (const Edit& want : written)
    if (!fromHalves.Next(edit) || edit.At != want.At || edit.Kind != want.Kind) std::abort();
  if (fromHalves.Next(edit)) std::abort();
  std::string made;
  if (ConvertPhpTags(text, echo, made) != CountTags(written)) std::abort();
  std::string applied;
  ApplyEdits(text, written, applied);
  if (CountTags(written) > 0 && made != applied) std::abort();
  // The new text made in two parts at once, of the text repeated until
  // its edits, all packed, fill several chunks.
  if (text.empty()) return 0;
  std::string repeated = text;
  while (repeated.size() < 8192) repeated += text;
  std::vector<Edit> all;
  FindPhpEdits(repeated, echo, all);
  EditList packed(EditList::kDefaultLimit, 0);
  for (const Edit& each : all) packed.Add(each);
  std::string whole;
  ApplyEdits(repeated, all, whole);
  ScanOptions kept;
  kept.Encoding = TextEncoding::AsItIs;
  PlacedSink parts;
  if (WriteConvertedInHalves(repeated, false, packed, kept, parts, (data[0] >> 1) * repeated.size() / 127) &&
      parts.text != whole)
    std::abort();
  return 0;
}
