// Writes what the documents say of the options from their definitions
// (app/option_table.cpp): the manual page's OPTIONS section, the bash
// completion and README's table of options. The test "option_lists" runs
// it with "check" against the files in the tree.
//
//   option_docs check SOURCE_DIR   # status 1, and what differs, when a file is not as made
//   option_docs write SOURCE_DIR   # makes them so

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "app/option_table.h"

namespace {

// The text of an option's description for a reader of mark: README's
// markdown, or the manual page's roff. What only README says ([[...]]) is
// left out of the page, links keep their text there, and `code` is bold.
std::string Rendered(std::string_view text, bool roff) {
  std::string out;
  bool code = false;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (text.substr(at, 2) == "[[" || text.substr(at, 2) == "]]") {
      if (roff && text.substr(at, 2) == "[[") at = text.find("]]", at) + 1;
      else ++at;
      continue;
    }
    if (!roff) {
      out += c == '|' ? std::string("\\|") : std::string(1, c);
      continue;
    }
    if (c == '`') {
      out += code ? "\\fR" : "\\fB";
      code = !code;
    } else if (!code && c == '[' && text.find("](", at) != std::string_view::npos) {
      // A link: its text alone.
      const size_t middle = text.find("](", at);
      out += Rendered(text.substr(at + 1, middle - at - 1), true);
      at = text.find(')', middle);
    } else if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && code) {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Upper(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

std::string RoffName(std::string_view name) {
  std::string out;
  for (char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The entries of the manual page's OPTIONS section.
std::string ManualOptions() {
  std::string out;
  for (const OptionSpec& option : OptionTable()) {
    out += ".TP\n";
    if (option.Value.empty())
      out += ".B " + RoffName(option.Name) + "\n";
    else
      out += ".BI " + RoffName(option.Name) + "= " + Lower(option.Value) + "\n";
    std::string about = Upper(Rendered(About(option), true));
    if (!about.ends_with('.')) about += '.';
    out += about + "\n";
  }
  return out;
}

// README's table of options.
std::string ReadmeTable() {
  std::string out = "| Option | What it does |\n|---|---|\n";
  for (const OptionSpec& option : OptionTable()) {
    std::string name(option.Name);
    if (!option.Value.empty()) name.append("=").append(option.Value);
    out += "| `" + name + "` | " + Rendered(About(option), false) + " |\n";
  }
  // A blank line ends the table before the line that frames it.
  return out + "\n";
}

// The names of the options of a kind of completion, as a case pattern:
// "--files-from=* | --stdin-name=*".
std::string Pattern(Completion kind) {
  std::string out;
  for (const OptionSpec& option : OptionTable())
    if (!option.Value.empty() && option.Completes == kind)
      out += (out.empty() ? "" : " | ") + std::string(option.Name) + "=*";
  return out;
}

// The bash completion, whole.
std::string BashCompletion() {
  std::string options;
  for (const OptionSpec& option : OptionTable())
    options += (options.empty() ? "" : "\\n") + std::string(option.Name) + (option.Value.empty() ? "" : "=");
  std::string out =
      "# bash completion for larkspan: its options, their values, and files and\n"
      "# directories. Made by option_docs from the options' definitions in\n"
      "# app/option_table.cpp; a test holds it to them.\n"
      "\n"
      "_larkspan() {\n"
      "  # The word as typed: bash splits \"--format=json\" at \"=\" unless\n"
      "  # COMP_WORDBREAKS lacks it, and then completes only what follows it.\n"
      "  local line=${COMP_LINE:0:COMP_POINT}\n"
      "  local current=${line##*[[:space:]]}\n"
      "  local prefix=\n"
      "  [[ $COMP_WORDBREAKS != *=* ]] && prefix=${current%%=*}=\n"
      "  local IFS=$'\\n'\n"
      "  local options=$'" + options + "'\n"
      "  case $current in\n";
  for (const OptionSpec& option : OptionTable()) {
    if (option.Completes != Completion::Words) continue;
    std::string words;
    for (std::string_view word : option.Words()) words += (words.empty() ? "" : "\\n") + std::string(word);
    out += "    " + std::string(option.Name) + "=*)\n"
           "      COMPREPLY=($(compgen -P \"$prefix\" -W $'" + words + "' -- \"${current#*=}\"))\n"
           "      ;;\n";
  }
  if (const std::string files = Pattern(Completion::File); !files.empty())
    out += "    " + files + ")\n"
           "      compopt -o filenames 2>/dev/null\n"
           "      COMPREPLY=($(compgen -P \"$prefix\" -f -- \"${current#*=}\"))\n"
           "      ;;\n";
  if (const std::string folders = Pattern(Completion::Folder); !folders.empty())
    out += "    " + folders + ")\n"
           "      compopt -o filenames 2>/dev/null\n"
           "      COMPREPLY=($(compgen -P \"$prefix\" -d -- \"${current#*=}\"))\n"
           "      ;;\n";
  if (const std::string none = Pattern(Completion::None); !none.empty())
    out += "    " + none + ")\n"
           "      # Nothing to offer: the value is the user's.\n"
           "      COMPREPLY=()\n"
           "      ;;\n";
  out +=
      "    -*)\n"
      "      COMPREPLY=($(compgen -W \"$options\" -- \"$current\"))\n"
      "      [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null\n"
      "      ;;\n"
      "    *)\n"
      "      compopt -o filenames 2>/dev/null\n"
      "      COMPREPLY=($(compgen -f -- \"$current\"))\n"
      "      ;;\n"
      "  esac\n"
      "}\n"
      "\n"
      "complete -F _larkspan larkspan\n";
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file of the tree, and the part of it that is made here: between the
// line begin and the line end, or the whole file when begin is empty.
struct Made {
  std::string Path;
  std::string Begin;
  std::string End;
  std::string Text;
};

// The file as it should be; empty when its marks are missing.
std::string Expected(const std::string& now, const Made& made) {
  if (made.Begin.empty()) return made.Text;
  const size_t begin = now.find(made.Begin + "\n");
  const size_t end = now.find(made.End + "\n", begin);
  if (begin == std::string::npos || end == std::string::npos) return {};
  const size_t from = begin + made.Begin.size() + 1;
  return now.substr(0, from) + made.Text + now.substr(end);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string_view(argv[1]) != "check" && std::string_view(argv[1]) != "write")) {
    std::cerr << "usage: option_docs check|write SOURCE_DIR\n";
    return 2;
  }
  const bool write = std::string_view(argv[1]) == "write";
  const std::string source = argv[2];
  const Made files[] = {
      {source + "/packaging/larkspan.1.in", ".\\\" The options, made by option_docs from app/option_table.cpp:",
       ".\\\" End of the options.", ManualOptions()},
      {source + "/packaging/larkspan.bash", "", "", BashCompletion()},
      {source + "/README.md", "<!-- The options, made by option_docs from app/option_table.cpp: -->",
       "<!-- End of the options. -->", ReadmeTable()},
  };
  int status = 0;
  for (const Made& made : files) {
    const std::string now = ReadFile(made.Path);
    const std::string expected = Expected(now, made);
    if (expected.empty()) {
      std::cout << "FAIL " << made.Path << ": the lines that frame the options are missing\n";
      status = 1;
    } else if (expected != now && write) {
      std::ofstream(made.Path, std::ios::binary) << expected;
      std::cout << "wrote " << made.Path << "\n";
    } else if (expected != now) {
      std::cout << "FAIL " << made.Path << " is not as the options' definitions make it; "
                << "run option_docs write SOURCE_DIR (from the build folder) and look at the change\n";
      status = 1;
    }
  }
  if (status == 0 && !write)
    std::cout << "ok   " << OptionTable().size() << " options in the manual page, the completion and README\n";
  return status;
}
