/*
 * Lends, swaps and takes back buffers under one mutex, with kept_ following the capacity held in
 * the list.
 */
#include "pipeline/buffer_pool.h"

void BufferPool::Lend(platform::Buffer& buffer) {
  if (buffer.Capacity() != 0) return;
  std::lock_guard lock(mutex_);
  if (buffers_.empty()) return;
  buffer = std::move(buffers_.back());
  buffers_.pop_back();
  kept_ -= buffer.Capacity();
}

void BufferPool::Fit(platform::Buffer& buffer, uint64_t size) {
  if (size <= buffer.Capacity()) return;
  std::lock_guard lock(mutex_);
  auto best = buffers_.end();
  // Picks the smallest that fits: for 5 MiB, kept buffers of 4, 8 and 16 give the 8.
  for (auto it = buffers_.begin(); it != buffers_.end(); ++it)
    if (it->Capacity() >= size && (best == buffers_.end() || it->Capacity() < best->Capacity())) best = it;
  if (best == buffers_.end()) return;
  kept_ += buffer.Capacity();
  kept_ -= best->Capacity();
  std::swap(buffer, *best);
}

void BufferPool::Return(platform::Buffer& buffer) {
  const size_t capacity = buffer.Capacity();
  {
    std::lock_guard lock(mutex_);
    // With 20 MiB kept, a 16 MiB buffer would make 36, so it is not kept.
    if (capacity <= kKeptBuffer && kept_ + capacity <= kKeptBuffers) {
      kept_ += capacity;
      buffers_.push_back(std::move(buffer));
    }
  }
  // Outside the lock, so that freeing memory holds up no other thread.
  buffer = platform::Buffer();
}
