#include "app/pipeline.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Buffers up to this size are kept for the next file; larger ones go back
// to the system, so that memory follows what is in flight.
constexpr size_t kKeptBuffer = size_t{256} << 10;

// Raised in a thread waiting for the pipeline when the run ends first.
struct Stopped {};

WalkSettings SettingsFor(const Options& options) {
  WalkSettings settings;
  settings.Excludes = &options.Excludes;
  platform::FileId backups;
  if (options.Backup == BackupPlace::InFolder && platform::GetDirectoryId(options.BackupDir, backups))
    settings.Skip = backups;
  // A backup's name is the script's with ".bak" added: when that is a
  // script too, what a folder lists depends on what was converted in it.
  settings.EveryListingWaits = std::find(options.Extensions.begin(), options.Extensions.end(), ".bak") !=
                               options.Extensions.end();
  return settings;
}

// Makes the work of a file again, in order, when what was read ahead is no
// longer what the file holds.
void Refresh(FileWork& work, const Options& options) {
  if (IsStillCurrent(work, options)) return;
  WalkEntry entry = std::move(work.Entry);
  work.Reset(std::move(entry));
  ScanFile(work, options);
}

void ProcessInOrder(const std::vector<GivenPath>& paths, const Options& options, Consumer& consumer) {
  FileWork work;
  WalkPaths(paths, SettingsFor(options), [&](WalkEntry&& entry) {
    platform::CheckInterrupt();
    work.Reset(std::move(entry));
    ScanFile(work, options);
    consumer.Take(work);
  });
}

class Pipeline {
 public:
  Pipeline(const std::vector<GivenPath>& paths, const Options& options, Consumer& consumer)
      : paths_(paths), options_(options), consumer_(consumer), slots_(8 * options.Jobs + 16) {}

  ~Pipeline() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    space_.notify_all();
    pending_.notify_all();
    done_.notify_all();
    turn_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  void Run() {
    threads_.emplace_back([this] { Walk(); });
    for (unsigned i = 0; i < options_.Jobs; ++i) threads_.emplace_back([this] { Scan(); });
    Consume();
  }

 private:
  struct Slot {
    std::unique_ptr<FileWork> Work;
    bool Done = false;
    uint64_t Reserved = 0;  // bytes of the read-ahead allowance it holds
  };

  Slot& SlotOf(uint64_t sequence) { return slots_[sequence % slots_.size()]; }

  // The walk, on its own thread: each entry takes the next slot, once the
  // consumer has freed one.
  void Walk() {
    WalkSettings settings = SettingsFor(options_);
    settings.CatchUp = [this] {
      std::unique_lock lock(mutex_);
      space_.wait(lock, [&] { return stopping_ || consumed_ == produced_; });
      if (stopping_) throw Stopped();
    };
    try {
      WalkPaths(paths_, settings, [this](WalkEntry&& entry) { Push(std::move(entry)); });
    } catch (const Stopped&) {
    } catch (...) {
      walkFailure_ = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      walkDone_ = true;
    }
    pending_.notify_all();
    done_.notify_all();
  }

  void Push(WalkEntry&& entry) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return stopping_ || produced_ - consumed_ < slots_.size(); });
    if (stopping_) throw Stopped();
    Slot& slot = SlotOf(produced_);
    if (!slot.Work) slot.Work = std::make_unique<FileWork>();
    slot.Work->Reset(std::move(entry));
    slot.Done = false;
    slot.Reserved = 0;
    queue_.push_back(produced_++);
    lock.unlock();
    pending_.notify_one();
  }

  // A worker: reads and scans the next file waiting, until there is none.
  void Scan() {
    for (;;) {
      uint64_t sequence;
      FileWork* work;
      {
        std::unique_lock lock(mutex_);
        pending_.wait(lock, [&] { return stopping_ || !queue_.empty() || walkDone_; });
        if (stopping_ || queue_.empty()) return;
        sequence = queue_.front();
        queue_.pop_front();
        work = SlotOf(sequence).Work.get();
      }
      work->ReadAfter = commits_.load();
      bool turnTaken = false;
      uint64_t reserved = 0;
      ScanFile(*work, options_, [&](uint64_t size) { Reserve(sequence, size, turnTaken, reserved); });
      try {
        if (!turnTaken) Reserve(sequence, 0, turnTaken, reserved);
      } catch (const Stopped&) {
        return;
      }
      {
        std::lock_guard lock(mutex_);
        Slot& slot = SlotOf(sequence);
        slot.Reserved = reserved;
        slot.Done = true;
      }
      done_.notify_one();
    }
  }

  // Takes size bytes of the read-ahead allowance for the file in slot
  // sequence. Files take their first share in walk order, so that a large
  // file waits for those before it to be consumed, never for those after.
  void Reserve(uint64_t sequence, uint64_t size, bool& turnTaken, uint64_t& reserved) {
    std::unique_lock lock(mutex_);
    if (!turnTaken) {
      turn_.wait(lock, [&] {
        return stopping_ ||
               (nextTurn_ == sequence && (size == 0 || used_ == 0 || used_ + size <= kReadAheadBytes));
      });
      if (stopping_) throw Stopped();
      ++nextTurn_;
      turnTaken = true;
      lock.unlock();
      turn_.notify_all();
      lock.lock();
    }
    used_ += size;
    reserved += size;
  }

  void Consume() {
    for (uint64_t sequence = 0;; ++sequence) {
      Slot* slot;
      {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] {
          return (sequence < produced_ && SlotOf(sequence).Done) || (walkDone_ && sequence == produced_);
        });
        if (sequence == produced_) break;
        slot = &SlotOf(sequence);
      }
      platform::CheckInterrupt();
      FileWork& work = *slot->Work;
      if (work.ReadAfter < commits_.load()) Refresh(work, options_);
      if (consumer_.Take(work)) commits_.fetch_add(1);
      if (work.Bytes.Capacity() > kKeptBuffer) work.Bytes = platform::Buffer();
      if (work.BackupBytes.Capacity() > kKeptBuffer) work.BackupBytes = platform::Buffer();
      {
        std::lock_guard lock(mutex_);
        used_ -= slot->Reserved;
        slot->Done = false;
        ++consumed_;
      }
      space_.notify_one();
      turn_.notify_all();
    }
    if (walkFailure_) std::rethrow_exception(walkFailure_);
  }

  const std::vector<GivenPath>& paths_;
  const Options& options_;
  Consumer& consumer_;

  std::mutex mutex_;
  std::condition_variable space_;    // the walk waits for a free slot, or to catch up
  std::condition_variable pending_;  // workers wait for a file
  std::condition_variable done_;     // the consumer waits for the next file
  std::condition_variable turn_;     // workers wait for their share of the allowance
  std::vector<Slot> slots_;
  std::deque<uint64_t> queue_;  // files walked, waiting for a worker
  uint64_t produced_ = 0;
  uint64_t consumed_ = 0;
  uint64_t nextTurn_ = 0;
  uint64_t used_ = 0;
  bool walkDone_ = false;
  bool stopping_ = false;
  std::exception_ptr walkFailure_;
  std::atomic<uint64_t> commits_{0};
  std::vector<std::thread> threads_;
};

}  // namespace

void ProcessPaths(const std::vector<GivenPath>& paths, const Options& options, Consumer& consumer) {
  if (options.Jobs <= 1) {
    ProcessInOrder(paths, options, consumer);
    return;
  }
  Pipeline pipeline(paths, options, consumer);
  pipeline.Run();
}
