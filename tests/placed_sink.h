#pragma once
// A sink for a new text made in parts at once: it writes what it is fed
// where it is told, from any thread, and fails where it is told to.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/platform.h"

class PlacedSink : public platform::ContentSink {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    if (++writes_ == failWrite) throw platform::Error("EWriteError", "Stream write error", true);
    Place(offset_, bytes);
    offset_ += bytes.size();
  }
  bool WritesAt() const override { return true; }
  void WriteAt(uint64_t offset, std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    if (failWriteAt) throw platform::Error("EWriteError", "Stream write error", true);
    Place(offset, bytes);
  }
  std::string text;
  int failWrite = 0;  // the write that fails, counted from 1
  bool failWriteAt = false;

 private:
  void Place(uint64_t offset, std::string_view bytes) {
    if (text.size() < offset + bytes.size()) text.resize(offset + bytes.size(), '\0');
    std::copy(bytes.begin(), bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  std::mutex mutex_;
  uint64_t offset_ = 0;
  int writes_ = 0;
};
