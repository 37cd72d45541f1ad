// The check's reports read back as the tools that consume them read them:
// JSON and checkstyle XML through Python's parsers, GitHub workflow commands
// by their grammar; a tree the check cannot wholly read; the git pre-commit
// hook of the README and the hook shipped for the pre-commit framework.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "tests/helpers.h"

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD
const std::string kNotUtf8 = "not UTF-8; --keep-encoding reads it byte by byte";

std::string Absolute(const std::string& path) { return U8String(fs::absolute(U8(path)).lexically_normal()); }

// Root passes permission bits: unreadable files are made so for an
// unprivileged user.
RunOptions Unprivileged() {
  RunOptions options;
  options.AsNobody = geteuid() == 0;
  return options;
}

std::string Quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ShellRun {
  int Status = -1;
  std::string Out;  // standard output and error together
};

ShellRun Shell(const std::string& command) {
  ShellRun run;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.Out.append(buffer, n);
  const int status = pclose(pipe);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

bool Have(const std::string& check) { return Shell(check).Status == 0; }

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t end; (end = text.find(separator, at)) != std::string::npos; at = end + 1)
    parts.push_back(text.substr(at, end - at));
  parts.push_back(text.substr(at));
  return parts;
}

// One thing a report says of a file: a tag at a line and column, or (line 0)
// that the file could not be checked.
struct Finding {
  std::string Path;
  size_t Line = 0;
  size_t Column = 0;
  std::string What;  // "short_open_tag", "echo_shortcut" or "error: CAUSE"
  auto operator<=>(const Finding&) const = default;
};

void PrintTo(const Finding& f, std::ostream* os) {
  *os << ::testing::PrintToString(f.Path) << ":" << f.Line << ":" << f.Column << " " << f.What;
}

std::vector<Finding> Sorted(std::vector<Finding> findings) {
  std::sort(findings.begin(), findings.end());
  return findings;
}

std::string KindOfMessage(const std::string& message) {
  if (message == "short open tag \"<?\"") return "short_open_tag";
  if (message == "echo shortcut \"<?=\"") return "echo_shortcut";
  return "";
}

// "PATH:LINE:COLUMN: what" and "PATH: error: cause", the path taken as the
// rest of the line, colons and all.
std::vector<Finding> FromText(const std::string& out) {
  std::vector<Finding> findings;
  std::vector<std::string> lines = Split(out, '\n');
  EXPECT_EQ(lines.back(), "") << "the last line ends with a line feed";
  lines.pop_back();
  for (const std::string& line : lines) {
    const size_t message = line.rfind(": ");
    const std::string kind = message == std::string::npos ? "" : KindOfMessage(line.substr(message + 2));
    const size_t column = kind.empty() ? std::string::npos : line.rfind(':', message - 1);
    const size_t row = column == std::string::npos || column == 0 ? std::string::npos : line.rfind(':', column - 1);
    const size_t error = line.find(": error: ");
    if (row != std::string::npos) {
      findings.push_back({line.substr(0, row), std::stoul(line.substr(row + 1, column - row - 1)),
                          std::stoul(line.substr(column + 1, message - column - 1)), kind});
    } else if (error != std::string::npos) {
      findings.push_back({line.substr(0, error), 0, 0, "error: " + line.substr(error + 9)});
    } else {
      ADD_FAILURE() << "not a line of the text format: " << ::testing::PrintToString(line);
    }
  }
  return findings;
}

// Undoes a workflow command's escapes; nullopt for a "%" that is none of
// them, or a byte that must have been escaped.
std::optional<std::string> Unescape(const std::string& text, bool property) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n' || (property && (text[i] == ':' || text[i] == ','))) return std::nullopt;
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const std::string code = text.substr(i + 1, 2);
    if (code == "25") out += '%';
    else if (code == "0D") out += '\r';
    else if (code == "0A") out += '\n';
    else if (property && code == "3A") out += ':';
    else if (property && code == "2C") out += ',';
    else return std::nullopt;
    i += 2;
  }
  return out;
}

// "::error file=PATH,line=L,col=C::message" for a tag and
// "::error file=PATH::cause" for a file that could not be checked: the
// properties end at the first "::", split at each "," and each at its
// first "=", as the Actions runner reads them.
std::vector<Finding> FromGithub(const std::string& out) {
  std::vector<Finding> findings;
  std::vector<std::string> lines = Split(out, '\n');
  EXPECT_EQ(lines.back(), "");
  lines.pop_back();
  for (const std::string& line : lines) {
    const size_t end = line.find("::", 2);
    if (!line.starts_with("::error ") || end == std::string::npos) {
      ADD_FAILURE() << "not a workflow command: " << ::testing::PrintToString(line);
      continue;
    }
    std::vector<std::pair<std::string, std::string>> properties;
    for (const std::string& property : Split(line.substr(8, end - 8), ',')) {
      const size_t equals = property.find('=');
      const auto value = equals == std::string::npos ? std::nullopt : Unescape(property.substr(equals + 1), true);
      if (!value) ADD_FAILURE() << "bad property " << ::testing::PrintToString(property);
      properties.emplace_back(property.substr(0, equals), value.value_or(""));
    }
    const auto message = Unescape(line.substr(end + 2), false);
    if (!message) ADD_FAILURE() << "bad message in " << ::testing::PrintToString(line);
    Finding finding{properties[0].second, 0, 0, "error: " + message.value_or("")};
    if (properties.size() == 3) {
      finding.Line = std::stoul(properties[1].second);
      finding.Column = std::stoul(properties[2].second);
      finding.What = KindOfMessage(message.value_or(""));
      EXPECT_EQ(properties[1].first + "," + properties[2].first, "line,col");
    }
    EXPECT_EQ(properties[0].first, "file");
    EXPECT_TRUE(properties.size() == 1 || properties.size() == 3) << line;
    findings.push_back(finding);
  }
  return findings;
}

// Debian's, with the python3-yaml that ./test installs.
const std::string kPython = "/usr/bin/python3";

// Reads a JSON or checkstyle report with Python's own parsers (the whole
// document, strict UTF-8) and prints what it says, one record a line, text
// as the hex of its UTF-8: "T PATH LINE COLUMN KIND", "E PATH MESSAGE",
// and for JSON "S TAGS FILES CHECKED ERRORS".
const char kReader[] = R"(import json, sys, xml.etree.ElementTree as ET
form, data = sys.argv[1], open(sys.argv[2], 'rb').read()
h = lambda s: s.encode('utf-8').hex()
out = []
if form == 'json':
    doc = json.loads(data.decode('utf-8'))
    assert sorted(doc) == ['errors', 'files', 'totals'], doc
    for f in doc['files']:
        assert sorted(f) == ['path', 'tags'] and f['tags'], f
        for t in f['tags']:
            assert sorted(t) == ['column', 'kind', 'line'], t
            out.append('T %s %d %d %s' % (h(f['path']), t['line'], t['column'], t['kind']))
    for e in doc['errors']:
        assert sorted(e) == ['message', 'path'], e
        out.append('E %s %s' % (h(e['path']), h(e['message'])))
    t = doc['totals']
    out.append('S %d %d %d %d' % (t['tags'], t['files'], t['checked'], t['errors']))
else:
    root = ET.fromstring(data)
    assert root.tag == 'checkstyle' and root.get('version'), root
    kinds = {'Larkspan.ShortOpenTag': ('short_open_tag', 'short open tag "<?"'),
             'Larkspan.EchoShortcut': ('echo_shortcut', 'echo shortcut "<?="')}
    for f in root:
        assert f.tag == 'file' and len(f) > 0, f
        for e in f:
            assert e.tag == 'error' and e.get('severity') == 'error', e
            if e.get('source') == 'Larkspan.Unreadable':
                out.append('E %s %s' % (h(f.get('name')), h(e.get('message'))))
            else:
                kind, message = kinds[e.get('source')]
                assert e.get('message') == message, e.get('message')
                out.append('T %s %d %d %s' % (h(f.get('name')), int(e.get('line')), int(e.get('column')), kind))
print('\n'.join(out))
)";

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

struct Parsed {
  std::vector<Finding> Findings;
  std::string Totals;  // JSON's "S ..." record
};

Parsed FromPython(const std::string& format, const std::string& report) {
  ScratchDir scratch;
  WriteBytes(scratch / "reader.py", kReader);
  WriteBytes(scratch / "report", report);
  const ShellRun run = Shell(kPython + " " + Quoted(scratch / "reader.py") + " " + format + " " + Quoted(scratch / "report"));
  EXPECT_EQ(run.Status, 0) << run.Out << "\nreport:\n" << report;
  Parsed parsed;
  if (run.Status != 0) return parsed;
  for (const std::string& line : Split(run.Out, '\n')) {
    const std::vector<std::string> words = Split(line, ' ');
    if (words[0] == "T" && words.size() == 5)
      parsed.Findings.push_back({FromHex(words[1]), std::stoul(words[2]), std::stoul(words[3]), words[4]});
    else if (words[0] == "E" && words.size() == 3)
      parsed.Findings.push_back({FromHex(words[1]), 0, 0, "error: " + FromHex(words[2])});
    else if (words[0] == "S")
      parsed.Totals = line;
  }
  return parsed;
}

bool HavePython() { return Have(kPython + " -c 'import json, yaml, xml.etree.ElementTree'"); }

// A file name, and the characters JSON (and GitHub's commands) and XML
// give for it where they are not its bytes.
struct Name {
  std::string Bytes;
  std::string InJson = "";
  std::string InXml = "";
};

// Names the text format shows as they are.
const Name kPlainNames[] = {
    {"a b.php"},
    {"double \" and single ' quotes.php"},
    {"markup & <b> &amp; ]]>.php"},
    {"50% off, a:b::c %41%2C key=value.php"},
    {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80.php"},
    {"bad \xFF byte, cut \xC3.php", "bad " + kReplacement + " byte, cut " + kReplacement + ".php",
     "bad " + kReplacement + " byte, cut " + kReplacement + ".php"},
    // Characters, but none that an XML document may hold.
    {"noncharacters \xEF\xBF\xBE \xEF\xBF\xBF.php", "", "noncharacters " + kReplacement + " " + kReplacement + ".php"},
};

// Names with line ends and other control characters, which no text line
// can show whole.
const Name kControlNames[] = {
    {"tab\there.php"},
    {"line\nfeed.php"},
    {"carriage\rreturn.php"},
    {"control \x01 and \x1F.php", "", "control " + kReplacement + " and " + kReplacement + ".php"},
};

TEST(Report, EachFormatReadsBackAsTheTextFormatSaysIt) {
  if (!HavePython()) GTEST_SKIP() << "no python3 with yaml here";
  ScratchDir scratch;
  struct Fixture {
    std::string folder;
    Name name;
  };
  std::vector<Fixture> fixtures;
  for (const Name& name : kPlainNames) fixtures.push_back({"plain", name});
  for (const Name& name : kControlNames) fixtures.push_back({"control", name});
  // Each file its own line and column: the i-th has i line feeds and i
  // spaces in front of its two tags.
  for (size_t i = 0; i < fixtures.size(); ++i)
    WriteBytes(scratch / fixtures[i].folder + "/" + fixtures[i].name.Bytes,
               std::string(i, '\n') + std::string(i, ' ') + "<?= $x ?> <? y ?>\n");
  // Files that cannot be checked, whose names and causes need escaping too.
  const std::string latin1 = scratch / "plain/latin-1 & \"quoted\", 50%:.php";
  const std::string locked = scratch / "plain/locked <&> 100%, a:b.php";
  WriteBytes(latin1, "<? echo 'caf\xE9'; ?>");
  WriteBytes(locked, "<? ?>");
  fs::permissions(U8(locked), fs::perms::none);

  // What a format should say, each name in the characters it gives for it
  // (form; none: the name's bytes).
  auto expected = [&](std::string Name::*form, bool withControl) {
    std::vector<Finding> findings = {
        {latin1, 0, 0, "error: " + kNotUtf8},
        {locked, 0, 0, "error: Cannot open file \"" + Absolute(locked) + "\". Permission denied"}};
    for (size_t i = 0; i < fixtures.size(); ++i) {
      if (!withControl && fixtures[i].folder == "control") continue;
      const Name& name = fixtures[i].name;
      const std::string& shown = form && !(name.*form).empty() ? name.*form : name.Bytes;
      const std::string path = scratch / fixtures[i].folder + "/" + shown;
      findings.push_back({path, i + 1, i + 1, "echo_shortcut"});
      findings.push_back({path, i + 1, i + 11, "short_open_tag"});
    }
    return Sorted(findings);
  };

  const ToolRun text = RunTool({"--check", scratch / "plain"}, Unprivileged());
  EXPECT_EQ(Sorted(FromText(text.Out)), expected(nullptr, false));
  EXPECT_EQ(text.Err, Lines({std::to_string(2 * std::size(kPlainNames)) + " tags to rewrite in " +
                             std::to_string(std::size(kPlainNames)) + " files (" +
                             std::to_string(std::size(kPlainNames)) + " files checked, 2 could not be)"}));
  EXPECT_EQ(text.Status, 1);

  const ToolRun github = RunTool({"--check", "--format=github", scratch.Path()}, Unprivileged());
  EXPECT_EQ(Sorted(FromGithub(github.Out)), expected(&Name::InJson, true)) << github.Out;
  EXPECT_EQ(github.Err, "");
  EXPECT_EQ(github.Status, 1);

  const ToolRun json = RunTool({"--check", "--format=json", scratch.Path()}, Unprivileged());
  const Parsed fromJson = FromPython("json", json.Out);
  EXPECT_EQ(Sorted(fromJson.Findings), expected(&Name::InJson, true));
  EXPECT_EQ(fromJson.Totals, "S " + std::to_string(2 * fixtures.size()) + " " + std::to_string(fixtures.size()) + " " +
                                 std::to_string(fixtures.size()) + " 2");
  EXPECT_EQ(json.Err, "");
  EXPECT_EQ(json.Status, 1);

  const ToolRun checkstyle = RunTool({"--check", "--format=checkstyle", scratch.Path()}, Unprivileged());
  EXPECT_EQ(Sorted(FromPython("checkstyle", checkstyle.Out).Findings), expected(&Name::InXml, true));
  EXPECT_EQ(checkstyle.Err, "");
  EXPECT_EQ(checkstyle.Status, 1);
}

// Two scripts in other encodings and one that cannot be opened are each
// reported, and the rest of the tree is checked all the same.
TEST(Report, CheckGoesOnPastFilesItCannotRead) {
  if (!HavePython()) GTEST_SKIP() << "no python3 with yaml here";
  ScratchDir scratch;
  const std::string a = scratch / "site/a.php";
  const std::string latin1 = scratch / "site/latin1.php";
  const std::string utf16 = scratch / "site/sub/utf16.php";
  const std::string b = scratch / "site/sub/zz/b.php";
  const std::string locked = scratch / "site/locked.php";
  WriteBytes(a, "<? a ?>");
  WriteBytes(latin1, "<p>caf\xE9</p>\n<? echo 1; ?>");
  WriteBytes(utf16, std::string("\xFF\xFE<\0?\0 \0", 8));
  WriteBytes(b, "x\n<?= $b ?>");
  WriteBytes(locked, "<? locked ?>");
  WriteBytes(scratch / "site/clean.php", "<?php echo 1; ?>");
  WriteBytes(scratch / "site/notes.txt", "<? not a script");
  fs::permissions(U8(locked), fs::perms::none);
  const Finding lockedError{locked, 0, 0, "error: Cannot open file \"" + Absolute(locked) + "\". Permission denied"};
  // A folder that cannot be listed is named too: a check that passes has
  // seen every script.
  const std::string closed = scratch / "site/closed/";
  WriteBytes(closed + "hidden.php", "<? ?>");
  fs::permissions(U8(closed), fs::perms::owner_all);
  const Finding closedError{closed, 0, 0, "error: Cannot list folder \"" + closed + "\". Permission denied"};

  struct Case {
    std::vector<std::string> options;
    std::vector<Finding> findings;
    std::string summary;
  };
  const Case cases[] = {
      {{},
       {{a, 1, 1, "short_open_tag"}, {b, 2, 1, "echo_shortcut"}, {latin1, 0, 0, "error: " + kNotUtf8},
        {utf16, 0, 0, "error: " + kNotUtf8}, lockedError, closedError},
       "2 tags to rewrite in 2 files (3 files checked, 4 could not be)"},
      // Byte by byte, only the UTF-16 script is beyond reach.
      {{"--keep-encoding"},
       {{a, 1, 1, "short_open_tag"}, {b, 2, 1, "echo_shortcut"}, {latin1, 2, 1, "short_open_tag"},
        {utf16, 0, 0, "error: UTF-16 or UTF-32, which no byte by byte rewrite can keep"}, lockedError, closedError},
       "3 tags to rewrite in 3 files (4 files checked, 3 could not be)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> arguments = {"--check", scratch / "site"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const ToolRun text = RunTool(arguments, Unprivileged());
    EXPECT_EQ(Sorted(FromText(text.Out)), Sorted(c.findings));
    EXPECT_EQ(text.Err, Lines({c.summary}));
    EXPECT_EQ(text.Status, 1);

    arguments.push_back("--format=json");
    const ToolRun json = RunTool(arguments, Unprivileged());
    const Parsed parsed = FromPython("json", json.Out);
    EXPECT_EQ(Sorted(parsed.Findings), Sorted(c.findings));
    const size_t tags = std::count_if(c.findings.begin(), c.findings.end(), [](const Finding& f) { return f.Line; });
    const size_t failed = c.findings.size() - tags;
    EXPECT_EQ(parsed.Totals, "S " + std::to_string(tags) + " " + std::to_string(tags) + " " +
                                 std::to_string(tags + 1) + " " + std::to_string(failed));
    EXPECT_EQ(json.Status, 1);
  }
}

std::string SourceFile(const std::string& relative) { return ReadBytes(std::string(LARKSPAN_SOURCE_DIR "/") + relative); }

// The folder of the built program, to put first on the PATH of what calls
// "larkspan".
std::string ToolFolder() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

// The hook exactly as the README shows it: the shell block that starts
// with "#!/bin/sh" and names pre-commit.
std::string ReadmeHook() {
  const std::string readme = SourceFile("README.md");
  const size_t start = readme.find("```sh\n#!/bin/sh\n# pre-commit");
  if (start == std::string::npos) return "";
  const size_t from = readme.find('\n', start) + 1;
  return readme.substr(from, readme.find("```\n", from) - from);
}

TEST(Report, ReadmePreCommitHookChecksTheStagedText) {
  if (!Have("git --version")) GTEST_SKIP() << "no git here";
  const std::string hook = ReadmeHook();
  ASSERT_FALSE(hook.empty()) << "no pre-commit hook in README.md";
  ScratchDir scratch;
  const std::string repo = scratch / "repo";
  fs::create_directories(U8(repo));
  // The machine's own git settings (another hooks folder, signing) stay out.
  const std::string in = "cd " + Quoted(repo) + " && export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null PATH=" +
                         Quoted(ToolFolder()) + ":\"$PATH\" && ";
  ASSERT_EQ(Shell(in + "git init -q && git config user.name Tester && git config user.email tester@example.org").Status,
            0);
  WriteBytes(repo + "/.git/hooks/pre-commit", hook);
  fs::permissions(U8(repo + "/.git/hooks/pre-commit"), fs::perms::owner_all | fs::perms::group_read |
                                                           fs::perms::group_exec | fs::perms::others_read |
                                                           fs::perms::others_exec);
  auto commit = [&](const std::vector<std::string>& stage) {
    std::string command = in + "git add --";
    for (const std::string& path : stage) command += ' ' + Quoted(path);
    return Shell(command + " && git commit -q -m change");
  };
  auto commits = [&] { return Shell(in + "git rev-list --count HEAD").Out; };

  const std::string page = "pages/page one.php";
  WriteBytes(repo + "/lib/old name.php", "<?php echo 1; ?>\n");
  WriteBytes(repo + "/notes.txt", "<? not a script\n");
  ShellRun run = commit({"lib/old name.php", "notes.txt"});
  ASSERT_EQ(run.Status, 0) << run.Out;

  // Staged with a short tag, fixed only in the working copy: refused.
  WriteBytes(repo + "/" + page, "<p><? echo 1; ?></p>\n");
  ASSERT_EQ(Shell(in + "git add -- " + Quoted(page)).Status, 0);
  WriteBytes(repo + "/" + page, "<p><?php echo 1; ?></p>\n");
  run = Shell(in + "git commit -q -m change");
  EXPECT_NE(run.Status, 0);
  EXPECT_NE(run.Out.find(page + ":1:4: short open tag \"<?\""), std::string::npos) << run.Out;
  EXPECT_EQ(commits(), "1\n");

  // The fixed text staged: accepted.
  run = commit({page});
  EXPECT_EQ(run.Status, 0) << run.Out;
  EXPECT_EQ(commits(), "2\n");

  // Clean when staged, a short tag only in the working copy: accepted.
  WriteBytes(repo + "/" + page, "<p><?php echo 2; ?></p>\n");
  ASSERT_EQ(Shell(in + "git add -- " + Quoted(page)).Status, 0);
  WriteBytes(repo + "/" + page, "<p><?= 2 ?></p>\n");
  run = Shell(in + "git commit -q -m change");
  EXPECT_EQ(run.Status, 0) << run.Out;
  EXPECT_EQ(commits(), "3\n");

  // A script renamed (to an upper-case extension) and given a tag: refused.
  ASSERT_EQ(Shell(in + "git mv 'lib/old name.php' 'lib/new name.PHP'").Status, 0);
  WriteBytes(repo + "/lib/new name.PHP", "<?php echo 1; ?>\n<?= $x ?>\n");
  run = commit({"lib/new name.PHP"});
  EXPECT_NE(run.Status, 0);
  EXPECT_NE(run.Out.find("lib/new name.PHP:2:1: echo shortcut \"<?=\""), std::string::npos) << run.Out;
  EXPECT_EQ(commits(), "3\n");
}

// The hook the pre-commit framework runs: its command with the staged names
// after it, whatever they look like, on the scripts the tool converts.
TEST(Report, PreCommitFrameworkHookChecksTheNamesItIsGiven) {
  if (!HavePython()) GTEST_SKIP() << "no python3 with yaml here";
  ScratchDir scratch;
  WriteBytes(scratch / "reader.py", R"(import re, shlex, sys, yaml
hooks = yaml.safe_load(open(sys.argv[1]))
assert [h['id'] for h in hooks] == ['larkspan'], hooks
h = hooks[0]
assert h['language'] == 'system' and h['pass_filenames'] is True and h['name'] and h['description'], h
print('\0'.join(shlex.split(h['entry'])))
print(' '.join(n for n in sys.argv[2:] if re.search(h['files'], n)))
)");
  const std::string names = "a.php dir/B.PHP old.php3 Old.Php3 x.phps a.php.bak a.php4 php notes.txt";
  const ShellRun run = Shell(kPython + " " + Quoted(scratch / "reader.py") + " " +
                             Quoted(LARKSPAN_SOURCE_DIR "/.pre-commit-hooks.yaml") + " " + names);
  ASSERT_EQ(run.Status, 0) << run.Out;
  const std::vector<std::string> lines = Split(run.Out, '\n');
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "a.php dir/B.PHP old.php3 Old.Php3");
  const std::vector<std::string> entry = Split(lines[0], '\0');
  // Legacy scripts are checked in their own encoding.
  ASSERT_EQ(entry, (std::vector<std::string>{"larkspan", "--check", "--exact", "--keep-encoding", "--"}));

  // Run from the repository's root, as the framework does, on names an
  // option could be taken for.
  WriteBytes(scratch / "repo/-s.php", "<?= 1 ?>");
  WriteBytes(scratch / "repo/page one.php", "<?if (1):?>");
  RunOptions inRepo;
  inRepo.Prefix = {"env", "-C", scratch / "repo"};
  std::vector<std::string> arguments(entry.begin() + 1, entry.end());
  arguments.insert(arguments.end(), {"-s.php", "page one.php"});
  const ToolRun check = RunTool(arguments, inRepo);
  EXPECT_EQ(Sorted(FromText(check.Out)),
            Sorted(std::vector<Finding>{{"-s.php", 1, 1, "echo_shortcut"}, {"page one.php", 1, 1, "short_open_tag"}}));
  EXPECT_EQ(check.Status, 2);
}

}  // namespace
