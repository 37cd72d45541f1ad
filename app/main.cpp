#include <new>

#include "app/run.h"
#include "platform/platform.h"

// The one place where failures are caught: every one ends the run with the
// error report and exit status 1; what was converted before it stays so.
int main(int argc, char** argv) {
  platform::Start(argc, argv);
  try {
    Run();
    platform::FlushOutput();
    return 0;
  } catch (const platform::Error& error) {
    platform::ReportError(error.ClassName(), error.Message());
  } catch (const std::bad_alloc&) {
    platform::ReportError("EOutOfMemory", "Out of memory");
  }
  return 1;
}
