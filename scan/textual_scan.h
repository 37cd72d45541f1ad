#pragma once
// The textual tag search over the masks of a text's blocks, as a template
// for those who take its edits: the scan keeps them, the rewrite makes its
// text from them as they come, with no call per edit.

#include <cstdint>
#include <string_view>

#include "scan/blocks.h"
#include "scan/edits.h"

namespace textual {

// What the third byte of a "<?" makes of it: 0 no tag, else one more than
// the kind of its edit.
struct FollowerTable {
  uint8_t of[256] = {};
  constexpr explicit FollowerTable(bool convertEcho) {
    of[static_cast<unsigned char>(' ')] = of[static_cast<unsigned char>('\r')] =
        of[static_cast<unsigned char>('\n')] = 1 + static_cast<uint8_t>(EditKind::Php);
    if (convertEcho) of[static_cast<unsigned char>('=')] = 1 + static_cast<uint8_t>(EditKind::PhpEcho);
  }
};
inline constexpr FollowerTable kFollowers[2] = {FollowerTable(false), FollowerTable(true)};

// One pass over the masks of the text's blocks, handing the edits of each
// block to take(edits, count, tags) in order. An open tag is a "<?" whose
// third byte follows the rules; after any "<?" the next one counts only
// three bytes on ("<?<? " holds no tag). Every echo tag owes "; " to the
// first "?>" after it (which stands at least three characters after its
// start): echo tags that meet no "?>" in between share it, so the debt is
// a count, paid at the next "?>" and dropped at the end when none comes.
// A text dense with tags meets one every few bytes: each is written
// without a branch on its kind, and counted only when it is one.
// The tags from block first on, only counted, an opening "<?" counting
// from from.
inline int32_t CountTextual(std::string_view Text, bool ConvertEcho, BlockClassifier& blocks, size_t first,
                            size_t from) {
  const uint8_t* const followers = kFollowers[ConvertEcho].of;
  int32_t tags = 0;
  for (size_t b = first; b < blocks.Blocks(); ++b) {
    for (uint64_t opens = blocks.Block(b).Opens; opens; opens &= opens - 1) {
      const size_t at = b * 64 + static_cast<size_t>(__builtin_ctzll(opens));
      if (at < from) continue;
      if (at + 2 >= Text.size()) return tags;
      from = at + 3;
      tags += followers[static_cast<unsigned char>(Text[at + 2])] != 0;
    }
  }
  return tags;
}

// Once more() turns false after a block, the rest is only counted and
// handed on as take(nullptr, 0, tags): the "; " need no look then.
template <class Take, class More>
void ScanTextual(std::string_view Text, bool ConvertEcho, BlockClassifier& blocks, Take&& take, More&& more) {
  const char* const s = Text.data();
  const size_t length = Text.size();
  const size_t count = blocks.Blocks();
  const uint8_t* const followers = kFollowers[ConvertEcho].of;
  size_t from = 0;   // an opening "<?" counts from here
  int32_t owed = 0;  // "; " owed to the next "?>"
  Edit found[64];    // at most one edit for each byte of a block
  for (size_t b = 0; b < count; ++b) {
    const BlockMasks& masks = blocks.Block(b);
    const uint64_t opens = masks.Opens;
    uint64_t events = opens | (ConvertEcho ? masks.Closes : 0);
    if (events == 0) continue;
    const size_t base = b * 64;
    size_t kept = 0;
    int32_t tags = 0;
    do {
      const int bit = __builtin_ctzll(events);
      events &= events - 1;
      const auto at = static_cast<uint32_t>(base + static_cast<size_t>(bit));
      if ((opens >> bit) & 1) {
        if (at < from) continue;
        // A "<?" needs one character after it to be a tag.
        if (at + 2 >= length) break;
        from = at + 3;
        const unsigned follower = followers[static_cast<unsigned char>(s[at + 2])];
        found[kept] = Edit{at, static_cast<EditKind>(follower - 1)};
        const bool tag = follower != 0;
        kept += tag;
        tags += tag;
        owed += static_cast<int32_t>(follower >> 1);  // an echo tag
      } else if (owed <= 1) {  // a "?>"
        found[kept] = Edit{at, EditKind::Semicolon};
        kept += static_cast<size_t>(owed);
        owed = 0;
      } else {
        take(found, kept, tags);
        kept = 0;
        tags = 0;
        const Edit semicolon{at, EditKind::Semicolon};
        for (; owed > 0; --owed) take(&semicolon, 1, 0);
      }
    } while (events);
    if (kept) take(found, kept, tags);
    if (!more()) {
      take(nullptr, 0, CountTextual(Text, ConvertEcho, blocks, b + 1, from));
      return;
    }
  }
}

template <class Take>
void ScanTextual(std::string_view Text, bool ConvertEcho, BlockClassifier& blocks, Take&& take) {
  ScanTextual(Text, ConvertEcho, blocks, take, [] { return true; });
}

}  // namespace textual
