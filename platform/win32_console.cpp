// The console on Windows: the command line, requests to stop, and
// standard output and error. Console lines end in CR LF and are converted
// to the console's or the system's code page.

#include <windows.h>

#include <algorithm>

#include "platform/output.h"
#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace platform {

const std::string_view kLineEnd = "\r\n";

namespace {

// Standard output as its first write found it.
HANDLE g_stdout = nullptr;
bool g_outputOpened = false;
bool g_outputIsConsole = false;
UINT g_outputCodePage = CP_ACP;

[[noreturn]] void RaiseIoError(DWORD code) {
  switch (code) {
    case 2: Raise("EInOutError", "File not found");
    case 3: Raise("EInOutError", "Invalid filename");
    case 4: Raise("EInOutError", "Too many open files");
    case 5: Raise("EInOutError", "File access denied");
    case 100: Raise("EInOutError", "Read beyond end of file");
    case 101: Raise("EInOutError", "Disk full");
    case 106: Raise("EInOutError", "Invalid numeric input");
    default: Raise("EInOutError", "I/O error " + std::to_string(code));
  }
}

// Set by the console's control handler when Ctrl-C or Ctrl-Break (1) or
// the closing of the console (2) asks the run to stop.
volatile LONG g_stopAsked = 0;

BOOL WINAPI AskToStop(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::InterlockedCompareExchange(&g_stopAsked, 1, 0);
      return TRUE;
    case CTRL_CLOSE_EVENT:
      ::InterlockedExchange(&g_stopAsked, 2);
      // A closed console ends the process as soon as this returns: the
      // run gets the time Windows allows to undo what it is writing, and
      // does not wait to finish it.
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void Start(int, char**) {
  g_temporaryPrefix = L".larkspan-" + std::to_wstring(::GetCurrentProcessId()) + L"-";
  g_temporaryPrefixText = Narrow(g_temporaryPrefix);
  ::SetConsoleCtrlHandler(AskToStop, TRUE);
}

void CheckInterrupt() {
  // The status a console program ends with on Ctrl-C.
  if (g_stopAsked == 2 || (g_stopAsked == 1 && !StopHold::Held()))
    throw Interruption(static_cast<int>(STATUS_CONTROL_C_EXIT));
}

bool StopRequested() { return g_stopAsked != 0; }

// Splits the raw command line afresh: separators are U+0001 to U+0020
// outside double quotes, quotes join stretches and are dropped, a backslash
// is an ordinary character, a leading pair of quotes is skipped like a
// separator, and the arguments end at the first empty one.
std::vector<std::string> Arguments() {
  const wchar_t* p = ::GetCommandLineW();
  std::vector<std::string> arguments;
  for (bool first = true;; first = false) {
    for (;;) {
      while (*p != 0 && *p <= L' ') ++p;
      if (p[0] == L'"' && p[1] == L'"')
        p += 2;
      else
        break;
    }
    std::wstring argument;
    while (*p > L' ') {
      if (*p == L'"') {
        ++p;
        while (*p != 0 && *p != L'"') argument += *p++;
        if (*p != 0) ++p;
      } else {
        argument += *p++;
      }
    }
    if (argument.empty()) break;
    if (!first) arguments.push_back(Narrow(argument));
  }
  return arguments;
}

bool IsSameOption(std::string_view argument, std::string_view option) {
  const std::wstring a = Widen(argument);
  const std::wstring b = Widen(option);
  return ::CompareStringW(LOCALE_USER_DEFAULT, 0, a.c_str(), static_cast<int>(a.size()), b.c_str(),
                          static_cast<int>(b.size())) == CSTR_EQUAL;
}

bool OpenStandardOutput() {
  if (!g_outputOpened) {
    g_outputOpened = true;
    g_stdout = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (g_stdout == INVALID_HANDLE_VALUE || g_stdout == nullptr) RaiseIoError(105);
    g_outputIsConsole = ::GetFileType(g_stdout) == FILE_TYPE_CHAR;
    g_outputCodePage = g_outputIsConsole ? ::GetConsoleOutputCP() : ::GetACP();
  }
  if (g_stdout == INVALID_HANDLE_VALUE || g_stdout == nullptr) RaiseIoError(105);
  return g_outputIsConsole;
}

// Console text goes out in the console's code page, or the system's.
void AppendConsoleText(std::string& out, std::string_view text) { out += ToCodePage(g_outputCodePage, Widen(text)); }

// A console takes the bytes in pieces it can hold.
bool WriteStandardOutput(std::string_view bytes) {
  const size_t chunk = g_outputIsConsole ? size_t{16} << 10 : size_t{16} << 20;
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min(bytes.size(), chunk));
    if (!::WriteFile(g_stdout, bytes.data(), size, &written, nullptr)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE) return false;
      RaiseIoError(code);
    }
    if (written == 0) RaiseIoError(ERROR_HANDLE_DISK_FULL);
    bytes.remove_prefix(written);
  }
  return true;
}

void WriteErrorLine(std::string_view text) {
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == INVALID_HANDLE_VALUE || error == nullptr) return;
  const UINT codePage = ::GetFileType(error) == FILE_TYPE_CHAR ? ::GetConsoleOutputCP() : ::GetACP();
  std::string line = ToCodePage(codePage, Widen(text));
  line += kLineEnd;
  std::string_view left = line;
  while (!left.empty()) {
    DWORD written = 0;
    if (!::WriteFile(error, left.data(), static_cast<DWORD>(left.size()), &written, nullptr) || written == 0) return;
    left.remove_prefix(written);
  }
}

std::string ModuleName() {
  wchar_t module[MAX_PATH] = L"";
  const DWORD length = ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  const std::wstring path(module, length);
  return Narrow(path.substr(path.find_last_of(L"\\/") + 1));
}

void WriteReportToError(const std::string& report) {
  // Characters count in UTF-16, as the system counts them; the report is
  // shown in the OEM code page, as consoles show it.
  std::wstring text = Widen(report).substr(0, 1024);
  text += L"\r\n";
  const std::string bytes = ToCodePage(CP_OEMCP, text);
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace platform
