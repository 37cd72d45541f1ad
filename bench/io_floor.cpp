// The least any converter has to do to a tree, as the yardstick of a run:
// list it, read every ".php" and ".php3" file once, and for each file named
// in CHANGED copy it to its backup (with --link: give it the backup's name
// as well, by a hard link), write new bytes to a temporary file and rename
// that over it. No check, no scan, no report.
//
//   io_floor DIR CHANGED [--link]

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unordered_set>

namespace {

std::unordered_set<std::string> g_changed;
std::string g_buffer;
bool g_link = false;  // backups by hard link instead of by copy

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

void Convert(const std::string& path, const std::string& relative) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) Fail(path);
  struct stat st;
  ::fstat(fd, &st);
  const auto size = static_cast<size_t>(st.st_size);
  if (g_buffer.size() < size + 3) g_buffer.resize(size + 3);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, g_buffer.data() + 3 + done, size - done);
    if (got <= 0) Fail(path);
    done += static_cast<size_t>(got);
  }
  if (g_changed.count(relative)) {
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

    const std::string temporary = path.substr(0, path.rfind('/') + 1) + ".floor-tmp";
    const int replacement = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (replacement < 0) Fail(temporary);
    g_buffer.replace(0, 3, "\xEF\xBB\xBF");
    if (::write(replacement, g_buffer.data(), size + 3) != static_cast<ssize_t>(size + 3)) Fail(temporary);
    ::close(replacement);
    if (::rename(temporary.c_str(), path.c_str()) != 0) Fail(path);
  }
  ::close(fd);
}

void Walk(const std::string& dir, const std::string& relative) {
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
      Walk(path, inner);
    else if (IsScript(name))
      Convert(path, inner);
  }
  ::closedir(listing);
}

}  // namespace

int main(int argc, char** argv) {
  g_link = argc == 4 && std::string(argv[3]) == "--link";
  if (argc != 3 && !g_link) {
    std::fprintf(stderr, "usage: io_floor DIR CHANGED [--link]\n");
    return 2;
  }
  std::ifstream list(argv[2]);
  for (std::string line; std::getline(list, line);) g_changed.insert(line);
  std::string dir = argv[1];
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  Walk(dir, "");
}
