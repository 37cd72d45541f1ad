/*
 * Gives the tests what they need to run the tool as a real child process and compare what it did
 * with what it should have said. A run starts the executable standing beside the test binary,
 * sends its output streams into files of a fresh scratch folder, waits for it to end and only then
 * reads those files back. One group of functions builds the expected texts with the platform's
 * line ends. The Windows and POSIX halves start processes in their own ways but fill the same
 * ToolRun.
 */
#include "tests/helpers.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves this declaration to the program. Both spawns below pass it on, so the tool sees the
// tests' own environment.
extern char** environ;
#endif

// Going through char8_t makes the path read the bytes as UTF-8; on Windows a plain std::string
// would be read in the system's code page.
fs::path U8(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string U8String(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// create_directories accepts a folder that already exists, so it is the random number that keeps
// test processes running at once apart.
ScratchDir::ScratchDir() {
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() / ("larkspan-test-" + std::to_string(random()));
  fs::create_directories(dir);
  // Readable by the unprivileged user of the permission tests.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  path_ = U8String(dir);
}

ScratchDir::~ScratchDir() {
  // The error code keeps remove_all from throwing out of the destructor; a folder that cannot be
  // removed is left behind.
  std::error_code ignored;
  fs::remove_all(U8(path_), ignored);
}

std::string ScratchDir::operator/(const std::string& relative) const {
  std::string path = path_ + platform::kSeparator + relative;
  // The whole path is rewritten, base included, so tests can write "a/b" on either platform. Where
  // the separator is '/', a backslash in a name becomes one too.
  for (char& c : path)
    if (c == '/' || c == '\\') c = platform::kSeparator;
  return path;
}

// A file that is missing or cannot be opened reads as empty, which lets a run be polled before its
// output exists.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(U8(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(U8(path).parent_path());
  std::ofstream out(U8(path), std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The last line gets its line end too, so an empty string at the end of the list stands for a
// blank line: {"a", ""} gives "a" and two line ends.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += platform::kLineEnd;
  }
  return text;
}

std::string BannerLine() { return "Larkspan version 1.1 (release 1.1.2) Copyright (c) 2026 the Larkspan authors"; }

std::string Banner() { return Lines({BannerLine(), ""}); }

std::string Usage() {
  return Banner() + Lines({"Usage: Larkmend [option] {FileName or Directory}", " -s          Ignore Echo shortcut(<?=)"});
}

std::string ErrorReport(const std::string& className, const std::string& message) {
#ifdef _WIN32
  const std::string module = "larkspan.exe";
#else
  const std::string module = "larkspan";
#endif
  return Lines({"Exception " + className + " in module " + module + " at 00000000.", message, ""});
}

std::string LeftLine(const std::string& path, const std::string& cause) {
  return Lines({path + ": not converted: " + cause});
}

std::string LeftCount(int count) {
  return Lines({count == 1 ? std::string("1 script was left as it was, named above with the cause.")
                           : std::to_string(count) + " scripts were left as they were, each named above with the cause."});
}

// With the variable at 4, {"--exact", "a.php"} becomes {"--jobs=4", "--exact", "a.php"}, while
// {"-s", "a.php"} is unchanged. An empty value counts as unset.
std::vector<std::string> WithTestJobs(std::vector<std::string> arguments) {
  // A command line of "-s" and paths alone stays so: an option of the
  // tool's own would change what it says and which paths it takes.
  const bool own = std::any_of(arguments.begin(), arguments.end(),
                               [](const std::string& argument) { return argument.starts_with("--"); });
  if (const char* jobs = std::getenv("LARKSPAN_TEST_JOBS"); jobs && *jobs && own)
    arguments.insert(arguments.begin(), std::string("--jobs=") + jobs);
  return arguments;
}

// Unsorted: the order is whatever the file system yields, which the standard leaves open, so an
// expectation built from it holds only while the folder stays unchanged.
std::vector<std::string> ListingOrder(const std::string& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(U8(dir)))
    names.push_back(U8String(entry.path().filename()));
  return names;
}

// Tries it for real, since on Windows the right to make links depends on the account and its
// settings. The probe is removed again, because one left standing would make the next call answer
// false.
bool CanMakeLinks(const ScratchDir& scratch) {
  std::error_code error;
  fs::create_directory_symlink(U8(scratch.Path()), U8(scratch / "probe-link"), error);
  if (error) return false;
  fs::remove(U8(scratch / "probe-link"));
  return true;
}

// Empty when the variable is not set. On Windows "/srv/tree" becomes "Z:\srv\tree".
std::string LinkedTree() {
  const char* tree = std::getenv("LARKSPAN_LINKED_TREE");
  if (!tree) return {};
#ifdef _WIN32
  // A path on the Linux side, seen through Wine's drive for its root.
  std::string path = "Z:" + std::string(tree);
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
#else
  return tree;
#endif
}

#ifdef _WIN32

namespace {

std::wstring Wide(const std::string& utf8) { return U8(utf8).wstring(); }

// A child can use a handle only if it was made inheritable, hence the TRUE in the attributes.
HANDLE InheritableFile(const std::string& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Takes the arguments as one raw string, so a test decides the quoting itself. Returns null if the
// process did not start; otherwise the caller owns the handle, and WaitForTool closes it.
HANDLE StartToolCommandLine(const std::string& arguments, HANDLE output, HANDLE error, HANDLE input,
                            const std::string& folder) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring tool = (fs::path(self).parent_path() / "larkspan.exe").wstring();
  // The program's path is quoted because it may hold spaces. The string is not const because
  // CreateProcessW may write into the buffer it is given.
  std::wstring commandLine = L"\"" + tool + L"\" " + Wide(arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input ? input : GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION process{};
  const std::wstring directory = Wide(folder);
  if (!CreateProcessW(tool.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      folder.empty() ? nullptr : directory.c_str(), &startup, &process))
    return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

HANDLE StartToolCommandLine(const std::string& arguments, const std::string& outPath, const std::string& errPath,
                            const std::string& inPath, const std::string& folder) {
  HANDLE out = InheritableFile(outPath);
  HANDLE err = InheritableFile(errPath);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in = inPath.empty() ? nullptr
                             : CreateFileW(Wide(inPath).c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE process = StartToolCommandLine(arguments, out, err, in, folder);
  // The child has its own copies by now, or never started; either way these must go, or the
  // capture files would stay open in the test process.
  CloseHandle(out);
  CloseHandle(err);
  if (in) CloseHandle(in);
  return process;
}

// Uses up the handle. A process that never started gives -1, and a status above the int range,
// such as 0xC0000005, comes out negative.
int WaitForTool(HANDLE process) {
  if (!process) return -1;
  WaitForSingleObject(process, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process, &status);
  CloseHandle(process);
  return static_cast<int>(status);
}

ToolRun RunToolCommandLine(const std::string& arguments, const std::optional<std::string>& input,
                           const std::string& folder) {
  ScratchDir capture;
  // An empty input still makes a file, so the tool reads end of file at once; with no input it
  // gets the test's own standard input.
  if (input) WriteBytes(capture / "in", *input);
  ToolRun run;
  run.Status = WaitForTool(
      StartToolCommandLine(arguments, capture / "out", capture / "err", input ? capture / "in" : "", folder));
  run.Out = ReadBytes(capture / "out");
  run.Err = ReadBytes(capture / "err");
  return run;
}

// Quoting keeps a path with spaces one argument. Of the options, only Input and Folder are used
// here.
ToolRun RunTool(const std::vector<std::string>& arguments, const RunOptions& options) {
  std::string commandLine;
  for (const std::string& argument : WithTestJobs(arguments)) commandLine += "\"" + argument + "\" ";
  return RunToolCommandLine(commandLine, options.Input, options.Folder);
}

#else

namespace {

// The link names the running test binary, so the tool is found whatever the current folder is.
std::string ToolPath() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "larkspan").string();
}

}  // namespace

ToolRun RunTool(const std::vector<std::string>& arguments, const RunOptions& options) {
  ScratchDir capture;
  const std::string outPath = capture / "out";
  const std::string errPath = capture / "err";

  std::vector<std::string> command;
  // setpriv stands first, so the prefix command and the tool both run as the unprivileged user.
  if (options.AsNobody) command = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  command.insert(command.end(), options.Prefix.begin(), options.Prefix.end());
  command.push_back(ToolPath());
  const std::vector<std::string> withJobs = WithTestJobs(arguments);
  command.insert(command.end(), withJobs.begin(), withJobs.end());
  // These pointers lead into the strings of command, which must not change or go away until the
  // spawn has been made.
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeEnds[2] = {-1, -1};
  // Only Captured leaves an output file to read; in the other cases Out stays empty. Writes to
  // /dev/full fail with ENOSPC.
  switch (options.Output) {
    case RunOptions::Stdout::Captured:
      posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      break;
    case RunOptions::Stdout::DiskFull:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
    case RunOptions::Stdout::Closed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
    case RunOptions::Stdout::BrokenPipe:
      if (pipe(pipeEnds) != 0) return {};
      // With the only reading end closed before the child starts, its first write to the pipe
      // meets a broken pipe, with no race against a reader.
      close(pipeEnds[0]);
      posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
      break;
  }
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so the output files are opened before the
  // change of folder and the input file after it.
  if (!options.Folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.Folder.c_str());
  const std::string inPath = capture / "in";
  if (options.Input) {
    WriteBytes(inPath, *options.Input);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  }
  pid_t pid;
  ToolRun run;
  // The variant that searches PATH is needed for setpriv or a prefix named without a folder; the
  // tool's own path has slashes and is used as it is.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is reported as a shell does: SIGPIPE, 13, gives 141.
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (pipeEnds[1] >= 0) close(pipeEnds[1]);
  if (options.Output == RunOptions::Stdout::Captured) run.Out = ReadBytes(outPath);
  run.Err = ReadBytes(errPath);
  return run;
}

// Sends the signal once the output holds waitFor, so that it lands at a known point of the run. An
// empty waitFor is found at once, and the signal goes without waiting.
ToolRun RunToolAndSignal(const std::vector<std::string>& arguments, int signal, const std::string& waitFor) {
  ScratchDir capture;
  const std::string outPath = capture / "out";
  const std::string errPath = capture / "err";
  std::vector<std::string> command = {ToolPath()};
  const std::vector<std::string> withJobs = WithTestJobs(arguments);
  command.insert(command.end(), withJobs.begin(), withJobs.end());
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ToolRun run;
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    // Gives up after 20000 rounds of at least a millisecond, some 20 seconds or more, and sends
    // the signal even then.
    for (int i = 0; i < 20000 && ReadBytes(outPath).find(waitFor) == std::string::npos; ++i) {
      siginfo_t ended{};
      // WNOWAIT leaves an ended child unreaped, so its pid cannot pass to another process before
      // the kill, and waitpid still gets its status. With WNOHANG, si_pid stays 0 while the child
      // runs.
      if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != 0) break;
      usleep(1000);
    }
    kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.Out = ReadBytes(outPath);
  run.Err = ReadBytes(errPath);
  return run;
}

#endif
