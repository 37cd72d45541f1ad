// What only the Windows program has: the raw command line, code pages,
// sharing, read-only files and the system's own UTF-8 decoder.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "scan/scan.h"
#include "tests/helpers.h"

namespace {

const std::string kNoChange = "No files have been modified.";
const std::string kBom = "\xEF\xBB\xBF";

std::string InCodePage(UINT codePage, const std::string& utf8) {
  const std::wstring wide = U8(utf8).wstring();
  const int length = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string bytes(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), length, nullptr,
                      nullptr);
  return bytes;
}

TEST(Win32, SplitsTheRawCommandLineItsOwnWay) {
  ScratchDir scratch;
  const std::string site = scratch / "my site";
  WriteBytes(site + "\\a.php", "<?= 1 ?>");
  const std::string converted = Lines({site + "\\a.php(1)"});
  const std::string echoLeft = Lines({kNoChange});

  struct Case {
    std::string commandLine;
    std::string output;  // after the banner
  };
  const Case cases[] = {
      {"\"" + site + "\" -s", echoLeft},
      {"\"\" -s \"" + site + "\"", echoLeft},          // an empty quoted argument is none
      {"-s\t\"" + site + "\"", echoLeft},              // a tab separates
      {"-s\x01\"" + site + "\"", echoLeft},            // so does any control character
      {"-s " + scratch.Path() + "\\my\" \"site", echoLeft},  // quotes join the text around them
      {"-s \"" + site + "\" \"", echoLeft},            // arguments end at the first empty one
      {"\"-s\" \"" + site + "\"", echoLeft},
      {"-s " + site, Lines({"Usage: Larkmend [option] {FileName or Directory}",
                            " -s          Ignore Echo shortcut(<?=)"})},
      {"\"" + site + "\\\"", converted},               // a backslash escapes nothing
  };
  for (const Case& c : cases) {
    WriteBytes(site + "\\a.php", "<?= 1 ?>");
    const ToolRun run = RunToolCommandLine(c.commandLine);
    EXPECT_EQ(run.Out, Banner() + c.output) << c.commandLine;
    EXPECT_EQ(run.Status, 0) << c.commandLine;
  }
}

TEST(Win32, WalksATargetEndingInASlashWithABackslashAfterIt) {
  ScratchDir scratch;
  WriteBytes(scratch / "a.php", "<? ?>");
  const ToolRun run = RunTool({scratch.Path() + "/"});
  EXPECT_EQ(run.Out, Banner() + Lines({scratch.Path() + "/\\a.php(1)"}));
}

TEST(Win32, ShowsNamesInTheCodePageOfStandardOutput) {
  ScratchDir scratch;
  const std::string file = scratch / "\xE6\x97\xA5\xE6\x9C\xAC caf\xC3\xA9.php";  // Japanese, then Latin
  WriteBytes(file, "<? ?>");
  const ToolRun run = RunTool({file});
  EXPECT_EQ(run.Out, Banner() + InCodePage(GetACP(), file) + "(1)\r\n");
  EXPECT_NE(InCodePage(GetACP(), file), file);
  EXPECT_EQ(ReadBytes(file), kBom + "<?php ?>");
}

// A script another program holds open to itself is named, in the code page
// of standard error, and left; the run goes on.
TEST(Win32, NamesAFileHeldOpenAndGoesOn) {
  ScratchDir scratch;
  const std::string file = scratch / "caf\xC3\xA9.php";
  WriteBytes(file, "<? ?>");
  HANDLE held = CreateFileW(U8(file).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const ToolRun run = RunTool({file});
  CloseHandle(held);

  const std::string prefix = InCodePage(GetACP(), file + ": not converted: Cannot open file \"" + file + "\". ");
  EXPECT_TRUE(run.Err.starts_with(prefix)) << run.Err;
  EXPECT_TRUE(run.Err.ends_with(LeftCount(1))) << run.Err;
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(ReadBytes(file), "<? ?>");
}

TEST(Win32, LeavesTheFileAloneWhenAReadOnlyBackupIsInTheWay) {
  ScratchDir scratch;
  const std::string file = scratch / "a.php";
  WriteBytes(file, "<? ?>");
  WriteBytes(file + ".bak", "old backup");
  ASSERT_TRUE(SetFileAttributesW(U8(file + ".bak").c_str(), FILE_ATTRIBUTE_READONLY));

  const ToolRun run = RunTool({file});
  EXPECT_NE(run.Err.find("Cannot create file \"" + file + ".bak\". "), std::string::npos) << run.Err;
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(ReadBytes(file), "<? ?>");
  EXPECT_EQ(ReadBytes(file + ".bak"), "old backup");
  SetFileAttributesW(U8(file + ".bak").c_str(), FILE_ATTRIBUTE_NORMAL);
  for (const auto& entry : fs::directory_iterator(U8(scratch.Path())))
    EXPECT_EQ(U8String(entry.path().filename()).find(".larkspan"), std::string::npos);
}

// A path list without a byte order mark is in the ANSI code page, as
// Windows' own tools write one; with a UTF-8 mark it is UTF-8 and can name
// any file. Lines or NUL bytes separate the paths either way.
TEST(Win32, ReadsPathListsInTheAnsiCodePageOrInUtf8WithAMark) {
  ScratchDir scratch;
  // Names beyond ASCII: the first that the ANSI code page holds, and one
  // that none but UTF-8 does (Japanese and Latin together).
  std::string ansiName;
  for (const char* name : {"caf\xC3\xA9 \xC3\x84rger.php", "\xD1\x89\xD1\x83\xD0\xBA\xD0\xB0.php", "\xE6\x97\xA5.php"}) {
    const std::string bytes = InCodePage(GetACP(), name);
    std::wstring back(bytes.size(), L'\0');
    back.resize(static_cast<size_t>(
        MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), back.data(), static_cast<int>(back.size()))));
    if (GetACP() != CP_UTF8 && back == U8(name).wstring()) {
      ansiName = name;
      break;
    }
  }
  const std::string wideName = "\xE6\x97\xA5\xE6\x9C\xAC caf\xC3\xA9.php";
  const std::string plain = scratch / "plain.php";

  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string separator;
    bool utf8;
    bool fromInput;
  };
  std::vector<Case> cases = {
      {"UTF-8, lines", {scratch / wideName, plain}, "\r\n", true, false},
      {"UTF-8, NUL", {plain, scratch / ("sub/" + wideName)}, std::string(1, '\0'), true, false},
      {"UTF-8 from standard input", {scratch / wideName}, "\n", true, true},
  };
  if (!ansiName.empty()) {
    cases.push_back({"ANSI, lines", {scratch / ansiName, plain}, "\r\n", false, false});
    cases.push_back({"ANSI, NUL", {plain, scratch / ("sub/" + ansiName)}, std::string(1, '\0'), false, false});
    cases.push_back({"ANSI from standard input", {scratch / ansiName}, "\n", false, true});
  }
  for (const Case& c : cases) {
    std::string list = c.utf8 ? kBom : "";
    std::string expected = Banner();
    for (const std::string& file : c.files) {
      WriteBytes(file, "<? ?>");
      list += (c.utf8 ? file : InCodePage(GetACP(), file)) + c.separator;
      expected += InCodePage(GetACP(), file) + "(1)\r\n";
    }
    RunOptions options;
    std::string argument = "--files-from=-";
    if (c.fromInput) {
      options.Input = list;
    } else {
      WriteBytes(scratch / "list", list);
      argument = "--files-from=" + scratch / "list";
    }
    const ToolRun run = RunTool({argument}, options);
    EXPECT_EQ(run.Out, expected) << c.name;
    // The summary of a run with an option of the tool's own, alone.
    EXPECT_TRUE(run.Err.starts_with("Converted ")) << c.name << ": " << run.Err;
    EXPECT_EQ(run.Err.find("\r\n"), run.Err.size() - 2) << c.name << ": " << run.Err;
    EXPECT_EQ(run.Status, 0) << c.name;
    for (const std::string& file : c.files) EXPECT_EQ(ReadBytes(file), kBom + "<?php ?>") << c.name << " " << file;
  }

  // UTF-8 without the mark is read as ANSI: the name it gives is another.
  if (GetACP() != CP_UTF8) {
    WriteBytes(scratch / wideName, "<? ?>");
    WriteBytes(scratch / "list", scratch / wideName);
    const ToolRun unmarked = RunTool({"--files-from=" + scratch / "list"});
    EXPECT_NE(unmarked.Err.find("Cannot open file"), std::string::npos) << unmarked.Err;
    EXPECT_EQ(unmarked.Status, 1);
    EXPECT_EQ(ReadBytes(scratch / wideName), "<? ?>");
  }
}

// Another program, or a worker thread of the run itself reading a script
// it meets again under another name, may hold a file open for reading
// when it is to be replaced, written in place or restored: each step waits
// for the reader to let go instead of failing.
TEST(Win32, WaitsForAReaderToLetGoOfTheFile) {
  ScratchDir scratch;
  const std::string file = scratch / "a.php";
  const std::string otherName = scratch / "other/a.php";
  const std::string converted = kBom + "<?php ?>";
  struct Case {
    std::string name;
    bool otherNames;  // written in place
    std::vector<std::string> options;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"replaced", false, {}, "<? ?>", converted},
      {"written in place", true, {}, "<? ?>", converted},
      {"restored", false, {"--restore"}, converted, "<? ?>"},
      {"restored in place", true, {"--restore"}, converted, "<? ?>"},
  };
  for (const Case& c : cases) {
    fs::remove_all(U8(scratch / "other"));
    WriteBytes(file, c.before);
    if (c.options.empty()) {
      fs::remove(U8(file + ".bak"));
    } else {
      WriteBytes(file + ".bak", c.after);
    }
    if (c.otherNames) {
      fs::create_directories(U8(scratch / "other"));
      fs::create_hard_link(U8(file), U8(otherName));
    }
    HANDLE held = CreateFileW(U8(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread reader([held] {
      Sleep(800);
      CloseHandle(held);
    });
    std::vector<std::string> arguments = c.options;
    arguments.push_back(file);
    const ToolRun run = RunTool(arguments);
    reader.join();
    EXPECT_EQ(run.Status, 0) << c.name << ": " << run.Err;
    EXPECT_EQ(ReadBytes(file), c.after) << c.name;
    if (c.otherNames) {
      EXPECT_EQ(ReadBytes(otherName), c.after) << c.name;
    }
    EXPECT_EQ(ReadBytes(file + ".bak"), c.options.empty() ? c.before : "") << c.name;
    // Nothing else is left beside it.
    for (const std::string& name : ListingOrder(scratch.Path()))
      EXPECT_TRUE(name == "a.php" || name == "a.php.bak" || name == "other") << c.name << ": " << name;
  }
}

// The UTF-8 check agrees with the system's strict decoder.
// A pipe whose reader is gone (ERROR_NO_DATA) ends a check quietly, but a
// conversion goes on to its end without printing.
TEST(Win32, GoesOnConvertingWhenTheReaderOfItsOutputQuits) {
  ScratchDir scratch;
  constexpr int kScripts = 2000;
  for (int i = 0; i < kScripts; ++i) WriteBytes(scratch / ("site/s" + std::to_string(i) + ".php"), "<? echo 1; ?>\n");
  for (const std::string& options : {std::string("--check"), std::string()}) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    ASSERT_TRUE(CreatePipe(&reader, &writer, &inherit, 0));
    CloseHandle(reader);
    ScratchDir capture;
    HANDLE err = CreateFileW(U8(capture / "err").wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE process = StartToolCommandLine(options + " \"" + scratch / "site" + "\"", writer, err);
    CloseHandle(writer);
    CloseHandle(err);
    const int status = WaitForTool(process);
    const std::string said = ReadBytes(capture / "err");
    if (!options.empty()) {
      EXPECT_EQ(status, 141) << said;
      EXPECT_EQ(said, "");
      continue;
    }
    EXPECT_EQ(status, 0) << said;
    EXPECT_TRUE(said.starts_with(Lines({"The reader of standard output quit; the run went on to its end without printing.",
                                        "Converted 2000 of 2000 scripts (2000 tags); backups beside each as .bak; undo: "
                                        "larkspan --restore " + scratch / "site"})))
        << said;
    for (int i = 0; i < kScripts; ++i)
      ASSERT_EQ(ReadBytes(scratch / ("site/s" + std::to_string(i) + ".php")), "\xEF\xBB\xBF<?php echo 1; ?>\n") << i;
  }
}

TEST(Win32, ChecksUtf8AsTheSystemDecoderDoes) {
  const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                       0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::mt19937 random(7);
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    const int length = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < length; ++i) text += static_cast<char>(interesting[random() % std::size(interesting)]);
    const bool system = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                            nullptr, 0) != 0;
    ASSERT_EQ(IsWellFormedUtf8(text), system) << ::testing::PrintToString(text);
  }
}

}  // namespace

// --- What needs a console or a tree made from the other side --------------

namespace {

BOOL WINAPI IgnoreControl(DWORD) { return TRUE; }

bool HasConsole() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode);
}

// The text of each script of a site large enough that a run takes a while.
std::string LargeText(const std::string& tag) {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "<p>text</p>" + tag + " echo 1; ?>\n";
  return text;
}
const std::string kLargeBefore = LargeText("<?");
const std::string kLargeAfter = kBom + LargeText("<?php");
constexpr int kLargeScripts = 200;

struct Script {
  std::string Name;  // as the walk meets it
  std::string File;  // the file it leads to
};

struct Stopped {
  DWORD Status = 0;
  std::string Err;
};

// Runs the program on site and stops it with Ctrl-C once it is converting:
// the status it ended with and what it said, or nothing when this console
// takes no Ctrl-C.
std::optional<Stopped> StopWithCtrlC(const std::string& site) {
  ScratchDir capture;
  EXPECT_TRUE(SetConsoleCtrlHandler(IgnoreControl, TRUE));
  HANDLE process = StartToolCommandLine(site, capture / "out", capture / "err");
  EXPECT_NE(process, nullptr);
  for (int i = 0; i < 500 && ReadBytes(capture / "out").find(".php(") == std::string::npos; ++i) Sleep(10);
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  const auto status = static_cast<DWORD>(WaitForTool(process));
  // The handler stays: the event may reach this process after the child ended.
  if (!sent) return std::nullopt;
  return Stopped{status, ReadBytes(capture / "err")};
}

// A run stopped between two files: each file holds its old or its new text,
// not all of them the new one, each backup the old text, and none of dirs
// holds a temporary. As many hold the new text as the run said it
// converted, and it named the command that finishes the rest.
void ExpectStoppedBetweenFiles(const std::vector<Script>& scripts, const std::vector<std::string>& dirs,
                               const Stopped& stopped) {
  int converted = 0;
  for (const Script& script : scripts) {
    const std::string bytes = ReadBytes(script.File);
    EXPECT_TRUE(bytes == kLargeBefore || bytes == kLargeAfter) << script.File;
    converted += bytes == kLargeAfter;
    if (fs::exists(U8(script.Name + ".bak"))) {
      EXPECT_EQ(ReadBytes(script.Name + ".bak"), kLargeBefore) << script.Name;
    }
  }
  EXPECT_LT(converted, static_cast<int>(scripts.size()));
  EXPECT_EQ(stopped.Status, static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
  const std::string said = converted == 0   ? "Stopped: no script was converted."
                           : converted == 1 ? "Stopped: 1 script was converted, the others not yet."
                                            : "Stopped: " + std::to_string(converted) +
                                                  " scripts were converted, the others not yet.";
  EXPECT_TRUE(stopped.Err.starts_with(Lines({said}))) << stopped.Err;
  EXPECT_NE(stopped.Err.find(Lines({"To finish, run the same command again: larkspan " + dirs.front()})),
            std::string::npos)
      << stopped.Err;
  for (const std::string& dir : dirs)
    for (const auto& entry : fs::directory_iterator(U8(dir)))
      EXPECT_EQ(U8String(entry.path().filename()).find(".larkspan"), std::string::npos) << U8String(entry.path());
}

}  // namespace

// Ctrl-C reaches a program only through a console. Wine gives one when the
// tests run in a terminal, and lets Ctrl-C be sent to every process on it
// (not Ctrl-Break to one group); the tests themselves ignore it.
TEST(Win32Console, StopsOnCtrlCLeavingNoTemporary) {
  if (!HasConsole()) GTEST_SKIP() << "no console (run in a terminal)";
  ScratchDir scratch;
  std::vector<Script> scripts;
  for (int i = 0; i < kLargeScripts; ++i) {
    const std::string file = scratch / ("site/s" + std::to_string(i) + ".php");
    WriteBytes(file, kLargeBefore);
    scripts.push_back({file, file});
  }
  const std::optional<Stopped> stopped = StopWithCtrlC(scratch / "site");
  if (!stopped) GTEST_SKIP() << "this console takes no Ctrl-C";
  ExpectStoppedBetweenFiles(scripts, {scratch / "site"}, *stopped);
}

// The same with scripts that are symbolic links, which the test command
// makes in LARKSPAN_LINKED_TREE/stop: site/s<n>.php leads to
// targets/s<n>.txt. Each link still leads there after the stop.
TEST(Win32Console, StopsOnCtrlCLeavingLinkedScriptsWhole) {
  if (!HasConsole()) GTEST_SKIP() << "no console (run in a terminal)";
  const std::string tree = LinkedTree();
  if (tree.empty()) GTEST_SKIP() << "LARKSPAN_LINKED_TREE not made";
  const std::string site = tree + "\\stop\\site";
  const std::string targets = tree + "\\stop\\targets";
  std::vector<Script> scripts;
  for (int i = 0; i < kLargeScripts; ++i) {
    scripts.push_back({site + "\\s" + std::to_string(i) + ".php", targets + "\\s" + std::to_string(i) + ".txt"});
    WriteBytes(scripts.back().File, kLargeBefore);
  }
  const std::optional<Stopped> stopped = StopWithCtrlC(site);
  if (!stopped) GTEST_SKIP() << "this console takes no Ctrl-C";
  ExpectStoppedBetweenFiles(scripts, {site, targets}, *stopped);
  for (const Script& script : scripts) EXPECT_TRUE(fs::equivalent(U8(script.Name), U8(script.File))) << script.Name;
}

namespace {

struct ConsoleRun {
  std::vector<std::string> Lines;  // as the console shows them, without trailing blanks
  DWORD Status = 0;
};

// Runs the program with a screen buffer of this console as its standard
// output, and reads back what the buffer shows.
ConsoleRun RunOnConsole(const std::vector<std::string>& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                            CONSOLE_TEXTMODE_BUFFER, nullptr);
  EXPECT_NE(screen, INVALID_HANDLE_VALUE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  GetConsoleScreenBufferInfo(screen, &info);
  // Wide enough that no line wraps.
  EXPECT_TRUE(SetConsoleScreenBufferSize(screen, COORD{400, info.dwSize.Y}));
  std::string commandLine;
  for (const std::string& argument : arguments) commandLine += "\"" + argument + "\" ";
  ConsoleRun run;
  run.Status = static_cast<DWORD>(WaitForTool(StartToolCommandLine(commandLine, screen, GetStdHandle(STD_ERROR_HANDLE))));
  GetConsoleScreenBufferInfo(screen, &info);
  for (SHORT row = 0; row < info.dwCursorPosition.Y; ++row) {
    std::wstring text(static_cast<size_t>(info.dwSize.X), L' ');
    DWORD read = 0;
    ReadConsoleOutputCharacterW(screen, text.data(), static_cast<DWORD>(text.size()), COORD{0, row}, &read);
    text.resize(text.find_last_not_of(L' ', read) + 1);
    run.Lines.push_back(U8String(fs::path(text)));
  }
  CloseHandle(screen);
  return run;
}

}  // namespace

// On a console, report and --check lines are written in the console's own
// code page, one a line: the console shows each name as it is, but for a
// "?" where that code page has no character for it.
TEST(Win32Console, WritesLinesInTheConsoleCodePage) {
  if (!HasConsole()) GTEST_SKIP() << "no console (run in a terminal)";
  ScratchDir scratch;
  const std::string name = "\xE6\x97\xA5\xE6\x9C\xAC caf\xC3\xA9.php";  // Japanese, then Latin
  const std::string file = scratch / name;
  const std::pair<UINT, std::string> cases[] = {
      {850, "?? caf\xC3\xA9.php"},  // OEM Western European: no Japanese
      {65001, name},                // UTF-8
  };
  const UINT original = GetConsoleOutputCP();
  for (const auto& [codePage, shown] : cases) {
    WriteBytes(file, "<? ?>");
    ASSERT_TRUE(SetConsoleOutputCP(codePage)) << codePage;
    const ConsoleRun check = RunOnConsole({"--check", file});
    const ConsoleRun convert = RunOnConsole({file});
    SetConsoleOutputCP(original);

    const std::string path = scratch / shown;
    EXPECT_EQ(check.Lines, std::vector<std::string>{path + ":1:1: short open tag \"<?\""}) << codePage;
    EXPECT_EQ(check.Status, 2u);
    EXPECT_EQ(convert.Lines, (std::vector<std::string>{BannerLine(), "",
                                                       path + "(1)"}))
        << codePage;
    EXPECT_EQ(convert.Status, 0u);
    EXPECT_EQ(ReadBytes(file), kBom + "<?php ?>");
  }
}

// Wine makes no symbolic links, but shows those made on the Linux side:
// the test command makes LARKSPAN_LINKED_TREE, a site whose folder "linked"
// is a link to a folder outside it and whose "sub/up" leads back to it.
TEST(Win32, WalksThroughLinkedFoldersButNeverBackIntoTheWalk) {
  const std::string tree = LinkedTree();
  if (tree.empty()) GTEST_SKIP() << "LARKSPAN_LINKED_TREE not made";
  const std::string site = tree + "\\site";
  for (const char* file : {"\\sub\\a.php", "\\linked\\b.php"}) WriteBytes(site + file, "<? ?>");

  const ToolRun run = RunTool({site});
  EXPECT_EQ(run.Status, 0);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = run.Out.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(run.Out.substr(at, end - at));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"", BannerLine(),
                                             site + "\\linked\\b.php(1)", site + "\\sub\\a.php(1)"}))
      << run.Out;
  EXPECT_EQ(ReadBytes(site + "\\linked\\b.php"), kBom + "<?php ?>");
}

// Backups in a folder on another file system (under Wine a folder on tmpfs,
// which the test command makes at LARKSPAN_LINKED_TREE\volume) and another
// drive: no hard link can be made there, so each backup is a complete
// copy; a restore copies each back and removes it.
TEST(Win32, KeepsBackupsOnAnotherFileSystemAsCopiesAndRestoresThem) {
  const std::string tree = LinkedTree();
  if (tree.empty()) GTEST_SKIP() << "LARKSPAN_LINKED_TREE not made";
  ScratchDir scratch;
  const std::string site = scratch / "site";
  const std::string backups = tree + "\\volume\\" + U8String(U8(scratch.Path()).filename()) + "\\bak";
  struct Script {
    std::string Path;
    std::string Before;
  };
  const std::vector<Script> scripts = {
      {site + "\\index.php", "<? echo 1; ?>"},
      {site + "\\lib\\util.php", "<?\nfunction f() {}\n"},
      {site + "\\linked.php", "<?= 2 ?>"},  // with another name: written in place
  };
  std::map<std::string, fs::file_time_type> times;
  for (const Script& script : scripts) {
    WriteBytes(script.Path, script.Before);
    fs::last_write_time(U8(script.Path), fs::last_write_time(U8(script.Path)) - std::chrono::hours(1));
    times[script.Path] = fs::last_write_time(U8(script.Path));
  }
  fs::create_hard_link(U8(site + "\\linked.php"), U8(scratch / "other-name.php"));
  // Really another file system: no hard link reaches it.
  const std::string probe = tree + "\\volume\\" + U8String(U8(scratch.Path()).filename()) + "-probe";
  const bool linked = CreateHardLinkW(U8(probe).c_str(), U8(scratch / "other-name.php").c_str(), nullptr);
  const DWORD linkError = GetLastError();
  if (linked) DeleteFileW(U8(probe).c_str());
  ASSERT_FALSE(linked) << "the folder volume is on the same file system";
  EXPECT_EQ(linkError, static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));

  const ToolRun run = RunTool({"--backup-dir=" + backups, site});
  EXPECT_EQ(run.Status, 0) << run.Err;
  for (const Script& script : scripts) {
    const std::string backup = backups + script.Path.substr(site.size());
    EXPECT_EQ(ReadBytes(backup), script.Before) << backup;
    EXPECT_NE(ReadBytes(script.Path), script.Before) << script.Path;
  }
  EXPECT_EQ(ReadBytes(scratch / "other-name.php"), ReadBytes(site + "\\linked.php"));
  auto leftOver = [](const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(U8(dir)))
      if (U8String(entry.path().filename()).starts_with(".larkspan")) names.push_back(U8String(entry.path()));
    return names;
  };
  EXPECT_EQ(leftOver(backups), std::vector<std::string>());
  EXPECT_EQ(leftOver(scratch.Path()), std::vector<std::string>());

  const ToolRun restore = RunTool({"--restore", "--backup-dir=" + backups, site});
  EXPECT_EQ(restore.Status, 0) << restore.Err;
  for (const Script& script : scripts) {
    EXPECT_EQ(ReadBytes(script.Path), script.Before) << script.Path;
    EXPECT_FALSE(fs::exists(U8(backups + script.Path.substr(site.size())))) << script.Path;
  }
  // A copy put back keeps the backup's time; a file with other names keeps
  // its identity and gets the old text in place.
  EXPECT_EQ(fs::last_write_time(U8(site + "\\index.php")), times[site + "\\index.php"]);
  EXPECT_EQ(fs::last_write_time(U8(site + "\\lib\\util.php")), times[site + "\\lib\\util.php"]);
  EXPECT_TRUE(fs::equivalent(U8(scratch / "other-name.php"), U8(site + "\\linked.php")));
  EXPECT_EQ(leftOver(scratch.Path()), std::vector<std::string>());
  std::error_code ignored;
  fs::remove_all(U8(tree + "\\volume\\" + U8String(U8(scratch.Path()).filename())), ignored);
}

namespace {

// A large script as pieces, each repeated: what it is written from and what
// it is compared with, a piece at a time.
using Pieces = std::vector<std::pair<std::string, int>>;

uint64_t SizeOf(const Pieces& pieces) {
  uint64_t size = 0;
  for (const auto& [piece, times] : pieces) size += piece.size() * static_cast<uint64_t>(times);
  return size;
}

void WritePieces(const std::string& path, const Pieces& pieces) {
  HANDLE file = CreateFileW(U8(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  for (const auto& [piece, times] : pieces)
    for (int i = 0; i < times; ++i) {
      DWORD written = 0;
      ASSERT_TRUE(WriteFile(file, piece.data(), static_cast<DWORD>(piece.size()), &written, nullptr));
      ASSERT_EQ(written, piece.size());
    }
  CloseHandle(file);
}

// Whether the file holds exactly the pieces, read a piece at a time.
bool HoldsPieces(const std::string& path, const Pieces& pieces) {
  HANDLE file = CreateFileW(U8(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool same = true;
  std::string read;
  for (const auto& [piece, times] : pieces)
    for (int i = 0; same && i < times; ++i) {
      read.resize(piece.size());
      DWORD got = 0;
      same = ReadFile(file, read.data(), static_cast<DWORD>(read.size()), &got, nullptr) && got == read.size() &&
             read == piece;
    }
  char more = 0;
  DWORD got = 0;
  same = same && ReadFile(file, &more, 1, &got, nullptr) && got == 0;
  CloseHandle(file);
  return same;
}

}  // namespace

// A script of 1.5 GiB is checked and converted whole, by the 32-bit program
// too: it is large-address-aware, and the file fits in one piece of its
// address space. Slow (it writes and reads some 6 GiB): the test command
// runs it once.
TEST(LargeScript, ChecksAndConvertsAScriptOf1Point5GiB) {
  ScratchDir scratch;
  const std::string file = scratch / "large.php";
  std::string block;
  while (block.size() < (size_t{1} << 20)) block += "<p>A line of the page, no tag in it.</p>\n";
  const int half = 768;  // blocks in each half: 1.5 GiB and more in all
  const Pieces before = {{"<? echo 1; ?>\n", 1}, {block, half}, {"<?= $a ?>\n", 1}, {block, half}, {"<? } ?>", 1}};
  WritePieces(file, before);
  ASSERT_GE(SizeOf(before), uint64_t{3} << 29);

  const ToolRun check = RunTool({"--check", file});
  const std::string middle = std::to_string(2 + half * std::count(block.begin(), block.end(), '\n'));
  const std::string last = std::to_string(3 + 2 * half * std::count(block.begin(), block.end(), '\n'));
  EXPECT_EQ(check.Out, Lines({file + ":1:1: short open tag \"<?\"", file + ":" + middle + ":1: echo shortcut \"<?=\"",
                              file + ":" + last + ":1: short open tag \"<?\""}));
  EXPECT_EQ(check.Err, Lines({"3 tags to rewrite in 1 file (1 file checked)"}));
  EXPECT_EQ(check.Status, 2);

  const ToolRun run = RunTool({file});
  EXPECT_EQ(run.Out, Banner() + Lines({file + "(3)"}));
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(run.Status, 0);
  const Pieces after = {{kBom + "<?php echo 1; ?>\n", 1},
                        {block, half},
                        {"<?php echo  $a ; ?>\n", 1},
                        {block, half},
                        {"<?php } ?>", 1}};
  EXPECT_TRUE(HoldsPieces(file, after));
  EXPECT_TRUE(HoldsPieces(file + ".bak", before));
  EXPECT_EQ(std::distance(fs::directory_iterator(U8(scratch.Path())), fs::directory_iterator()), 2);
}
