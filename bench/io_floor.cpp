// The least any converter has to do to a tree, as the yardstick of a run:
// list it, read every ".php" and ".php3" file once, and for each file named
// in CHANGED copy it to its backup (with --link: give it the backup's name
// as well, by a hard link), write new bytes to a temporary file and rename
// that over it. No check, no scan, no report.
//
// With --threads=N (N above 1) the walk hands the files it finds, a batch at
// a time, to N threads that read them (and make the changes) in whatever
// order they come: the floor of a run that reads on N threads. With an
// empty CHANGED it only reads, the floor of a run with nothing to change.
//
// With --durable (on one thread) no backup is made and each new text must
// be on disk before it replaces the old, the least a run without backups
// does: every new text written to a file of its own, one syncfs for the
// whole run, then every rename (which frees the old file).
//
//   io_floor DIR CHANGED [--link | --durable] [--threads=N]

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

std::unordered_set<std::string> g_changed;
bool g_link = false;  // backups by hard link instead of by copy
bool g_durable = false;  // no backups; renamed after one flush at the end
std::vector<std::pair<std::string, std::string>> g_waiting;  // new text, script

bool IsScript(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string extension = name.substr(dot);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension == ".php" || extension == ".php3";
}

void Fail(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

// Reads the file at path into buffer (after three bytes left for a byte
// order mark) and, when relative is in CHANGED, backs it up and replaces
// it; temporaryName is the name, in the file's folder, of the new text.
void Convert(const std::string& path, const std::string& relative, std::string& buffer,
             const char* temporaryName) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) Fail(path);
  struct stat st;
  ::fstat(fd, &st);
  const auto size = static_cast<size_t>(st.st_size);
  if (buffer.size() < size + 3) buffer.resize(size + 3);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, buffer.data() + 3 + done, size - done);
    if (got <= 0) Fail(path);
    done += static_cast<size_t>(got);
  }
  if (g_changed.count(relative) && g_durable) {
    const std::string temporary = path + ".floor-tmp";
    const int replacement = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (replacement < 0) Fail(temporary);
    buffer.replace(0, 3, "\xEF\xBB\xBF");
    if (::write(replacement, buffer.data(), size + 3) != static_cast<ssize_t>(size + 3)) Fail(temporary);
    ::close(replacement);
    g_waiting.emplace_back(temporary, path);
  } else if (g_changed.count(relative)) {
    const std::string backup = path + ".bak";
    if (g_link) {
      if (::link(path.c_str(), backup.c_str()) != 0) Fail(backup);
    } else {
      const int out = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0) Fail(backup);
      off_t offset = 0;
      while (offset < st.st_size)
        if (::copy_file_range(fd, &offset, out, nullptr, static_cast<size_t>(st.st_size - offset), 0) <= 0)
          Fail(backup);
      ::close(out);
    }

    const std::string temporary = path.substr(0, path.rfind('/') + 1) + temporaryName;
    const int replacement = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (replacement < 0) Fail(temporary);
    buffer.replace(0, 3, "\xEF\xBB\xBF");
    if (::write(replacement, buffer.data(), size + 3) != static_cast<ssize_t>(size + 3)) Fail(temporary);
    ::close(replacement);
    if (::rename(temporary.c_str(), path.c_str()) != 0) Fail(path);
  }
  ::close(fd);
}

struct Script {
  std::string Path;
  std::string Relative;
};

// Lists dir depth first, in the order the file system gives, and hands
// each script to found.
template <typename Found>
void Walk(const std::string& dir, const std::string& relative, Found& found) {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    const std::string inner = relative.empty() ? name : relative + "/" + name;
    bool isDir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat st;
      isDir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir)
      Walk(path, inner, found);
    else if (IsScript(name))
      found(Script{path, inner});
  }
  ::closedir(listing);
}

// The walk on the calling thread, the reading on N others: the walk hands
// over batches, so that a thread takes the lock once per batch and not
// once per file.
class ParallelFloor {
 public:
  explicit ParallelFloor(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i)
      readers_.emplace_back([this, i] { Read(".floor-tmp-" + std::to_string(i)); });
  }

  void Run(const std::string& dir) {
    auto found = [this](Script&& script) {
      batch_.push_back(std::move(script));
      if (batch_.size() == kBatch) Hand();
    };
    Walk(dir, "", found);
    Hand();
    {
      std::lock_guard lock(mutex_);
      walked_ = true;
    }
    waiting_.notify_all();
    for (std::thread& reader : readers_) reader.join();
  }

 private:
  static constexpr size_t kBatch = 32;

  void Hand() {
    if (batch_.empty()) return;
    {
      std::lock_guard lock(mutex_);
      batches_.push_back(std::move(batch_));
    }
    batch_ = {};
    batch_.reserve(kBatch);
    waiting_.notify_one();
  }

  void Read(const std::string& temporaryName) {
    std::string buffer;
    for (;;) {
      std::vector<Script> batch;
      {
        std::unique_lock lock(mutex_);
        waiting_.wait(lock, [&] { return walked_ || !batches_.empty(); });
        if (batches_.empty()) return;
        batch = std::move(batches_.front());
        batches_.pop_front();
      }
      for (const Script& script : batch) Convert(script.Path, script.Relative, buffer, temporaryName.c_str());
    }
  }

  std::vector<Script> batch_;
  std::mutex mutex_;
  std::condition_variable waiting_;
  std::deque<std::vector<Script>> batches_;
  bool walked_ = false;
  std::vector<std::thread> readers_;
};

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 1;
  bool good = argc >= 3;
  for (int i = 3; i < argc && good; ++i) {
    const std::string option = argv[i];
    if (option == "--link") {
      g_link = true;
    } else if (option == "--durable") {
      g_durable = true;
    } else if (option.starts_with("--threads=")) {
      const char* end = option.data() + option.size();
      const auto [stop, error] = std::from_chars(option.data() + 10, end, threads);
      good = error == std::errc() && stop == end && threads >= 1;
    } else {
      good = false;
    }
  }
  good = good && !(g_durable && (g_link || threads > 1));
  if (!good) {
    std::fprintf(stderr, "usage: io_floor DIR CHANGED [--link | --durable] [--threads=N]\n");
    return 2;
  }
  std::ifstream list(argv[2]);
  for (std::string line; std::getline(list, line);) g_changed.insert(line);
  std::string dir = argv[1];
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (threads > 1) {
    ParallelFloor(threads).Run(dir);
    return 0;
  }
  std::string buffer;
  auto convert = [&](Script&& script) { Convert(script.Path, script.Relative, buffer, ".floor-tmp"); };
  Walk(dir, "", convert);
  if (g_waiting.empty()) return 0;
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (folder < 0 || ::syncfs(folder) != 0) Fail(dir);
  for (const auto& [temporary, path] : g_waiting)
    if (::rename(temporary.c_str(), path.c_str()) != 0) Fail(path);
}
