// The check: every tag a rewrite would change, and every file that cannot
// be checked, listed as text, JSON, checkstyle XML or GitHub workflow
// commands; the check goes on past a file it cannot read.

#include <algorithm>
#include <vector>

#include "commit/backups.h"
#include "sinks/sinks.h"
#include "scan/utf8.h"
#include "platform/platform.h"

namespace {

struct TagPosition {
  size_t Line;    // counted in line feeds, from 1
  size_t Column;  // in bytes, from 1
  EditKind Kind;
};

struct Totals {
  size_t Tags = 0;
  size_t Files = 0;    // with a tag to rewrite
  size_t Checked = 0;  // scripts read and scanned
  size_t Errors = 0;   // scripts that could not be
};

std::string_view What(EditKind kind) {
  return RewritesEcho(kind) ? "echo shortcut \"<?=\"" : "short open tag \"<?\"";
}

std::string_view Source(EditKind kind) {
  return RewritesEcho(kind) ? "Larkspan.EchoShortcut" : "Larkspan.ShortOpenTag";
}

// The length of the well-formed UTF-8 sequence at text[at], or 0.
size_t SequenceAt(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  return at + length <= text.size() && IsWellFormedUtf8Portable(text.substr(at, length)) ? length : 0;
}

// Hands each character of text to put as UTF-8, a byte that is not part of
// a well-formed sequence as U+FFFD: names on Linux are bytes, but JSON and
// XML hold characters.
template <class Put>
void ForEachCharacter(std::string_view text, Put&& put) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = SequenceAt(text, at);
    put(length ? text.substr(at, length) : std::string_view("\xEF\xBF\xBD"));
    at += length ? length : 1;
  }
}

std::string Json(std::string_view text) {
  std::string out = "\"";
  ForEachCharacter(text, [&](std::string_view c) {
    if (c == "\"" || c == "\\") {
      out += '\\';
      out += c;
    } else if (c.size() == 1 && static_cast<unsigned char>(c[0]) < 0x20) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c[0] >> 4];
      out += kHex[c[0] & 15];
    } else {
      out += c;
    }
  });
  return out + "\"";
}

std::string Xml(std::string_view text) {
  std::string out;
  ForEachCharacter(text, [&](std::string_view c) {
    if (c == "&")
      out += "&amp;";
    else if (c == "<")
      out += "&lt;";
    else if (c == ">")
      out += "&gt;";
    else if (c == "\"")
      out += "&quot;";
    else if (c == "'")
      out += "&apos;";
    else if (c == "\t" || c == "\n" || c == "\r")
      out += "&#" + std::to_string(c[0]) + ";";
    else if ((c.size() == 1 && static_cast<unsigned char>(c[0]) < 0x20) || c == "\xEF\xBF\xBE" || c == "\xEF\xBF\xBF")
      out += "\xEF\xBF\xBD";  // no XML 1.0 document can hold it, nor U+FFFE and U+FFFF
    else
      out += c;
  });
  return out;
}

// The escapes of a workflow command: its message, and with property set
// the value of a property too. GitHub reads them as UTF-8.
std::string Github(std::string_view text, bool property) {
  std::string out;
  ForEachCharacter(text, [&](std::string_view c) {
    if (c == "%")
      out += "%25";
    else if (c == "\r")
      out += "%0D";
    else if (c == "\n")
      out += "%0A";
    else if (property && c == ":")
      out += "%3A";
    else if (property && c == ",")
      out += "%2C";
    else
      out += c;
  });
  return out;
}

// A report, written as the check goes: a file's tags are handed over one at
// a time, so that a script dense with tags needs no list of them.
class Format {
 public:
  explicit Format(ReportWriter& out) : out_(out) {}
  virtual ~Format() = default;
  virtual void StartFile(const std::string& path) = 0;
  virtual void Tag(const TagPosition& tag) = 0;
  virtual void EndFile() = 0;
  virtual void Failure(const std::string& path, const std::string& cause) = 0;
  virtual void End(const Totals& totals) = 0;

 protected:
  ReportWriter& out_;
};

// One line per tag, "PATH:LINE:COLUMN: what", and a summary on standard
// error.
class TextFormat : public Format {
 public:
  using Format::Format;
  void StartFile(const std::string& path) override { path_ = path; }
  void Tag(const TagPosition& tag) override {
    out_.Line(path_ + ":" + std::to_string(tag.Line) + ":" + std::to_string(tag.Column) + ": " +
                        std::string(What(tag.Kind)));
  }
  void EndFile() override {}
  void Failure(const std::string& path, const std::string& cause) override {
    out_.Line(path + ": error: " + cause);
  }
  void End(const Totals& totals) override {
    auto count = [](size_t n, std::string_view one, std::string_view many) {
      return std::to_string(n) + " " + std::string(n == 1 ? one : many);
    };
    std::string summary = count(totals.Tags, "tag", "tags") + " to rewrite in " +
                          count(totals.Files, "file", "files") + " (" +
                          count(totals.Checked, "file", "files") + " checked";
    if (totals.Errors > 0) summary += ", " + std::to_string(totals.Errors) + " could not be";
    out_.ErrorLine(summary + ")");
  }

 private:
  std::string path_;
};

// One document: the files with their tags, the errors, the totals.
class JsonFormat : public Format {
 public:
  using Format::Format;
  void StartFile(const std::string& path) override {
    std::string out = files_ ? ",\n" : "{\"files\": [\n";
    out.append("  {\"path\": ").append(Json(path)).append(", \"tags\": [");
    out_.Write(out);
    files_ = true;
    tags_ = false;
  }
  void Tag(const TagPosition& tag) override {
    out_.Write(std::string(tags_ ? ", " : "") + "{\"line\": " + std::to_string(tag.Line) +
                         ", \"column\": " + std::to_string(tag.Column) + ", \"kind\": \"" +
                         (RewritesEcho(tag.Kind) ? "echo_shortcut" : "short_open_tag") + "\"}");
    tags_ = true;
  }
  void EndFile() override { out_.Write("]}"); }
  void Failure(const std::string& path, const std::string& cause) override {
    errors_ += errors_.empty() ? "\n" : ",\n";
    errors_ += "  {\"path\": " + Json(path) + ", \"message\": " + Json(cause) + "}";
  }
  void End(const Totals& totals) override {
    std::string out = files_ ? "\n" : "{\"files\": [";
    out += "],\n\"errors\": [" + errors_ + (errors_.empty() ? "" : "\n") + "],\n";
    out += "\"totals\": {\"tags\": " + std::to_string(totals.Tags) + ", \"files\": " + std::to_string(totals.Files) +
           ", \"checked\": " + std::to_string(totals.Checked) + ", \"errors\": " + std::to_string(totals.Errors) +
           "}}\n";
    out_.Write(out);
  }

 private:
  bool files_ = false;  // a file was written
  bool tags_ = false;   // a tag of the file was
  std::string errors_;
};

// The XML that PHP_CodeSniffer and PHP-CS-Fixer write: a <file> for each
// file with something to say, an <error> for each tag.
class CheckstyleFormat : public Format {
 public:
  explicit CheckstyleFormat(ReportWriter& out) : Format(out) {
    out_.Write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<checkstyle version=\"4.3\">\n"); }
  void StartFile(const std::string& path) override { out_.Write(" <file name=\"" + Xml(path) + "\">\n"); }
  void Tag(const TagPosition& tag) override {
    out_.Write("  <error line=\"" + std::to_string(tag.Line) + "\" column=\"" + std::to_string(tag.Column) +
                         "\" severity=\"error\" message=\"" + Xml(What(tag.Kind)) + "\" source=\"" +
                         std::string(Source(tag.Kind)) + "\"/>\n");
  }
  void EndFile() override { out_.Write(" </file>\n"); }
  void Failure(const std::string& path, const std::string& cause) override {
    out_.Write(" <file name=\"" + Xml(path) + "\">\n  <error line=\"1\" column=\"1\" severity=\"error\" message=\"" +
                         Xml(cause) + "\" source=\"Larkspan.Unreadable\"/>\n </file>\n");
  }
  void End(const Totals&) override { out_.Write("</checkstyle>\n"); }
};

// GitHub Actions' workflow commands: an annotation for each tag.
class GithubFormat : public Format {
 public:
  using Format::Format;
  void StartFile(const std::string& path) override { path_ = Github(path, true); }
  void Tag(const TagPosition& tag) override {
    out_.Write("::error file=" + path_ + ",line=" + std::to_string(tag.Line) +
                         ",col=" + std::to_string(tag.Column) + "::" + Github(What(tag.Kind), false) + "\n");
  }
  void EndFile() override {}
  void Failure(const std::string& path, const std::string& cause) override {
    out_.Write("::error file=" + Github(path, true) + "::" + Github(cause, false) + "\n");
  }
  void End(const Totals&) override {}

 private:
  std::string path_;
};

template <class Made>
std::unique_ptr<Format> Make(ReportWriter& out) {
  return std::make_unique<Made>(out);
}

// The formats by name, in the order the help lists them: a new format is
// a class above and a line here.
struct NamedFormat {
  std::string_view Name;
  std::unique_ptr<Format> (*Made)(ReportWriter&);
  std::string_view About;  // for the option's description
};
constexpr NamedFormat kFormats[] = {
    {"text", Make<TextFormat>, "the default: `PATH:LINE:COLUMN: what`, and a summary on standard error"},
    {"json", Make<JsonFormat>, "one document: `files` with their `tags`, `errors`, `totals`"},
    {"checkstyle", Make<CheckstyleFormat>, "the XML of PHP_CodeSniffer, read by Jenkins and reviewdog"},
    {"github", Make<GithubFormat>, "workflow commands that annotate the lines of a pull request"},
};

std::unique_ptr<Format> MakeFormat(std::string_view name, ReportWriter& out) {
  for (const NamedFormat& format : kFormats)
    if (format.Name == name) return format.Made(out);
  return std::make_unique<TextFormat>(out);
}

// The paths a check was given, and whether it found a script from each: a
// check that found none below a folder given checked nothing there (a wrong
// path, or a missing --ext), which must not pass.
class Coverage {
 public:
  explicit Coverage(const std::vector<GivenPath>& paths) {
    for (const GivenPath& given : paths)
      if (given.Path != "-") found_.emplace_back(Key(given.Path), false);
  }

  // A script (or a failure, named already) found from a path given.
  void Saw(const FileWork& work) {
    if (work.Kind == WorkKind::Skipped || work.Entry.From == Origin::StandardInput) return;
    any_ = true;
    const std::string key = Key(work.Entry.Root.empty() ? work.Entry.Path : work.Entry.Root);
    for (auto& [path, found] : found_) found = found || path == key;
  }

  // The paths given below which no script was found: every folder, and
  // when the check found no script at all, every file too.
  std::vector<std::string> Empty(const std::vector<GivenPath>& paths, platform::FileSystem& files) const {
    std::vector<std::string> empty;
    for (const GivenPath& given : paths) {
      if (given.Path == "-") continue;
      const std::string key = Key(given.Path);
      const bool found = std::any_of(found_.begin(), found_.end(), [&](const auto& f) { return f.first == key && f.second; });
      if (!found && (!any_ || files.IsDirectory(given.Path))) empty.push_back(given.Path);
    }
    return empty;
  }

 private:
  // A folder as given and as the walk names its files' root: without the
  // separator at the end.
  static std::string Key(std::string path) {
    while (path.size() > 1 && path.back() == platform::kSeparator) path.pop_back();
    return path;
  }

  std::vector<std::pair<std::string, bool>> found_;
  bool any_ = false;
};

// "php,php3", as --ext takes them.
std::string ExtensionList(const Options& options) {
  std::string list;
  for (const std::string& extension : options.Extensions) {
    if (!list.empty()) list += ',';
    list.append(extension, 1);
  }
  return list;
}

class Check : public Sink {
 public:
  Check(const Options& options, const std::vector<GivenPath>& paths, platform::FileSystem& files, ReportWriter& out)
      : options_(options), files_(files), format_(MakeFormat(options.Format, out)), paths_(paths), coverage_(paths) {
    platform::GatherOutput();
  }

  const ReadPlan& Plan() const override { return ListingPlan(); }

  bool Take(FileWork& work) override {
    coverage_.Saw(work);
    if (JournalOf(work).State == StoppedRewrite::Kind::Torn) {
      format_->Failure(ShownPath(work, options_), StoppedCause(work));
      ++totals_.Errors;
      return false;
    }
    switch (work.Kind) {
      case WorkKind::Skipped:
        return false;
      case WorkKind::Failed:
        format_->Failure(ShownPath(work, options_), FailureCause(work, options_));
        ++totals_.Errors;
        return false;
      case WorkKind::Scanned:
        break;
    }
    if (seen_.MetBefore(work)) return false;
    ++totals_.Checked;
    if (work.Edits.Tags() == 0) return false;
    format_->StartFile(ShownPath(work, options_));
    // Where each tag stands: lines counted in line feeds, columns in bytes.
    const std::string_view text = work.Text();
    size_t line = 1;
    size_t lineStart = 0;
    size_t counted = 0;
    ForEachEdit(text, work.Edits, options_, [&](const Edit& edit) {
      if (!RewritesTag(edit.Kind)) return;
      for (; counted < edit.At; ++counted) {
        if (text[counted] == '\n') {
          ++line;
          lineStart = counted + 1;
        }
      }
      format_->Tag(TagPosition{line, edit.At - lineStart + 1, edit.Kind});
    });
    format_->EndFile();
    totals_.Tags += static_cast<size_t>(work.Edits.Tags());
    ++totals_.Files;
    ++ModifiedCount_;
    return false;
  }

  int32_t ModifiedCount() const override { return ModifiedCount_; }

  int Finish() override {
    for (const std::string& path : coverage_.Empty(paths_, files_)) {
      const std::string what = files_.IsDirectory(path) ? "no script found below \"" + path + "\""
                                                           : "\"" + path + "\" is no script by its extension";
      format_->Failure(path, what + "; the extensions taken are " + ExtensionList(options_) + ": --ext");
      ++totals_.Errors;
    }
    format_->End(totals_);
    if (totals_.Errors > 0) return 1;
    return totals_.Files > 0 ? 2 : 0;
  }

 private:
  const Options& options_;
  platform::FileSystem& files_;
  int32_t ModifiedCount_ = 0;  // scripts with a tag to rewrite
  std::unique_ptr<Format> format_;
  const std::vector<GivenPath>& paths_;
  Coverage coverage_;
  Totals totals_;
  SeenFiles seen_;
};

}  // namespace

std::vector<std::string_view> ReportFormats() {
  std::vector<std::string_view> names;
  for (const NamedFormat& format : kFormats) names.push_back(format.Name);
  return names;
}

std::string_view ReportFormatAbout(std::string_view name) {
  for (const NamedFormat& format : kFormats)
    if (format.Name == name) return format.About;
  return {};
}

std::unique_ptr<Sink> MakeCheck(const Options& options, const std::vector<GivenPath>& paths, platform::FileSystem& files,
                                ReportWriter& out) {
  return std::make_unique<Check>(options, paths, files, out);
}
