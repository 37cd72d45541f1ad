#pragma once
// What the output code, the same on every system, asks of each system's
// console: standard output and standard error themselves.

#include <string>
#include <string_view>

namespace platform {

// Looks at standard output before a write: whether it is a console (a
// terminal), whose lines go out as they come. Raises EInOutError when
// there is no standard output.
bool OpenStandardOutput();
// Appends text to out as standard output takes console text.
void AppendConsoleText(std::string& out, std::string_view text);
// Writes all of bytes to standard output; false when its reader closed the
// pipe. Raises EInOutError when it cannot be written.
bool WriteStandardOutput(std::string_view bytes);
// The report of a failure on standard error: at most its first 1024
// characters, then a line end. Never raises.
void WriteReportToError(const std::string& report);

}  // namespace platform
