// Each format of the check, in-process, against a tree held in memory: the
// whole report it writes, byte for byte, for tags of both kinds, a name
// that each format must escape, a script that cannot be read and a folder
// with no script.

#include <gtest/gtest.h>

#include "pipeline/pipeline.h"
#include "sinks/sinks.h"
#include "tests/fake_file_system.h"

namespace {

// Keeps the two streams apart, so that a report can be compared without the messages that belong
// on the error stream. Write adds no line end, while Line and ErrorLine add one, so a format may
// put a line together from several writes.
class StringWriter : public ReportWriter {
 public:
  void Write(std::string_view bytes) override { Out.append(bytes); }
  void Line(std::string_view line) override { Out.append(line).append("\n"); }
  void ErrorLine(std::string_view line) override { Err.append(line).append("\n"); }
  std::string Out;
  std::string Err;
};

// Holds copies, since the writer they come from ends with the call to Check.
struct Report {
  int Status = 0;
  std::string Out;
  std::string Err;
};

// Builds the same tree anew for each call, so no format sees what another one left. The sink is
// made for the format, fed by ProcessPaths and closed by Finish, which gives the status; the texts
// are copied only after that, so what Finish writes is in them.
Report Check(const std::string& format) {
  fake::FakeFileSystem files;
  // Puts the tags at 2:1 and, after two spaces, at 3:3, so that a mistaken line or column shows.
  files.Put("/site/a.php", "x\n<? echo 1; ?>\n  <?= $a ?>\n");
  // Held in memory because Windows does not allow several of these characters in a file name.
  files.Put("/site/q&\"%,:<>.php", "<?\n");
  // The byte 0xFF never occurs in UTF-8, so this file becomes an error and its "<?" is not counted
  // as a tag.
  files.Put("/site/bad.php", "\xff<? \n");
  // Has nothing to rewrite, so it is named in no report but still counts as checked: 3 checked are
  // a.php, the oddly named one and this; the 2 errors are bad.php and /empty.
  files.Put("/site/plain.php", "<?php echo 2; ?>\n");
  files.MakeFolder("/empty");
  const std::vector<GivenPath> paths{{"/site", false}, {"/empty", false}};
  Options options;
  options.Mode = RunMode::Check;
  options.Format = format;
  // Declared before the sink, so it is destroyed after it.
  StringWriter writer;
  const std::unique_ptr<Sink> sink = MakeCheck(options, paths, files, writer);
  ProcessPaths(paths, WalkSettings{}, options, 1, *sink, files);
  Report report;
  report.Status = sink->Finish();
  report.Out = writer.Out;
  report.Err = writer.Err;
  return report;
}

TEST(CheckFormats, WriteTheWholeReportAsEachFormatHasIt) {
  const std::string notUtf8 = "not UTF-8; --keep-encoding reads it byte by byte";
  const std::string empty = "no script found below \"/empty\"; the extensions taken are php,php3: --ext";
  struct Case {
    std::string Format;
    std::string Out;
    std::string Err;
  };
  const Case cases[] = {
      {"text",
       "/site/a.php:2:1: short open tag \"<?\"\n"
       "/site/a.php:3:3: echo shortcut \"<?=\"\n"
       "/site/bad.php: error: " + notUtf8 + "\n"
       "/site/q&\"%,:<>.php:1:1: short open tag \"<?\"\n"
       "/empty: error: " + empty + "\n",
       "3 tags to rewrite in 2 files (3 files checked, 2 could not be)\n"},
      {"json",
       "{\"files\": [\n"
       "  {\"path\": \"/site/a.php\", \"tags\": [{\"line\": 2, \"column\": 1, \"kind\": \"short_open_tag\"}, "
       "{\"line\": 3, \"column\": 3, \"kind\": \"echo_shortcut\"}]},\n"
       "  {\"path\": \"/site/q&\\\"%,:<>.php\", \"tags\": [{\"line\": 1, \"column\": 1, \"kind\": \"short_open_tag\"}]}\n"
       "],\n"
       "\"errors\": [\n"
       "  {\"path\": \"/site/bad.php\", \"message\": \"" + notUtf8 + "\"},\n"
       "  {\"path\": \"/empty\", \"message\": \"" + "no script found below \\\"/empty\\\"; the extensions taken are "
       "php,php3: --ext" + "\"}\n"
       "],\n"
       "\"totals\": {\"tags\": 3, \"files\": 2, \"checked\": 3, \"errors\": 2}}\n",
       ""},
      {"checkstyle",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<checkstyle version=\"4.3\">\n"
       " <file name=\"/site/a.php\">\n"
       "  <error line=\"2\" column=\"1\" severity=\"error\" message=\"short open tag &quot;&lt;?&quot;\" "
       "source=\"Larkspan.ShortOpenTag\"/>\n"
       "  <error line=\"3\" column=\"3\" severity=\"error\" message=\"echo shortcut &quot;&lt;?=&quot;\" "
       "source=\"Larkspan.EchoShortcut\"/>\n"
       " </file>\n"
       " <file name=\"/site/bad.php\">\n"
       "  <error line=\"1\" column=\"1\" severity=\"error\" message=\"" + notUtf8 + "\" source=\"Larkspan.Unreadable\"/>\n"
       " </file>\n"
       " <file name=\"/site/q&amp;&quot;%,:&lt;&gt;.php\">\n"
       "  <error line=\"1\" column=\"1\" severity=\"error\" message=\"short open tag &quot;&lt;?&quot;\" "
       "source=\"Larkspan.ShortOpenTag\"/>\n"
       " </file>\n"
       " <file name=\"/empty\">\n"
       "  <error line=\"1\" column=\"1\" severity=\"error\" message=\"no script found below &quot;/empty&quot;; the "
       "extensions taken are php,php3: --ext\" source=\"Larkspan.Unreadable\"/>\n"
       " </file>\n"
       "</checkstyle>\n",
       ""},
      {"github",
       "::error file=/site/a.php,line=2,col=1::short open tag \"<?\"\n"
       "::error file=/site/a.php,line=3,col=3::echo shortcut \"<?=\"\n"
       "::error file=/site/bad.php::" + notUtf8 + "\n"
       "::error file=/site/q&\"%25%2C%3A<>.php,line=1,col=1::short open tag \"<?\"\n"
       "::error file=/empty::" + empty + "\n",
       ""},
  };
  // Makes a format that is added without a row here fail the test.
  ASSERT_EQ(std::size(cases), ReportFormats().size());
  for (const Case& c : cases) {
    const Report report = Check(c.Format);
    EXPECT_EQ(report.Out, c.Out) << c.Format;
    EXPECT_EQ(report.Err, c.Err) << c.Format;
    EXPECT_EQ(report.Status, 1) << c.Format;  // a file could not be checked
  }
}

}  // namespace
