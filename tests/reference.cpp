#include "tests/reference.h"

int32_t ReferenceConvert(std::string& text, bool convertEcho) {
  // 1-based positions, as the rules are written.
  long long p = 1;
  int32_t n = 0;
  for (;;) {
    const size_t found = text.find("<?", static_cast<size_t>(p - 1));
    if (found == std::string::npos) break;
    p = static_cast<long long>(found) + 1;
    if (p > static_cast<long long>(text.size()) - 2) break;
    const char c = text[p + 1];
    const bool follower = c == ' ' || c == '\r' || c == '\n' || (convertEcho && c == '=');
    if (!follower) {
      p += 3;
      continue;
    }
    if (c == '=') {
      text[p + 1] = ' ';
      text.insert(p + 2, "echo ");
      const size_t close = text.find("?>", p - 1);
      // An echo tag with no "?>" after it gets no "; ".
      if (close != std::string::npos) text.insert(close, "; ");
    }
    text.insert(p + 1, "php");
    p += 6;
    ++n;
  }
  return n;
}
