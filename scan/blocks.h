#pragma once
// One look at each 64-byte block of a text for every finder of the scan:
// the bytes they ask about, as bit masks computed once per block
// (32 bytes a step with AVX2 where the processor has it, chosen at run
// time; a portable version beside it), with the UTF-8 check made on the
// same loads. The finders then read the masks, not the bytes: the textual
// tag search, the echo tags' "?>" and the first look of --exact. Blocks
// are classified a chunk at a time, so that the masks and the bytes they
// stand for are still in the cache when a finder reads them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scan/search.h"

// Bit i of each mask stands for the byte at the block's start + i.
struct BlockMasks {
  uint64_t Opens;     // a "<?" starts there
  uint64_t Closes;    // a "?>" starts there
  uint64_t NonAscii;  // 0x80 and above
};

// What the vector UTF-8 check carries from one block to the next.
struct Utf8Carry {
  unsigned char Previous[32] = {};
  unsigned char PreviousIncomplete[32] = {};
  unsigned char Error[32] = {};
};

// The masks of a text's blocks, block b standing for the bytes from 64 b
// on, a chunk at a time from the block asked for. Finders ask for blocks
// forward, as they read: a block before the chunk classified last is
// classified again.
class BlockClassifier {
 public:
  static constexpr size_t kChunkBlocks = 128;  // 8 KiB of text

  // With checkUtf8, every block passes the UTF-8 check as it is
  // classified (WellFormed tells the result).
  BlockClassifier(std::string_view text, bool checkUtf8, ScanMethod method = ScanMethod::Vector);

  size_t Blocks() const { return blocks_; }
  // b below Blocks().
  const BlockMasks& Block(size_t b) {
    if (b - first_ < count_) return masks_[b - first_];
    return Fill(b);
  }
  // Whether the text is well-formed UTF-8 (checkUtf8 given): the blocks
  // not classified yet are classified now.
  bool WellFormed();

 private:
  const BlockMasks& Fill(size_t b);

  std::string_view text_;
  size_t blocks_;
  bool checkUtf8_;
  bool vector_;
  bool portableGood_ = true;  // the portable path's UTF-8 verdict
  size_t first_ = 0;          // the block masks_[0] stands for
  size_t count_ = 0;          // how many masks_ holds
  size_t checked_ = 0;        // the blocks the UTF-8 check has passed
  Utf8Carry carry_;
  BlockMasks masks_[kChunkBlocks];
};

// The classification of count blocks from block first of text into out,
// with the UTF-8 check carried in carry when it is given; the portable
// version checks no UTF-8. Exposed for the fuzzers and tests that compare
// them.
void ClassifyBlocksPortable(std::string_view text, size_t first, size_t count, BlockMasks* out);
void ClassifyBlocksVector(std::string_view text, size_t first, size_t count, BlockMasks* out, Utf8Carry* carry);
// Whether the AVX2 carry says the text so far was well formed, its end
// included.
bool Utf8CarryGood(const Utf8Carry& carry);
