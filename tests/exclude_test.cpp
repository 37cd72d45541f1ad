#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "platform/platform.h"
#include "tests/helpers.h"
#include "walk/exclude.h"

namespace {

struct Case {
  const char* pattern;
  const char* path;  // components separated by '/'
  bool isDirectory;
  bool excluded;
};

constexpr bool kDir = true, kFile = false;

const Case kCases[] = {
    // Without a slash: the entry's own name, at any depth.
    {"vendor", "vendor", kDir, true},
    {"vendor", "lib/vendor", kDir, true},
    {"vendor", "lib/vendor", kFile, true},
    {"vendor", "vendors", kDir, false},
    {"vendor", "vendor.php", kFile, false},
    {"vendor", "lib/vendor/x.php", kFile, false},  // what lies below is the walk's to skip
    {"Vendor", "vendor", kDir, false},
    {"*.php", "a.php", kFile, true},
    {"*.php", "lib/x/a.php", kFile, true},
    {"*.php", ".php", kFile, true},
    {"*.php", "a.php3", kFile, false},
    {"*.php", "a.php/b", kFile, false},
    {"*.min.php", "js/app.min.php", kFile, true},
    {"*.min.php", "js/app.php", kFile, false},
    {"cache*", "lib/cache_old", kDir, true},
    {"cache*", "mycache", kDir, false},
    {"a?c", "abc", kFile, true},
    {"a?c", "ac", kFile, false},
    {"a?c", "abbc", kFile, false},
    {"a?c", "a\xC3\xA9"
            "c",
     kFile, false},  // "?" is one byte, and "é" two
    {"a??c", "a\xC3\xA9"
             "c",
     kFile, true},
    {"\xC3\xA9*", "x/\xC3\xA9t\xC3\xA9.php", kFile, true},
    {"a*b*c", "aXbYbZc", kFile, true},
    {"a*b*c", "aXcYb", kFile, false},
    {"*", "a/b/.hidden", kFile, true},
    {".*", "a/.htaccess", kFile, true},
    {".*", "x", kFile, false},
    {"**", "a/b", kFile, true},
    {"a**b", "x/a_b", kFile, true},  // a "**" inside a name is a "*"
    {"a**b", "a/b", kFile, false},
    {"#notes", "#notes", kFile, true},  // no comments on a command line
    {"a b", "x/a b", kFile, true},
    {"x ", "x ", kFile, true},  // nor are trailing spaces dropped
    {"x ", "x", kFile, false},

    // With a slash: the path from the top.
    {"/vendor", "vendor", kDir, true},
    {"/vendor", "lib/vendor", kDir, false},
    {"lib/vendor", "lib/vendor", kDir, true},
    {"lib/vendor", "src/lib/vendor", kDir, false},
    {"lib/vendor", "lib/vendor/x", kFile, false},
    {"lib/vendor", "lib", kDir, false},
    {"lib/*.php", "lib/a.php", kFile, true},
    {"lib/*.php", "lib/sub/a.php", kFile, false},
    {"lib/*.php", "a.php", kFile, false},
    {"lib/*/x.php", "lib/a/x.php", kFile, true},
    {"lib/*/x.php", "lib/x.php", kFile, false},
    {"lib/*/x.php", "lib/a/b/x.php", kFile, false},
    {"*/cache", "a/cache", kDir, true},
    {"*/cache", "cache", kDir, false},
    {"*/cache", "a/b/cache", kDir, false},
    {"lib/v*r", "lib/v/r", kFile, false},
    {"/!x", "!x", kFile, true},  // only a leading "!" is refused

    // "**" between slashes.
    {"**/cache", "cache", kDir, true},
    {"**/cache", "a/b/cache", kDir, true},
    {"**/cache", "a/cachex", kDir, false},
    {"**/lib/vendor", "x/y/lib/vendor", kDir, true},
    {"**/lib/vendor", "lib/x/vendor", kDir, false},
    {"lib/**", "lib", kDir, false},  // everything inside, not the folder
    {"lib/**", "lib/a", kFile, true},
    {"lib/**", "lib/a/b.php", kFile, true},
    {"lib/**/x.php", "lib/x.php", kFile, true},
    {"lib/**/x.php", "lib/a/b/x.php", kFile, true},
    {"lib/**/x.php", "lib/a/y.php", kFile, false},
    {"lib/**/x.php", "src/lib/x.php", kFile, false},
    {"a/**/b/**/c", "a/b/c", kFile, true},
    {"a/**/b/**/c", "a/x/b/y/z/c", kFile, true},
    {"a/**/b/**/c", "a/b/b/c/c", kFile, true},
    {"a/**/b/**/c", "a/c", kFile, false},
    {"a/**/b/**/c", "a/b/c/x", kFile, false},
    {"a/**/**/b", "a/b", kFile, true},
    {"***/x", "a/b/x", kFile, true},  // any run of stars
    {"/**", "a/b", kFile, true},
    {"lib/a**/x", "lib/abc/x", kFile, true},  // a "*": git's prefix shortcut takes it as "**/" here
    {"lib/a**/x", "lib/a/b/x", kFile, false},

    // A trailing slash: folders only.
    {"build/", "build", kDir, true},
    {"build/", "build", kFile, false},
    {"build/", "a/build", kDir, true},
    {"a/b/", "a/b", kDir, true},
    {"a/b/", "a/b", kFile, false},
    {"/lib/", "lib", kDir, true},
    {"**/", "a/b", kDir, true},
    {"**/", "a/b", kFile, false},
    {"lib/**/", "lib/a", kDir, true},
    {"lib/**/", "lib/a", kFile, false},

    // Classes.
    {"[abc].php", "b.php", kFile, true},
    {"[abc].php", "d.php", kFile, false},
    {"x[a-c]", "xb", kFile, true},
    {"x[a-c]", "xd", kFile, false},
    {"x[!a-c]", "xd", kFile, true},
    {"x[!a-c]", "xb", kFile, false},
    {"x[!a-c]", "x", kFile, false},
    {"x[^a]", "xb", kFile, true},
    {"x[]]", "x]", kFile, true},
    {"x[]a]", "xa", kFile, true},
    {"x[!]]", "xa", kFile, true},
    {"x[!]]", "x]", kFile, false},
    {"x[a-]", "x-", kFile, true},
    {"x[-a]", "x-", kFile, true},
    {"x[a-c-e]", "x-", kFile, true},  // a range ends there: the next "-" is itself
    {"x[a-c-e]", "xd", kFile, false},
    {"x[\\]]", "x]", kFile, true},
    {"x[[]", "x[", kFile, true},
    {"x[[:]", "x:", kFile, true},  // "[:" without ":]" is two members
    {"x[[:digit:]]", "x7", kFile, true},
    {"x[[:digit:]]", "xa", kFile, false},
    {"x[[:upper:][:digit:]_]", "x_", kFile, true},
    {"x[[:space:]]", "x\v", kFile, false},  // as git counts spaces
    {"x[[:alpha:]]", "x\xC3\xA9", kFile, false},
    {"x[!a]", "x\xC3", kFile, true},
    {"x[z-a]", "xz", kFile, true},  // a reversed range holds its first end only, as in git
    {"x[z-a]", "xm", kFile, false},
    {"d/a[!x]b", "d/a/b", kFile, false},

    // Escapes.
    {"\\*.php", "*.php", kFile, true},
    {"\\*.php", "a.php", kFile, false},
    {"a\\?", "a?", kFile, true},
    {"a\\?", "ab", kFile, false},
    {"\\[x]", "[x]", kFile, true},
    {"\\[x]", "x", kFile, false},
    {"\\!x", "!x", kFile, true},
    {"\\#x", "#x", kFile, true},
    {"\\a", "a", kFile, true},
    {"a\\\\b", "a\\b", kFile, true},  // a backslash in a name, where '/' separates
};

std::string Describe(const Case& c, char separator) {
  return std::string("pattern \"") + c.pattern + "\", path \"" + c.path + "\"" + (c.isDirectory ? " (folder)" : "") +
         ", separator '" + separator + "'";
}

TEST(ExcludeList, MatchesLikeGitIgnore) {
  for (const Case& c : kCases) {
    ExcludeList list;
    ASSERT_TRUE(list.Add(c.pattern)) << c.pattern;
    EXPECT_EQ(list.Excludes(c.path, c.isDirectory, '/'), c.excluded) << Describe(c, '/');
  }
}

// The same table where the walk separates with '\': a "/" of the pattern
// matches it, and nothing else does.
TEST(ExcludeList, MatchesTheSameWithABackslashSeparator) {
  for (const Case& c : kCases) {
    std::string path = c.path;
    if (path.find('\\') != std::string::npos) continue;
    std::replace(path.begin(), path.end(), '/', '\\');
    ExcludeList list;
    ASSERT_TRUE(list.Add(c.pattern)) << c.pattern;
    EXPECT_EQ(list.Excludes(path, c.isDirectory, '\\'), c.excluded) << Describe(c, '\\');
  }

  ExcludeList list;
  ASSERT_TRUE(list.Add("a\\\\b"));
  EXPECT_FALSE(list.Excludes("a\\b", false, '\\')) << "an escaped backslash is a name's byte, never the separator";
  ASSERT_TRUE(list.Add("lib/*"));
  EXPECT_FALSE(list.Excludes("lib\\a\\b", false, '\\'));
  EXPECT_TRUE(list.Excludes("lib\\a", false, '\\'));
  // Where '/' separates, a backslash is part of the name.
  EXPECT_FALSE(list.Excludes("lib\\a", false, '/'));
}

TEST(ExcludeList, RefusesMalformedPatterns) {
  for (const char* pattern : {
           "",
           "!x", "!",                            // no negation
           "/", "//", "a//b", "//a", "a//",      // nothing between slashes
           "x\\",                                // a lone trailing backslash
           "[abc", "x[", "x[]", "x[!]", "x[\\]", "x[[:alpha:]",  // a class never closed
           "x[[:alphabet:]]", "x[[::]]",         // an unknown class
           "a\\/b", "[a/b]", "[\\/]", "[!/]",    // a "/" no name can hold
           ".", "..", "./a", "a/../b", "a/.", "\\.",  // folders the walk never meets
       }) {
    ExcludeList list;
    EXPECT_FALSE(list.Add(pattern)) << "\"" << pattern << "\"";
    EXPECT_TRUE(list.Empty()) << pattern;
  }
}

TEST(ExcludeList, ExcludesWhenAnyPatternMatches) {
  ExcludeList list;
  EXPECT_TRUE(list.Empty());
  EXPECT_FALSE(list.Excludes("a.php", false, '/'));
  for (const char* pattern : {"*.min.php", "/vendor", "cache/"}) ASSERT_TRUE(list.Add(pattern));
  EXPECT_FALSE(list.Add("[oops"));
  EXPECT_FALSE(list.Empty());

  EXPECT_TRUE(list.Excludes("js/app.min.php", false, '/'));
  EXPECT_TRUE(list.Excludes("vendor", true, '/'));
  EXPECT_TRUE(list.Excludes("a/cache", true, '/'));
  EXPECT_FALSE(list.Excludes("a/cache", false, '/'));
  EXPECT_FALSE(list.Excludes("a/vendor", true, '/'));
  // A folder's path may keep its separator at the end.
  EXPECT_TRUE(list.Excludes("vendor/", true, '/'));
  EXPECT_TRUE(list.Excludes("a\\cache\\", true, '\\'));
  EXPECT_FALSE(list.Excludes("[oops", false, '/'));
  // The folder given itself is never left out.
  ASSERT_TRUE(list.Add("/**"));
  EXPECT_FALSE(list.Excludes("", true, '/'));
}

// Against git itself, where it is installed: for each pattern, the entries of
// a tree that a walk leaves out (an excluded folder takes everything below it
// along) are those "git check-ignore" reports.
TEST(ExcludeList, AgreesWithGitCheckIgnore) {
  if (platform::kSeparator != '/' || std::system("git --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no git here";
  ScratchDir scratch;
  const std::vector<std::string> files = {
      "index.php", "a.min.php", "lib/a.php", "lib/vendor/x.php", "lib/vendor/sub/y.php", "vendor/z.php",
      "src/lib/vendor/w.php", "src/cache", "cache/c.php", "a/b/c/d.php", "a/x/b/c/e.php", "a/b/b/c/c",
      "build/out.php", "docs/notes#1.php", "weird/[x].php", "weird/a*b.php", "weird/!bang.php",
      "weird/#hash", "weird/back\\slash.php", "weird/x]", "weird/a b", "\xC3\xA9/\xC3\xBC.php", ".git-like/x"};
  std::set<std::pair<std::string, bool>> entries;  // path, is a folder
  for (const std::string& file : files) {
    WriteBytes(scratch / file, "");
    entries.insert({file, false});
    for (size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1))
      entries.insert({file.substr(0, slash), true});
  }
  std::string input;
  for (const auto& [path, isDirectory] : entries) input += path + '\0';
  WriteBytes(scratch / "paths", input);
  const std::string quoted = "'" + scratch.Path() + "'";
  ASSERT_EQ(std::system(("git init -q " + quoted).c_str()), 0);

  std::vector<std::string> patterns = {"weird", "lib/vendor/", "vendor", "**/vendor/*.php", "c", "/c*/",
                                       "a/**/c", "b/**", "[!a-z]*", "*[[:punct:]]*", "\\#*", "\\!*",
                                       "*\\\\*", "\xC3\xA9", "src/*", "?", "*/*/*", "a/b/**/"};
  for (const Case& c : kCases)
    // Left to the table: git drops trailing spaces from its files.
    if (c.pattern[std::string_view(c.pattern).size() - 1] != ' ') patterns.push_back(c.pattern);
  std::sort(patterns.begin(), patterns.end());
  patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());

  for (const std::string& pattern : patterns) {
    if (pattern == "lib/a**/x") continue;  // git's prefix shortcut, noted in the table
    ExcludeList list;
    ASSERT_TRUE(list.Add(pattern)) << pattern;
    std::set<std::string> ours;
    for (const auto& [path, isDirectory] : entries) {
      bool out = list.Excludes(path, isDirectory, '/');
      for (size_t slash = path.find('/'); !out && slash != std::string::npos; slash = path.find('/', slash + 1))
        out = list.Excludes(std::string_view(path).substr(0, slash), true, '/');
      if (out) ours.insert(path);
    }

    WriteBytes(scratch / ".gitignore", (pattern[0] == '#' ? "\\" : "") + pattern + "\n");
    const std::string command = "cd " + quoted +
                                " && git -c core.excludesFile=/dev/null check-ignore --no-index --stdin -z"
                                " < paths > ignored; test $? -le 1";
    ASSERT_EQ(std::system(command.c_str()), 0) << pattern;
    std::set<std::string> gits;
    const std::string ignored = ReadBytes(scratch / "ignored");
    for (size_t at = 0, end; (end = ignored.find('\0', at)) != std::string::npos; at = end + 1)
      gits.insert(ignored.substr(at, end - at));
    EXPECT_EQ(ours, gits) << "pattern \"" << pattern << "\"";
  }
}

}  // namespace
