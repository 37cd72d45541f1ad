/*
 * Rewrites short PHP tags in a plain way, either by searching the text itself or from a list of
 * tags already found. The other functions work on lists of edits: they count the rewritten tags,
 * apply the edits to a text, and compare the two forms of the echo rewrite. Tags and edits are
 * expected in text order.
 */
#include "tests/reference.h"

#include <utility>

// Works in place: "<?=X?>" becomes "<? echo X?>", then "<? echo X; ?>", and last "<?php echo X;
// ?>". Adding "php" last keeps the positions counted from p valid for the steps before it.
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

int32_t ReferencePhpRewrite(std::string& text, const std::vector<PhpTagAt>& tags, bool convertEcho) {
  struct Change {
    size_t at;
    size_t replaced;
    std::string with;
  };
  std::vector<Change> changes;
  int32_t n = 0;
  bool echoBlock = false;
  for (const PhpTagAt& tag : tags) {
    if (tag.Kind == PhpTag::Halt) break;
    switch (tag.Kind) {
      case PhpTag::Short: {
        // With no blank after the tag, "php" brings its own: "<?if" becomes "<?php if". A tag that
        // ends the text gets one too.
        const bool blank = tag.At + 2 < text.size() && std::string(" \t\r\n").find(text[tag.At + 2]) != std::string::npos;
        changes.push_back({tag.At + 2, 0, blank ? "php" : "php "});
        ++n;
        echoBlock = false;
        break;
      }
      case PhpTag::Echo:
        if (convertEcho) {
          changes.push_back({tag.At + 2, 1, "php echo "});
          ++n;
        }
        // An echo tag that stays as it is must get no "; " at its close.
        echoBlock = convertEcho;
        break;
      case PhpTag::Close:
        if (echoBlock) changes.push_back({tag.At, 0, "; "});
        echoBlock = false;
        break;
      default:
        echoBlock = false;
    }
  }
  // Going backwards keeps the offsets of the remaining changes valid, as each one moves only text
  // behind it.
  for (auto change = changes.rbegin(); change != changes.rend(); ++change)
    text.replace(change->at, change->replaced, change->with);
  return n;
}

int32_t CountTags(const std::vector<Edit>& edits) {
  int32_t count = 0;
  for (const Edit& edit : edits) count += RewritesTag(edit.Kind);
  return count;
}

void ApplyEdits(std::string_view Text, const std::vector<Edit>& edits, std::string& Out) {
  EditWriter writer(Text, Out);
  for (const Edit& edit : edits) writer.Add(edit);
  writer.Finish();
}

// Here w is the next unmatched edit in written. For "<?= $a ?>" the spaced semicolon at 7 may be
// matched by an EndStatement at 6, right after the code.
bool WrittenAgreesWithSpaced(std::string_view text, const std::vector<Edit>& spaced, const std::vector<Edit>& written) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t w = 0;
  size_t echoCode = 0;  // where the code of the last echo tag starts
  for (const Edit& edit : spaced) {
    if (edit.Kind == EditKind::Semicolon) {
      // Gone, kept, or moved in front of the blanks and comments before "?>".
      if (w < written.size() && written[w].Kind == EditKind::Semicolon && written[w].At == edit.At) {
        if (blank(text[edit.At - 1]) || edit.At <= echoCode) return false;
        ++w;
      } else if (w < written.size() && written[w].Kind == EditKind::EndStatement) {
        const size_t at = written[w].At;
        if (at <= echoCode || at >= edit.At || blank(text[at - 1])) return false;
        if (!blank(text[at]) && text[at] != '/' && text[at] != '#') return false;
        // Code that ends in one of these needs no semicolon, so none may be added.
        if (std::string_view(";{:").find(text[at - 1]) != std::string_view::npos) return false;
        ++w;
      }
      continue;
    }
    if (w >= written.size() || written[w].At != edit.At) return false;
    if (edit.Kind == EditKind::PhpEcho) {
      echoCode = edit.At + 3;
      const bool followed = echoCode < text.size() && blank(text[echoCode]);
      if (written[w].Kind != (followed ? EditKind::PhpEchoWord : EditKind::PhpEcho)) return false;
    } else if (written[w].Kind != edit.Kind) {
      return false;
    }
    ++w;
  }
  // An edit left over in written has no counterpart in spaced.
  return w == written.size();
}
