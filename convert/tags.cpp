#include "convert/convert.h"
#include "convert/scan.h"

namespace {

constexpr size_t npos = std::string_view::npos;

}  // namespace

// One pass over the text. Every echo tag owes "; " to the first "?>" at least
// three characters after its start; echo tags that meet no "?>" in between
// share it, so the debt is a count against one position.
int32_t ConvertTags(std::string_view Text, bool ConvertEcho, std::string& Out) {
  const size_t length = Text.size();
  PairFinder opens(Text, '<', '?');
  PairFinder closes(Text, '?', '>');
  int32_t count = 0;
  size_t copied = 0;  // Text before this is in Out
  size_t from = 0;    // the next "<?" search starts here
  size_t close = npos;  // the "?>" last searched for, npos when none follows
  bool searched = false;
  int32_t owed = 0;  // "; " owed in front of close

  auto payDebt = [&] {
    Out.append(Text.data() + copied, close - copied);
    for (; owed > 0; --owed) Out.append("; ", 2);
    copied = close;
  };

  for (;;) {
    const size_t tag = opens.Next(from);
    // A "<?" needs one character after it to be a tag.
    if (tag == npos || tag + 2 >= length) break;
    const char follower = Text[tag + 2];
    const bool echo = follower == '=' && ConvertEcho;
    from = tag + 3;
    if (!echo && follower != ' ' && follower != '\r' && follower != '\n') continue;

    if (count == 0) Out.reserve(Out.size() + length + length / 8 + 64);
    if (owed > 0 && close < tag) payDebt();
    Out.append(Text.data() + copied, tag + 2 - copied);
    if (echo) {
      Out.append("php echo ", 9);
      // Once no "?>" follows, none follows a later tag either.
      if (!searched || (close != npos && close < tag + 3)) {
        close = closes.Next(tag + 3);
        searched = true;
      }
      if (close != npos) ++owed;
    } else {
      const char rewritten[] = {'p', 'h', 'p', follower};
      Out.append(rewritten, 4);
    }
    copied = tag + 3;
    ++count;
  }
  if (count == 0) return 0;
  if (owed > 0) payDebt();
  Out.append(Text.data() + copied, length - copied);
  return count;
}
