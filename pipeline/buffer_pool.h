#pragma once
// The buffers files are read into, kept from file to file: their memory is
// mapped once instead of for every file.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/platform.h"

class BufferPool {
 public:
  // Buffers are kept up to this much memory in all; a buffer larger than
  // kKeptBuffer goes back to the system, so that memory follows what is in
  // flight.
  static constexpr size_t kKeptBuffer = size_t{16} << 20;
  static constexpr size_t kKeptBuffers = size_t{32} << 20;

  // Gives an empty buffer the one given back last, whose memory is mapped
  // already.
  void Lend(platform::Buffer& buffer);
  // Gives buffer room for size bytes from the kept buffers, where one is
  // large enough, rather than making it larger: otherwise every buffer
  // would grow to the largest file, each paying for the memory anew.
  void Fit(platform::Buffer& buffer, uint64_t size);
  // Takes back a buffer a file is done with; buffer is left empty.
  void Return(platform::Buffer& buffer);

 private:
  std::mutex mutex_;
  std::vector<platform::Buffer> buffers_;
  size_t kept_ = 0;  // bytes they hold
};
