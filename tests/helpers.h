#pragma once
// What the tests share: scratch folders, whole-file helpers, and running the
// built program the way a user does.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// A path from a UTF-8 string, whatever the platform's narrow encoding.
fs::path U8(const std::string& utf8);
std::string U8String(const fs::path& path);

// A fresh folder, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // The folder's path in the platform's form, with no trailing separator.
  const std::string& Path() const { return path_; }
  // The path of a name below the folder, joined with the platform separator.
  std::string operator/(const std::string& relative) const;

 private:
  std::string path_;
};

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);

// The program's lines as it writes them: each followed by the line end.
std::string Lines(const std::vector<std::string>& lines);
// The banner line, and the banner with the empty line that begin every run.
std::string BannerLine();
std::string Banner();
std::string Usage();
// The error report on standard error, followed by its empty line.
std::string ErrorReport(const std::string& className, const std::string& message);
// What standard error says of scripts a conversion leaves as they were:
// each with its cause, then their count.
std::string LeftLine(const std::string& path, const std::string& cause);
std::string LeftCount(int count);

struct ToolRun {
  std::string Out;
  std::string Err;
  int Status = -1;
};

struct RunOptions {
  // Run as an unprivileged user, so that permission bits hold even for root.
  bool AsNobody = false;
  // Words put before the program, such as a command that sets a limit.
  std::vector<std::string> Prefix;
  // Where standard output goes when it is not captured.
  enum class Stdout { Captured, DiskFull, Closed, BrokenPipe };
  Stdout Output = Stdout::Captured;
  // What standard input holds; without it, the test's own.
  std::optional<std::string> Input;
  // The folder the program starts in; empty: the test's own.
  std::string Folder;
};

// The runs of the built program that have an option of the tool's own get
// "--jobs=N" added when the environment variable LARKSPAN_TEST_JOBS is N:
// the end-to-end tests run again with one thread and with many.
std::vector<std::string> WithTestJobs(std::vector<std::string> arguments);

ToolRun RunTool(const std::vector<std::string>& arguments, const RunOptions& options = {});

#ifndef _WIN32
// Runs the program and sends it signal as soon as its standard output
// holds waitFor (or after 20 s), as a user's Ctrl-C or a kill would.
ToolRun RunToolAndSignal(const std::vector<std::string>& arguments, int signal, const std::string& waitFor);
#endif

#ifdef _WIN32
// Starts the program with exactly this text after its quoted name on the
// command line.
// The program starts in folder unless it is empty.
ToolRun RunToolCommandLine(const std::string& arguments, const std::optional<std::string>& input = std::nullopt,
                           const std::string& folder = "");
// The same, without waiting: its process, or null when it cannot start.
// Standard input comes from inPath unless it is empty.
void* StartToolCommandLine(const std::string& arguments, const std::string& outPath, const std::string& errPath,
                           const std::string& inPath = "", const std::string& folder = "");
// The same with standard output, error (and input, unless null) on these
// inheritable handles.
void* StartToolCommandLine(const std::string& arguments, void* output, void* error, void* input = nullptr,
                           const std::string& folder = "");
// Waits for the process started so and returns its exit status.
int WaitForTool(void* process);
#endif

// The names in a folder in the order the file system lists them.
std::vector<std::string> ListingOrder(const std::string& dir);

// Whether symbolic links can be made in the folder.
bool CanMakeLinks(const ScratchDir& scratch);
// Where the system makes no symbolic links (Wine), the test command makes
// them beforehand in the tree LARKSPAN_LINKED_TREE names: its path in the
// platform's form, or empty when it is not made.
std::string LinkedTree();
