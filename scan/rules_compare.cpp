// Whether the textual rules and PHP's find other tags to rewrite in a text.

#include <cstring>

#include "scan/php_tags.h"
#include "scan/work.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool StartsWithIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() < lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i)
    if ((text[i] | 0x20) != lower[i]) return false;
  return true;
}

// Whether text has a "<?" that neither rule set could rewrite alike
// without looking further: anything but a full "<?php" tag or "<?xml".
// Found by its "?", which is rarer than "<" in a page.
bool HasOtherOpenTag(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* at = begin; at < end;) {
    const auto* mark = static_cast<const char*>(std::memchr(at, '?', static_cast<size_t>(end - at)));
    if (!mark) return false;
    at = mark + 1;
    if (mark == begin || mark[-1] != '<') continue;
    const std::string_view rest(at, static_cast<size_t>(end - at));
    if (StartsWithIgnoringCase(rest, "xml")) continue;
    if (StartsWithIgnoringCase(rest, "php") && (rest.size() == 3 || IsBlank(rest[3]))) continue;
    return true;
  }
  return false;
}

}  // namespace

bool FindsOtherTagsThanPhp(std::string_view text, const EditList& edits, bool convertEcho) {
  if (!HasOtherOpenTag(text)) return false;
  // PHP's edits compared as they come with those the textual rules kept,
  // a batch at a time: no second list of a dense text's edits.
  EditList::Cursor kept(edits);
  Edit next;
  size_t found = 0;  // PHP's edits so far
  int32_t tags = 0;
  bool same = true;
  // Written as the textual rules write them, so that the same tags give
  // the same edits.
  FindPhpEditsInBatches(
      text, convertEcho,
      [&](const std::vector<Edit>& batch) {
        for (const Edit& edit : batch) {
          tags += RewritesTag(edit.Kind);
          if (same && kept.Next(next)) same = next.At == edit.At && next.Kind == edit.Kind;
          ++found;
        }
      },
      EchoForm::Spaced);
  if (tags != edits.Tags()) return true;
  // As many tags where either has more edits than a list keeps plain:
  // taken as the same.
  constexpr size_t kCompared = EditList::kDefaultPlain;
  if (found > kCompared || edits.Count() > kCompared || !edits.Complete()) return false;
  return !same || found != edits.Count();
}
