#include "scan/tags.h"

#include "scan/search.h"

namespace {

constexpr size_t npos = std::string_view::npos;

// One pass over the text, handing each edit to add in order. Every echo tag
// owes "; " to the first "?>" at least three characters after its start;
// echo tags that meet no "?>" in between share it, so the debt is a count
// against one position.
template <class Add>
void ScanTextual(std::string_view Text, bool ConvertEcho, Add&& add) {
  const size_t length = Text.size();
  PairFinder opens(Text, '<', '?');
  PairFinder closes(Text, '?', '>');
  size_t from = 0;      // the next "<?" search starts here
  size_t close = npos;  // the "?>" last searched for, npos when none follows
  bool searched = false;
  int32_t owed = 0;  // "; " owed in front of close

  auto payDebt = [&] {
    for (; owed > 0; --owed) add(Edit{static_cast<uint32_t>(close), EditKind::Semicolon});
  };

  for (;;) {
    const size_t tag = opens.Next(from);
    // A "<?" needs one character after it to be a tag.
    if (tag == npos || tag + 2 >= length) break;
    const char follower = Text[tag + 2];
    const bool echo = follower == '=' && ConvertEcho;
    from = tag + 3;
    if (!echo && follower != ' ' && follower != '\r' && follower != '\n') continue;

    if (owed > 0 && close < tag) payDebt();
    if (echo) {
      add(Edit{static_cast<uint32_t>(tag), EditKind::PhpEcho});
      // Once no "?>" follows, none follows a later tag either.
      if (!searched || (close != npos && close < tag + 3)) {
        close = closes.Next(tag + 3);
        searched = true;
      }
      if (close != npos) ++owed;
    } else {
      add(Edit{static_cast<uint32_t>(tag), EditKind::Php});
    }
  }
  payDebt();
}

}  // namespace

void FindTextualEdits(std::string_view Text, bool ConvertEcho, std::vector<Edit>& edits) {
  ScanTextual(Text, ConvertEcho, [&](const Edit& edit) { edits.push_back(edit); });
}

void FindTextualEdits(std::string_view Text, bool ConvertEcho, EditList& edits) {
  ScanTextual(Text, ConvertEcho, [&](const Edit& edit) __attribute__((always_inline)) { edits.Add(edit); });
}

void FindTextualEdits(std::string_view Text, bool ConvertEcho, const std::function<void(const Edit&)>& add) {
  ScanTextual(Text, ConvertEcho, add);
}

int32_t ConvertTags(std::string_view Text, bool ConvertEcho, std::string& Out) {
  EditWriter writer(Text, Out);
  ScanTextual(Text, ConvertEcho, [&](const Edit& edit) __attribute__((always_inline)) { writer.Add(edit); });
  // Nothing was appended unless a tag was rewritten.
  if (writer.Tags() > 0) writer.Finish();
  return writer.Tags();
}
