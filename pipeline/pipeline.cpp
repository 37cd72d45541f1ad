#include "pipeline/pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "scan/scan.h"

namespace {

// Buffers are kept for the files to come, up to this much memory in all;
// a buffer larger than kKeptBuffer goes back to the system, so that memory
// follows what is in flight.
constexpr size_t kKeptBuffer = size_t{16} << 20;
constexpr size_t kKeptBuffers = size_t{32} << 20;

// Raised in a thread waiting for the pipeline when the run ends first.
struct Stopped {};

void ProcessInOrder(const std::vector<GivenPath>& paths, const WalkSettings& settings, const ScanOptions& options,
                    Sink& sink) {
  FileWork work;
  WalkPaths(paths, settings, [&](WalkEntry&& entry) {
    platform::CheckInterrupt();
    work.Reset(std::move(entry));
    ScanFile(work, sink.Plan(), options);
    sink.Take(work);
  });
}

// The walk runs on a thread of its own, Jobs - 1 workers read and scan the
// files it gives, and the consumer, on the calling thread, takes them in
// walk order. While the file it needs next is not done, the consumer reads
// and scans the next one waiting itself instead of waiting for a worker:
// on a machine with few cores that keeps it busy without the threads
// handing each file back and forth.
class Pipeline {
 public:
  Pipeline(const std::vector<GivenPath>& paths, const WalkSettings& settings, const ScanOptions& options,
           unsigned jobs, Sink& consumer)
      : paths_(paths),
        settings_(settings),
        options_(options),
        jobs_(jobs),
        consumer_(consumer),
        plan_(consumer.Plan()),
        slots_(kSlots),
        readAhead_(std::min<uint64_t>(kSlots / 2, 8 * jobs + 8)),
        checkEveryRead_(consumer.WritesElsewhere()) {}

  ~Pipeline() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    space_.notify_all();
    pending_.notify_all();
    done_.notify_all();
    budget_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  void Run() {
    threads_.emplace_back([this] { Walk(); });
    for (unsigned i = 1; i < jobs_; ++i) threads_.emplace_back([this] { Work(); });
    Consume();
  }

 private:
  // Files walked and not yet consumed, at the most: the walk waits for
  // half of them to be free, so that it is woken once for a run of files.
  static constexpr size_t kSlots = 256;
  // Files up to this size need no share of the allowance: how many files
  // are read ahead bounds them (a few MiB at the most).
  static constexpr uint64_t kSmallFile = uint64_t{128} << 10;
  static constexpr std::chrono::milliseconds kStopCheck{100};

  struct Slot {
    std::unique_ptr<FileWork> Work;
    bool Done = false;
    uint64_t Reserved = 0;  // bytes of the read-ahead allowance it holds
  };

  Slot& SlotOf(uint64_t sequence) { return slots_[sequence % slots_.size()]; }

  // Whether a file read before the consumer changed one may no longer be
  // what it read: a file the consumer changed, under whatever name, or a
  // path whose existence is what counts. Where backups are named like
  // scripts or kept in a folder of their own, a backup the consumer made
  // could stand at a path read ahead: then every such read is looked at.
  bool MayHaveChanged(const FileWork& work) const {
    if (checkEveryRead_ || work.Kind != WorkKind::Scanned) return true;
    if (changed_.count({work.Stamp.Volume, work.Stamp.Index})) return true;
    return work.Backup != BackupState::None && changed_.count({work.BackupStamp.Volume, work.BackupStamp.Index});
  }

  // Whether the next file waiting may be read now: files are read only a
  // few ahead of the consumer, enough to keep every thread busy, and with
  // few buffers to keep.
  bool CanRead() const { return !queue_.empty() && queue_.front() < consumed_ + readAhead_; }

  void Walk() {
    WalkSettings settings = settings_;
    settings.CatchUp = [this] {
      std::unique_lock lock(mutex_);
      walkWaits_ = true;
      space_.wait(lock, [&] { return stopping_ || consumed_ == produced_; });
      walkWaits_ = false;
      if (stopping_) throw Stopped();
    };
    try {
      WalkPaths(paths_, settings, [this](WalkEntry&& entry) {
        // A file found in a folder that is no script by its name needs no
        // reading: it never takes a slot.
        if (entry.From == Origin::Walked && !IsScript(entry, options_)) return;
        Push(std::move(entry));
      });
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
    if (produced_ - consumed_ >= slots_.size()) {
      walkWaits_ = true;
      space_.wait(lock, [&] { return stopping_ || produced_ - consumed_ <= slots_.size() / 2; });
      walkWaits_ = false;
    }
    if (stopping_) throw Stopped();
    Slot& slot = SlotOf(produced_);
    if (!slot.Work) slot.Work = std::make_unique<FileWork>();
    slot.Work->Reset(std::move(entry));
    slot.Done = false;
    slot.Reserved = 0;
    queue_.push_back(produced_++);
    const bool wakeWorker = idleWorkers_ > 0 && CanRead();
    const bool wakeConsumer = consumerWaits_ && CanRead();
    lock.unlock();
    if (wakeWorker) pending_.notify_one();
    if (wakeConsumer) done_.notify_one();
  }

  // Reads and scans the next file waiting, with the lock held on entry and
  // on return. False when it was left for later, to keep within the
  // allowance.
  bool ScanNext(std::unique_lock<std::mutex>& lock, bool mayWait) {
    const uint64_t sequence = queue_.front();
    queue_.pop_front();
    FileWork& work = *SlotOf(sequence).Work;
    // The buffer a file consumed last used: its memory is mapped already.
    if (work.Bytes.Capacity() == 0 && !buffers_.empty()) {
      work.Bytes = std::move(buffers_.back());
      buffers_.pop_back();
      kept_ -= work.Bytes.Capacity();
    }
    lock.unlock();
    uint64_t reserved = 0;
    for (;;) {
      work.ReadAfter = commits_.load();
      bool first = true;
      uint64_t later = 0;
      if (ScanFile(work, plan_, options_, [&](uint64_t size) {
            if (std::exchange(first, false)) FitBuffer(work.Bytes, size);
            if (Reserve(sequence, size, reserved)) return true;
            later = size;
            return false;
          }))
        break;
      lock.lock();
      used_ -= reserved;
      reserved = 0;
      if (!mayWait) {
        queue_.push_front(sequence);
        return false;
      }
      ++budgetWaiters_;
      budget_.wait(lock, [&] { return stopping_ || used_ + later <= kReadAheadBytes || consumed_ == sequence; });
      --budgetWaiters_;
      if (stopping_) throw Stopped();
      lock.unlock();
    }
    lock.lock();
    Slot& slot = SlotOf(sequence);
    slot.Reserved = reserved;
    slot.Done = true;
    while (ready_ < produced_ && SlotOf(ready_).Done) ++ready_;
    return true;
  }

  // Gives buffer room for size bytes from the kept buffers, where one is
  // large enough, rather than making it larger: otherwise every buffer
  // would grow to the largest file, each paying for the memory anew.
  void FitBuffer(platform::Buffer& buffer, uint64_t size) {
    if (size <= buffer.Capacity()) return;
    std::lock_guard lock(mutex_);
    auto best = buffers_.end();
    for (auto it = buffers_.begin(); it != buffers_.end(); ++it)
      if (it->Capacity() >= size && (best == buffers_.end() || it->Capacity() < best->Capacity())) best = it;
    if (best == buffers_.end()) return;
    kept_ += buffer.Capacity();
    kept_ -= best->Capacity();
    std::swap(buffer, *best);
  }

  // Takes a share of the read-ahead allowance for a file of size bytes in
  // slot sequence; false while the allowance is spent. The file the
  // consumer needs next always gets its share, so that the run goes on
  // whatever the sizes.
  bool Reserve(uint64_t sequence, uint64_t size, uint64_t& reserved) {
    if (size <= kSmallFile) return true;
    std::lock_guard lock(mutex_);
    if (used_ + size > kReadAheadBytes && consumed_ != sequence) return false;
    used_ += size;
    reserved += size;
    return true;
  }

  // A worker: reads and scans files until the walk has given its last.
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!CanRead() && !(walkDone_ && queue_.empty()) && !stopping_) {
        // Held back by the read-ahead, it waits until half of it is free,
        // so that it is not woken for each file the consumer takes.
        const uint64_t ahead = queue_.empty() ? readAhead_ : readAhead_ / 2;
        ++idleWorkers_;
        pending_.wait(lock, [&] {
          return stopping_ || (walkDone_ && queue_.empty()) ||
                 (!queue_.empty() && queue_.front() < consumed_ + ahead);
        });
        --idleWorkers_;
      }
      if (stopping_ || queue_.empty()) return;
      try {
        ScanNext(lock, true);
      } catch (const Stopped&) {
        return;
      }
      if (consumerWaits_ && ready_ > awaited_) done_.notify_one();
    }
  }

  void Consume() {
    std::unique_lock lock(mutex_);
    for (uint64_t sequence = 0;; ++sequence) {
      // Until the file needed next is done: read and scan what is waiting,
      // or else wait for a worker, looking now and then for a stop.
      while (sequence >= ready_ && !(walkDone_ && sequence == produced_)) {
        if (platform::StopRequested()) {
          lock.unlock();
          platform::CheckInterrupt();
        }
        if (CanRead() && ScanNext(lock, false)) continue;
        awaited_ = sequence;
        consumerWaits_ = true;
        // A worker waiting for the allowance may hold the file needed.
        if (budgetWaiters_ > 0) budget_.notify_all();
        done_.wait_for(lock, kStopCheck, [&] {
          return sequence < ready_ || (walkDone_ && sequence == produced_) || CanRead() || platform::StopRequested();
        });
        consumerWaits_ = false;
      }
      if (sequence == produced_) break;
      Slot& slot = SlotOf(sequence);
      lock.unlock();

      platform::CheckInterrupt();
      FileWork& work = *slot.Work;
      if (work.ReadAfter < commits_.load() && MayHaveChanged(work)) ScanAgainIfChanged(work, plan_, options_);
      if (consumer_.Take(work)) {
        // What the consumer changed: the file (a link to it, another name
        // of it, all the same) and, when restored, its backup.
        changed_.insert({work.Stamp.Volume, work.Stamp.Index});
        if (work.Backup != BackupState::None) changed_.insert({work.BackupStamp.Volume, work.BackupStamp.Index});
        commits_.fetch_add(1);
      }
      if (work.BackupBytes.Capacity() > kKeptBuffer) work.BackupBytes = platform::Buffer();

      lock.lock();
      const size_t capacity = work.Bytes.Capacity();
      if (capacity <= kKeptBuffer && kept_ + capacity <= kKeptBuffers) {
        kept_ += capacity;
        buffers_.push_back(std::move(work.Bytes));
      }
      work.Bytes = platform::Buffer();
      used_ -= slot.Reserved;
      slot.Done = false;
      ++consumed_;
      if (walkWaits_ && (consumed_ == produced_ || produced_ - consumed_ <= slots_.size() / 2)) space_.notify_one();
      if (idleWorkers_ > 0 && !queue_.empty() && queue_.front() < consumed_ + readAhead_ / 2) pending_.notify_all();
      if (budgetWaiters_ > 0 && slot.Reserved > 0) budget_.notify_all();
    }
    lock.unlock();
    if (walkFailure_) std::rethrow_exception(walkFailure_);
  }

  const std::vector<GivenPath>& paths_;
  const WalkSettings& settings_;
  const ScanOptions& options_;
  const unsigned jobs_;
  Sink& consumer_;
  const ReadPlan& plan_;

  std::mutex mutex_;
  std::condition_variable space_;    // the walk waits for free slots, or to catch up
  std::condition_variable pending_;  // workers wait for a file they may read
  std::condition_variable done_;     // the consumer waits for the file it needs
  std::condition_variable budget_;   // workers wait for a share of the allowance
  std::vector<Slot> slots_;
  const uint64_t readAhead_;    // how far ahead of the consumer files are read
  std::deque<uint64_t> queue_;  // files walked, not yet read, in walk order
  std::vector<platform::Buffer> buffers_;  // kept for the files to come
  size_t kept_ = 0;                        // bytes they hold
  uint64_t produced_ = 0;
  uint64_t consumed_ = 0;
  uint64_t ready_ = 0;    // the files before it are all done
  uint64_t awaited_ = 0;  // the file the consumer waits for
  uint64_t used_ = 0;     // bytes of the allowance held
  int idleWorkers_ = 0;
  int budgetWaiters_ = 0;
  bool consumerWaits_ = false;
  bool walkWaits_ = false;
  bool walkDone_ = false;
  bool stopping_ = false;
  std::exception_ptr walkFailure_;
  std::atomic<uint64_t> commits_{0};
  // The files the consumer changed, by volume and index; its own.
  std::set<std::pair<uint64_t, uint64_t>> changed_;
  const bool checkEveryRead_;
  std::vector<std::thread> threads_;
};

}  // namespace

void ProcessPaths(const std::vector<GivenPath>& paths, const WalkSettings& settings, const ScanOptions& options,
                  unsigned jobs, Sink& sink) {
  if (jobs <= 1) {
    ProcessInOrder(paths, settings, options, sink);
    return;
  }
  Pipeline pipeline(paths, settings, options, jobs, sink);
  pipeline.Run();
}
