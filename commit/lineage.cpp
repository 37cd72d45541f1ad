#include "commit/lineage.h"

#include <map>

#include "scan/scan.h"

namespace {

// Every way the options can convert, the given ones first: with --exact
// also as earlier versions wrote the echo shortcut.
std::vector<ScanOptions> EveryRule(const ScanOptions& first) {
  std::vector<ScanOptions> rules{first};
  for (TagRules tags : {TagRules::Textual, TagRules::Php})
    for (bool echo : {true, false})
      for (EchoForm form : {EchoForm::Written, EchoForm::Spaced})
        for (TextEncoding encoding : {TextEncoding::Utf8WithMark, TextEncoding::AsItIs}) {
          ScanOptions options = first;
          options.Rules = tags;
          options.ConvertEcho = echo;
          options.Echo = form;
          options.Encoding = encoding;
          bool seen = false;
          for (const ScanOptions& rule : rules) seen = seen || SameRules(options, rule);
          if (!seen) rules.push_back(options);
        }
  return rules;
}

}  // namespace

bool SameRules(const ScanOptions& a, const ScanOptions& b) {
  // The form of the echo shortcut counts only where --exact writes one.
  const bool sameEcho = a.Rules == TagRules::Textual || !a.ConvertEcho || a.Echo == b.Echo;
  return a.Rules == b.Rules && a.ConvertEcho == b.ConvertEcho && a.Encoding == b.Encoding && sameEcho;
}

std::string OptionsText(const ScanOptions& options) {
  std::string text;
  auto add = [&](std::string_view option) {
    if (!text.empty()) text += ' ';
    text += option;
  };
  if (options.Rules == TagRules::Php)
    add(options.ConvertEcho && options.Echo == EchoForm::Spaced ? "--exact (of an earlier version)" : "--exact");
  if (options.Encoding == TextEncoding::AsItIs) add("--keep-encoding");
  if (!options.ConvertEcho) add("-s");
  return text.empty() ? "no options" : text;
}

std::optional<std::vector<ScanOptions>> FindConversions(std::string_view from, std::string_view to, const ScanOptions& last) {
  if (from == to) return std::vector<ScanOptions>{};
  // A conversion only ever adds bytes.
  if (to.size() < from.size()) return std::nullopt;
  const std::vector<ScanOptions> rules = EveryRule(last);
  // One conversion, then two: each first step's text is made once.
  std::vector<std::pair<ScanOptions, std::string>> firsts;
  for (const ScanOptions& options : rules) {
    std::optional<std::string> once = ConversionOf(from, options);
    if (!once) continue;
    if (*once == to) return std::vector<ScanOptions>{options};
    if (once->size() < to.size()) firsts.emplace_back(options, std::move(*once));
  }
  for (const ScanOptions& second : rules)
    for (const auto& [first, once] : firsts) {
      std::optional<std::string> twice = ConversionOf(once, second);
      if (twice && *twice == to) return std::vector<ScanOptions>{first, second};
    }
  return std::nullopt;
}
