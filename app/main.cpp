#include <new>
#include <string>

#include "app/run.h"
#include "platform/file_system.h"
#include "platform/platform.h"

namespace {

// "Exception <class> in module <program> at <address>." and the message,
// which gains a final period. The address has no meaning outside the
// original build's module layout and is always 00000000.
void Report(const std::string& className, const std::string& message) {
  std::string report = "Exception " + className + " in module " + platform::ModuleName() + " at 00000000.";
  report += platform::kLineEnd;
  report += message;
  if (!message.empty() && message.back() != '.') report += '.';
  report += platform::kLineEnd;
  platform::WriteErrorReport(report);
}

}  // namespace

// The one place where failures are caught: every one ends the run with the
// error report and exit status 1; what was converted before it stays so. An
// interruption ends it with the status the system gives one, and no report
// (the run has said how far it got).
int main(int argc, char** argv) {
  platform::Start(argc, argv);
  try {
    platform::SystemFileSystem files;
    const int status = Run(files);
    platform::FlushOutput();
    return status;
  } catch (const platform::Error& error) {
    Report(error.ClassName(), error.Message());
    for (const std::string& note : error.Notes()) platform::WriteErrorLine(note);
  } catch (const std::bad_alloc&) {
    Report("EOutOfMemory", "Out of memory");
  } catch (const platform::Interruption& interruption) {
    // The report lines of the files converted so far stay.
    try {
      platform::FlushOutput();
    } catch (const platform::Error&) {
    }
    return interruption.Status();
  }
  return 1;
}
