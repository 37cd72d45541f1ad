// Standard output as the run writes it, the same on every system: lines
// gathered in a buffer and written out when it fills, at once on a
// console; and a reader that closed the pipe ending the run quietly.

#include <string>
#include <string_view>

#include "platform/output.h"
#include "platform/platform.h"

namespace platform {

namespace {

// Standard output is buffered in 128 bytes, written out after every line on
// a console, and otherwise when the buffer fills and at the end.
constexpr size_t kOutputBufferSize = 128;
// What GatherOutput raises it to.
constexpr size_t kGatheredOutput = size_t{64} << 10;
size_t g_outputLimit = kOutputBufferSize;
std::string g_output;
bool g_goOnWithoutOutput = false;
bool g_outputClosed = false;

void WriteAll(std::string_view bytes) {
  if (g_outputClosed) return;
  bool written = false;
  try {
    written = WriteStandardOutput(bytes);
  } catch (const Error& error) {
    // Every line after it would fail too: the run ends, as at a full disk.
    throw Error(error.ClassName(), error.Message(), true);
  }
  if (written) return;
  // The reader of the pipe quit: the run ends quietly, or goes on.
  if (!g_goOnWithoutOutput) throw Interruption(kClosedOutputStatus);
  g_outputClosed = true;
}

void WriteOutput() {
  std::string pending;
  pending.swap(g_output);
  WriteAll(pending);
}

}  // namespace

void WriteLine(std::string_view text) {
  if (g_outputClosed) return;
  const bool console = OpenStandardOutput();
  AppendConsoleText(g_output, text);
  g_output += kLineEnd;
  if (console || g_output.size() >= g_outputLimit) WriteOutput();
}

void WriteBytes(std::string_view bytes) {
  if (g_outputClosed) return;
  const bool console = OpenStandardOutput();
  // Reports and diffs go out in large writes; a large piece is written
  // as it is instead of being copied first.
  constexpr size_t kLargeBuffer = size_t{64} << 10;
  if (bytes.size() >= kLargeBuffer) {
    FlushOutput();
    WriteAll(bytes);
    return;
  }
  g_output.append(bytes);
  if (console || g_output.size() >= kLargeBuffer) WriteOutput();
}

void GatherOutput() { g_outputLimit = kGatheredOutput; }

void GoOnWithoutOutput() { g_goOnWithoutOutput = true; }

bool OutputClosed() { return g_outputClosed; }

void FlushOutput() {
  if (!g_output.empty()) WriteOutput();
}

void WriteErrorReport(const std::string& report) {
  try {
    FlushOutput();
  } catch (const Error&) {
    // The report itself still goes to standard error.
  }
  WriteReportToError(report);
}

}  // namespace platform
