#include "pipeline/pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <thread>

#include "pipeline/buffer_pool.h"
#include "pipeline/ordered_slots.h"
#include "pipeline/read_allowance.h"
#include "scan/scan.h"

namespace {

// Raised in a thread waiting for the pipeline when the run ends first.
struct Stopped {};

void ProcessInOrder(const std::vector<GivenPath>& paths, const WalkSettings& settings, const ScanOptions& options,
                    Sink& sink, platform::FileSystem& files) {
  FileWork work;
  WalkPaths(paths, settings, files, [&](WalkEntry&& entry) {
    platform::CheckInterrupt();
    work.Reset(std::move(entry));
    ScanFile(work, sink.Plan(), options, files);
    // A stop asked for meanwhile waits until the file is committed whole.
    platform::StopHold hold;
    sink.Take(work);
  });
}

// The walk runs on a thread of its own, jobs - 1 workers read and scan the
// files it gives, and the sink, on the calling thread, takes them in walk
// order. While the file it needs next is not done, the sink's thread reads
// and scans the next one waiting itself instead of waiting for a worker:
// on a machine with few cores that keeps it busy without the threads
// handing each file back and forth.
class Pipeline {
 public:
  Pipeline(const std::vector<GivenPath>& paths, const WalkSettings& settings, const ScanOptions& options,
           unsigned jobs, Sink& sink, platform::FileSystem& files)
      : paths_(paths),
        settings_(settings),
        options_(options),
        jobs_(jobs),
        sink_(sink),
        files_(files),
        plan_(sink.Plan()),
        slots_(kSlots),
        allowance_(kReadAheadBytes),
        readAhead_(std::min<uint64_t>(kSlots / 2, 8 * jobs + 8)),
        checkEveryRead_(sink.WritesElsewhere()) {}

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
  // Files walked and not yet taken, at the most: the walk waits for half
  // of them to be free, so that it is woken once for a run of files.
  static constexpr size_t kSlots = 256;
  static constexpr std::chrono::milliseconds kStopCheck{100};

  // Whether a file read before the sink changed one may no longer be what
  // it read: a file the sink changed, under whatever name, or a path whose
  // existence is what counts. Where the sink writes at other paths than
  // those it read, every such read is looked at.
  bool MayHaveChanged(const FileWork& work) const {
    if (checkEveryRead_ || work.Kind != WorkKind::Scanned) return true;
    for (const platform::FileId& id : work.Identities())
      if (changed_.count({id.Volume, id.Index})) return true;
    return false;
  }

  // Whether the next file waiting may be read now: files are read only a
  // few ahead of the sink, enough to keep every thread busy, and with few
  // buffers to keep.
  bool CanRead() const { return slots_.HasUnread() && slots_.FirstUnread() < slots_.Consumed() + readAhead_; }

  void Walk() {
    WalkSettings settings = settings_;
    settings.CatchUp = [this] {
      std::unique_lock lock(mutex_);
      walkWaits_ = true;
      space_.wait(lock, [&] { return stopping_ || slots_.AllTaken(); });
      walkWaits_ = false;
      if (stopping_) throw Stopped();
    };
    try {
      WalkPaths(paths_, settings, files_, [this](WalkEntry&& entry) {
        // A file found in a folder that is no script by its name, nor
        // looked at otherwise, needs no reading: it never takes a slot.
        if (entry.From == Origin::Walked && !IsLookedAt(entry, options_)) return;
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
    if (slots_.InFlight() >= slots_.Count()) {
      walkWaits_ = true;
      space_.wait(lock, [&] { return stopping_ || slots_.InFlight() <= slots_.Count() / 2; });
      walkWaits_ = false;
    }
    if (stopping_) throw Stopped();
    slots_.Add(std::move(entry));
    const bool wakeWorker = idleWorkers_ > 0 && CanRead();
    const bool wakeSink = sinkWaits_ && CanRead();
    lock.unlock();
    if (wakeWorker) pending_.notify_one();
    if (wakeSink) done_.notify_one();
  }

  // Reads and scans the next file waiting, with the lock held on entry and
  // on return. False when it was left for later, to keep within the
  // allowance.
  bool ScanNext(std::unique_lock<std::mutex>& lock, bool mayWait) {
    const uint64_t sequence = slots_.TakeUnread();
    FileWork& work = slots_.WorkOf(sequence);
    lock.unlock();
    buffers_.Lend(work.Bytes);
    uint64_t reserved = 0;
    for (;;) {
      work.ReadAfter = commits_.load();
      bool first = true;
      uint64_t later = 0;
      const bool read = ScanFile(work, plan_, options_, files_, [&](uint64_t size) {
        if (std::exchange(first, false)) buffers_.Fit(work.Bytes, size);
        if (size <= ReadAllowance::kSmallFile) return true;
        std::lock_guard guard(mutex_);
        if (allowance_.Take(size, slots_.Consumed() == sequence, reserved)) return true;
        later = size;
        return false;
      });
      if (read) break;
      lock.lock();
      allowance_.Give(std::exchange(reserved, 0));
      if (!mayWait) {
        slots_.PutBackUnread(sequence);
        return false;
      }
      ++budgetWaiters_;
      budget_.wait(lock, [&] { return stopping_ || allowance_.Fits(later) || slots_.Consumed() == sequence; });
      --budgetWaiters_;
      if (stopping_) throw Stopped();
      lock.unlock();
    }
    lock.lock();
    slots_.MarkDone(sequence, reserved);
    return true;
  }

  // A worker: reads and scans files until the walk has given its last.
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!CanRead() && !(walkDone_ && !slots_.HasUnread()) && !stopping_) {
        // Held back by the read-ahead, it waits until half of it is free,
        // so that it is not woken for each file the sink takes.
        const uint64_t ahead = slots_.HasUnread() ? readAhead_ / 2 : readAhead_;
        ++idleWorkers_;
        pending_.wait(lock, [&] {
          return stopping_ || (walkDone_ && !slots_.HasUnread()) ||
                 (slots_.HasUnread() && slots_.FirstUnread() < slots_.Consumed() + ahead);
        });
        --idleWorkers_;
      }
      if (stopping_ || !slots_.HasUnread()) return;
      try {
        ScanNext(lock, true);
      } catch (const Stopped&) {
        return;
      }
      if (sinkWaits_ && slots_.ReadyPast(awaited_)) done_.notify_one();
    }
  }

  void Consume() {
    std::unique_lock lock(mutex_);
    for (uint64_t sequence = 0;; ++sequence) {
      // Until the file needed next is done: read and scan what is waiting,
      // or else wait for a worker, looking now and then for a stop.
      while (!slots_.IsReady(sequence) && !(walkDone_ && sequence == slots_.Produced())) {
        if (platform::StopRequested()) {
          lock.unlock();
          platform::CheckInterrupt();
        }
        if (CanRead() && ScanNext(lock, false)) continue;
        awaited_ = sequence;
        sinkWaits_ = true;
        // A worker waiting for the allowance may hold the file needed.
        if (budgetWaiters_ > 0) budget_.notify_all();
        done_.wait_for(lock, kStopCheck, [&] {
          return slots_.IsReady(sequence) || (walkDone_ && sequence == slots_.Produced()) || CanRead() ||
                 platform::StopRequested();
        });
        sinkWaits_ = false;
      }
      if (sequence == slots_.Produced()) break;
      FileWork& work = slots_.WorkOf(sequence);
      lock.unlock();

      platform::CheckInterrupt();
      if (work.ReadAfter < commits_.load() && MayHaveChanged(work)) ScanAgainIfChanged(work, plan_, options_, files_);
      bool changed = false;
      {
        // A stop asked for meanwhile waits until the file is committed whole.
        platform::StopHold hold;
        changed = sink_.Take(work);
      }
      if (changed) {
        // What the sink changed: what it was handed read (the file, a link
        // to it, another name of it, all the same, and what was read with
        // it, such as its backup).
        for (const platform::FileId& id : work.Identities()) changed_.insert({id.Volume, id.Index});
        commits_.fetch_add(1);
      }
      if (work.Also) work.Also->Trim(BufferPool::kKeptBuffer);
      buffers_.Return(work.Bytes);

      lock.lock();
      const uint64_t reserved = slots_.Release();
      allowance_.Give(reserved);
      if (walkWaits_ && (slots_.AllTaken() || slots_.InFlight() <= slots_.Count() / 2)) space_.notify_one();
      if (idleWorkers_ > 0 && slots_.HasUnread() && slots_.FirstUnread() < slots_.Consumed() + readAhead_ / 2)
        pending_.notify_all();
      if (budgetWaiters_ > 0 && reserved > 0) budget_.notify_all();
    }
    lock.unlock();
    if (walkFailure_) std::rethrow_exception(walkFailure_);
  }

  const std::vector<GivenPath>& paths_;
  const WalkSettings& settings_;
  const ScanOptions& options_;
  const unsigned jobs_;
  Sink& sink_;
  platform::FileSystem& files_;
  const ReadPlan& plan_;

  std::mutex mutex_;
  std::condition_variable space_;    // the walk waits for free slots, or to catch up
  std::condition_variable pending_;  // workers wait for a file they may read
  std::condition_variable done_;     // the sink's thread waits for the file it needs
  std::condition_variable budget_;   // workers wait for a share of the allowance
  OrderedSlots slots_;
  ReadAllowance allowance_;
  BufferPool buffers_;
  const uint64_t readAhead_;  // how far ahead of the sink files are read
  uint64_t awaited_ = 0;      // the file the sink waits for
  int idleWorkers_ = 0;
  int budgetWaiters_ = 0;
  bool sinkWaits_ = false;
  bool walkWaits_ = false;
  bool walkDone_ = false;
  bool stopping_ = false;
  std::exception_ptr walkFailure_;
  std::atomic<uint64_t> commits_{0};
  // The files the sink changed, by volume and index; its own.
  std::set<std::pair<uint64_t, uint64_t>> changed_;
  const bool checkEveryRead_;
  std::vector<std::thread> threads_;
};

}  // namespace

void ProcessPaths(const std::vector<GivenPath>& paths, const WalkSettings& settings, const ScanOptions& options,
                  unsigned jobs, Sink& sink, platform::FileSystem& files) {
  if (jobs <= 1) {
    ProcessInOrder(paths, settings, options, sink, files);
    return;
  }
  Pipeline pipeline(paths, settings, options, jobs, sink, files);
  pipeline.Run();
}
