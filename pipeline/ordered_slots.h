#pragma once
// The files walked and not yet taken by the sink, in walk order: a ring of
// slots numbered by their place in the walk, and those not yet read queued
// in that order. Not locked: its owner holds a lock around every call.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "scan/work.h"

class OrderedSlots {
 public:
  explicit OrderedSlots(size_t count) : slots_(count) {}

  size_t Count() const { return slots_.size(); }
  // Files walked, and files the sink is done with: the next file's number.
  uint64_t Produced() const { return produced_; }
  uint64_t Consumed() const { return consumed_; }
  uint64_t InFlight() const { return produced_ - consumed_; }
  bool AllTaken() const { return consumed_ == produced_; }

  // Puts the next file walked in its slot, to be read; its number.
  uint64_t Add(WalkEntry&& entry) {
    Slot& slot = SlotOf(produced_);
    if (!slot.Work) slot.Work = std::make_unique<FileWork>();
    slot.Work->Reset(std::move(entry));
    slot.Done = false;
    slot.Reserved = 0;
    unread_.push_back(produced_);
    return produced_++;
  }

  // The files not yet read, the first in walk order first.
  bool HasUnread() const { return !unread_.empty(); }
  uint64_t FirstUnread() const { return unread_.front(); }
  uint64_t TakeUnread() {
    const uint64_t sequence = unread_.front();
    unread_.pop_front();
    return sequence;
  }
  // Puts a file taken to be read back first, unread.
  void PutBackUnread(uint64_t sequence) { unread_.push_front(sequence); }

  FileWork& WorkOf(uint64_t sequence) { return *SlotOf(sequence).Work; }

  // The file is read and scanned, holding reserved bytes of the allowance.
  void MarkDone(uint64_t sequence, uint64_t reserved) {
    Slot& slot = SlotOf(sequence);
    slot.Reserved = reserved;
    slot.Done = true;
    while (ready_ < produced_ && SlotOf(ready_).Done) ++ready_;
  }
  // Whether the file and every one before it are done.
  bool IsReady(uint64_t sequence) const { return sequence < ready_; }
  // Whether some file after the one awaited is done.
  bool ReadyPast(uint64_t sequence) const { return ready_ > sequence; }

  // The sink is done with the next file: frees its slot. Returns the bytes
  // of the allowance it held.
  uint64_t Release() {
    Slot& slot = SlotOf(consumed_++);
    slot.Done = false;
    return slot.Reserved;
  }

 private:
  struct Slot {
    std::unique_ptr<FileWork> Work;
    bool Done = false;
    uint64_t Reserved = 0;  // bytes of the read-ahead allowance it holds
  };

  Slot& SlotOf(uint64_t sequence) { return slots_[sequence % slots_.size()]; }
  const Slot& SlotOf(uint64_t sequence) const { return slots_[sequence % slots_.size()]; }

  std::vector<Slot> slots_;
  std::deque<uint64_t> unread_;
  uint64_t produced_ = 0;
  uint64_t consumed_ = 0;
  uint64_t ready_ = 0;  // the files before it are all done
};
