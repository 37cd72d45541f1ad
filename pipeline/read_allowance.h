#pragma once
// The bytes of large files that may be read ahead of the sink at once, so
// that a run needs the largest script's size and a bounded amount more.
// Not locked: its owner holds a lock around every call.

#include <cstdint>

class ReadAllowance {
 public:
  // Files up to this size need no share of the allowance: how many files
  // are read ahead bounds them (a few MiB at the most).
  static constexpr uint64_t kSmallFile = uint64_t{128} << 10;

  explicit ReadAllowance(uint64_t bytes) : bytes_(bytes) {}

  // Whether a file of size bytes may be read now, adding its share to held
  // if so. The file the sink needs next always may, so that the run goes
  // on whatever the sizes.
  bool Take(uint64_t size, bool neededNext, uint64_t& held) {
    if (size <= kSmallFile) return true;
    if (!Fits(size) && !neededNext) return false;
    used_ += size;
    held += size;
    return true;
  }
  // Gives back a share taken.
  void Give(uint64_t held) { used_ -= held; }
  // Whether a file of size bytes fits in what is left.
  bool Fits(uint64_t size) const { return used_ + size <= bytes_; }

 private:
  const uint64_t bytes_;
  uint64_t used_ = 0;
};
