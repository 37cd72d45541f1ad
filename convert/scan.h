#pragma once
// The byte scans that touch every byte of a file, 16 bytes at a time where
// the processor allows, beside the portable versions they must agree with.

#include <cstddef>
#include <string_view>

#include <cstdint>

// Finds a two-byte sequence again and again in one text, for scans that move
// forward: the positions of a 64-byte block are compared at once and kept as
// a bit mask, so close hits cost no new comparison.
class PairFinder {
 public:
  PairFinder(std::string_view text, char first, char second) : text_(text), first_(first), second_(second) {}
  // The first position at or after from, or npos.
  size_t Next(size_t from) {
    // Most calls land in the block already compared.
    if (from - blockStart_ < 64) {
      const uint64_t rest = block_ & (~uint64_t{0} << (from - blockStart_));
      if (rest) return blockStart_ + static_cast<size_t>(__builtin_ctzll(rest));
      from = blockStart_ + 64;
    }
    return NextBlock(from);
  }

 private:
  size_t NextBlock(size_t from);

  std::string_view text_;
  char first_;
  char second_;
  // Starts as no block: 64 below zero, so that no position falls in it.
  size_t blockStart_ = size_t{0} - 64;
  uint64_t block_ = 0;  // bit i: the pair stands at blockStart_ + i
};

// Position of the first two-byte sequence first, second at or after from,
// or npos.
size_t FindPair(std::string_view text, size_t from, char first, char second);
size_t FindPairPortable(std::string_view text, size_t from, char first, char second);

bool IsWellFormedUtf8Portable(std::string_view text);
// Whether this processor runs IsWellFormedUtf8Vector (SSSE3, 16 bytes a
// step) and IsWellFormedUtf8Avx2 (32 bytes a step).
bool HasVectorUtf8();
bool HasAvx2();
bool IsWellFormedUtf8Vector(std::string_view text);
bool IsWellFormedUtf8Avx2(std::string_view text);
