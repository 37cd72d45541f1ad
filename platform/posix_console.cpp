// The console on Linux and other POSIX systems: the command line, requests
// to stop, and standard output and error. Lines end in LF; console text is
// written as it is.

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/output.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace platform {

const std::string_view kLineEnd = "\n";

namespace {

std::vector<std::string> g_arguments;
std::string g_moduleName = "larkspan";

// The signal that asked the run to stop, or 0. Only set in the handler.
volatile sig_atomic_t g_stopSignal = 0;

void AskToStop(int signal) { g_stopSignal = signal; }

// Standard output as its first write found it.
bool g_outputOpened = false;
bool g_outputIsTerminal = false;

// Writes all of bytes to fd; false when fd is a pipe whose reader closed it.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int code = written < 0 ? errno : EIO;
      if (code == EPIPE) return false;
      Raise("EInOutError", "I/O error " + std::to_string(code == EBADF ? 105 : code));
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

void Start(int argc, char** argv) {
  g_umask = ::umask(0);
  ::umask(g_umask);
  g_uid = ::geteuid();
  g_gid = ::getegid();
  g_temporaryPrefix = ".larkspan-" + std::to_string(::getpid()) + "-";
  if (struct rlimit limit; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    g_keepOpenLimit = static_cast<int>(std::max<rlim_t>(limit.rlim_cur / 2, 16) - 16);
  // A closed pipe on standard output ends the run through its own steps,
  // quietly, instead of at whatever point the signal comes.
  ::signal(SIGPIPE, SIG_IGN);
  // A lease the rewrite holds is broken with SIGIO, whose default ends the
  // process: the rewrite asks whether it was broken instead.
  ::signal(SIGIO, SIG_IGN);
  // Likewise a file size limit: the write fails and is reported.
  ::signal(SIGXFSZ, SIG_IGN);
  // A request to stop only sets a flag, looked at between steps. Without
  // SA_RESTART a wait in a system call ends, so that it is looked at soon.
  struct sigaction stop = {};
  stop.sa_handler = AskToStop;
  sigemptyset(&stop.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &stop, nullptr);
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '\0') g_arguments.emplace_back(argv[i]);
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self);
  if (length > 0)
    g_moduleName = std::filesystem::path(std::string(self, static_cast<size_t>(length))).filename().string();
  else if (argc > 0)
    g_moduleName = std::filesystem::path(argv[0]).filename().string();
}

std::vector<std::string> Arguments() { return g_arguments; }

void CheckInterrupt() {
  if (g_stopSignal != 0 && !StopHold::Held()) throw Interruption(128 + g_stopSignal);
}

bool StopRequested() { return g_stopSignal != 0; }

bool IsSameOption(std::string_view argument, std::string_view option) { return argument == option; }

bool OpenStandardOutput() {
  if (g_outputOpened) return g_outputIsTerminal;
  g_outputOpened = true;
  if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) Raise("EInOutError", "I/O error 105");
  g_outputIsTerminal = ::isatty(STDOUT_FILENO);
  return g_outputIsTerminal;
}

// Console text is written as it is.
void AppendConsoleText(std::string& out, std::string_view text) { out.append(text); }

bool WriteStandardOutput(std::string_view bytes) { return WriteAll(STDOUT_FILENO, bytes); }

void WriteErrorLine(std::string_view text) {
  std::string line(text);
  line += kLineEnd;
  try {
    WriteAll(STDERR_FILENO, line);
  } catch (const Error&) {
  }
}

std::string ModuleName() { return g_moduleName; }

void WriteReportToError(const std::string& report) {
  std::string text = report.substr(0, 1024);
  text += kLineEnd;
  try {
    WriteAll(STDERR_FILENO, text);
  } catch (const Error&) {
  }
}

}  // namespace platform
