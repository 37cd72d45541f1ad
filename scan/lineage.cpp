/*
 * Finds which one or two conversions turn one text into another by trying them: FindConversions
 * runs ConversionOf under each rule set, then again on each result still shorter than the target.
 * An empty list means the texts are already equal, nullopt that no such steps were found.
 */
#include "scan/lineage.h"

#include <map>

namespace {

// Every way the options can convert, the given ones first.
std::vector<Options> EveryRule(const Options& first) {
  std::vector<Options> rules{first};
  for (TagRules tags : {TagRules::Textual, TagRules::Php})
    for (bool echo : {true, false})
      for (TextEncoding encoding : {TextEncoding::Utf8WithMark, TextEncoding::AsItIs}) {
        // The copy keeps the fields SameRules does not compare, such as Mode and Extensions.
        Options options = first;
        options.Rules = tags;
        options.ConvertEcho = echo;
        options.Encoding = encoding;
        // The given combination already stands in front, so eight distinct sets come out.
        if (!SameRules(options, first)) rules.push_back(options);
      }
  return rules;
}

}  // namespace

bool SameRules(const Options& a, const Options& b) {
  return a.Rules == b.Rules && a.ConvertEcho == b.ConvertEcho && a.Encoding == b.Encoding;
}

std::string OptionsText(const Options& options) {
  std::string text;
  auto add = [&](std::string_view option) {
    if (!text.empty()) text += ' ';
    text += option;
  };
  // Php, AsItIs and no echo give "--exact --keep-encoding -s".
  if (options.Rules == TagRules::Php) add("--exact");
  if (options.Encoding == TextEncoding::AsItIs) add("--keep-encoding");
  if (!options.ConvertEcho) add("-s");
  return text.empty() ? "no options" : text;
}

std::optional<std::vector<Options>> FindConversions(std::string_view from, std::string_view to, const Options& last) {
  if (from == to) return std::vector<Options>{};
  // A conversion only ever adds bytes.
  if (to.size() < from.size()) return std::nullopt;
  const std::vector<Options> rules = EveryRule(last);
  // One conversion, then two: each first step's text is made once.
  std::vector<std::pair<Options, std::string>> firsts;
  for (const Options& options : rules) {
    std::optional<std::string> once = ConversionOf(from, options);
    if (!once) continue;
    if (*once == to) return std::vector<Options>{options};
    // At the target's length, a second step that adds bytes would overshoot.
    if (once->size() < to.size()) firsts.emplace_back(options, std::move(*once));
  }
  // Since last heads the rules, pairs that end with it are tried first.
  for (const Options& second : rules)
    for (const auto& [first, once] : firsts) {
      std::optional<std::string> twice = ConversionOf(once, second);
      if (twice && *twice == to) return std::vector<Options>{first, second};
    }
  return std::nullopt;
}
