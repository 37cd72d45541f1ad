#include "walk/exclude.h"

#include <algorithm>

namespace {

constexpr size_t kNone = std::string_view::npos;

struct NamedClass {
  std::string_view name;
  bool (*has)(unsigned char c);
};

// The classes by their ASCII meaning, whatever the locale; bytes above 127
// belong to none.
bool IsUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(unsigned char c) { return IsUpper(c) || IsLower(c); }
bool IsAlnum(unsigned char c) { return IsAlpha(c) || IsDigit(c); }
bool IsGraph(unsigned char c) { return c > ' ' && c < 127; }

const NamedClass kNamedClasses[] = {
    {"alnum", IsAlnum},
    {"alpha", IsAlpha},
    {"blank", [](unsigned char c) { return c == ' ' || c == '\t'; }},
    {"cntrl", [](unsigned char c) { return c < ' ' || c == 127; }},
    {"digit", IsDigit},
    {"graph", IsGraph},
    {"lower", IsLower},
    {"print", [](unsigned char c) { return c >= ' ' && c < 127; }},
    {"punct", [](unsigned char c) { return IsGraph(c) && !IsAlnum(c); }},
    // As git has it: without the vertical tab and the form feed.
    {"space", [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }},
    {"upper", IsUpper},
    {"xdigit", [](unsigned char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }},
};

// Reads the class that opens at pattern[at] (a "[") into members, and moves
// at past its "]". False when the class is never closed, names an unknown
// [:class:], or holds a "/" (which no name holds: most likely a slip).
bool ParseClass(std::string_view pattern, size_t& at, uint64_t (&members)[4]) {
  auto add = [&](unsigned char c) { members[c >> 6] |= uint64_t{1} << (c & 63); };
  size_t p = at + 1;
  const bool negated = p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^');
  if (negated) ++p;
  int previous = -1;  // the last single member, which a "-" may extend to a range
  for (bool first = true;; first = false, ++p) {
    if (p >= pattern.size()) return false;
    unsigned char c = pattern[p];
    if (c == ']' && !first) break;
    if (c == '/') return false;
    if (c == '\\') {
      if (++p >= pattern.size() || pattern[p] == '/') return false;
      c = pattern[p];
      add(c);
      previous = c;
    } else if (c == '-' && previous >= 0 && p + 1 < pattern.size() && pattern[p + 1] != ']') {
      unsigned char last = pattern[++p];
      if (last == '\\') {
        if (++p >= pattern.size()) return false;
        last = pattern[p];
      }
      if (last == '/') return false;
      for (int b = previous; b <= last; ++b) add(static_cast<unsigned char>(b));
      previous = -1;
    } else if (c == '[' && p + 1 < pattern.size() && pattern[p + 1] == ':') {
      // "[:name:]" up to the first "]"; without the closing ":" the "[" is
      // only a member.
      const size_t close = pattern.find(']', p + 2);
      if (close == kNone) return false;
      if (close >= p + 3 && pattern[close - 1] == ':') {
        const std::string_view name = pattern.substr(p + 2, close - 1 - (p + 2));
        const auto named = std::find_if(std::begin(kNamedClasses), std::end(kNamedClasses),
                                        [&](const NamedClass& n) { return n.name == name; });
        if (named == std::end(kNamedClasses)) return false;
        for (int b = 0; b < 256; ++b)
          if (named->has(static_cast<unsigned char>(b))) add(static_cast<unsigned char>(b));
        p = close;
        previous = -1;
      } else {
        add(c);
        previous = c;
      }
    } else {
      add(c);
      previous = c;
    }
  }
  if (negated)
    for (uint64_t& word : members) word = ~word;
  at = p + 1;
  return true;
}

}  // namespace

bool ExcludeList::CompileSegment(std::string_view text, bool spansFolders, Segment& out) {
  using Kind = Segment::Kind;
  using Token = Segment::Token;
  if (text.size() >= 2 && text.find_first_not_of('*') == kNone) {
    out.kind = spansFolders ? Kind::AnyDepth : Kind::AnyName;
    return true;
  }
  std::vector<Token> tokens;
  std::vector<Segment::ByteSet> classes;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '*') {
      if (tokens.empty() || tokens.back().kind != Token::Kind::Star) tokens.push_back({Token::Kind::Star, 0, 0});
      ++i;
    } else if (c == '?') {
      tokens.push_back({Token::Kind::AnyByte, 0, 0});
      ++i;
    } else if (c == '[') {
      Segment::ByteSet set;
      if (!ParseClass(text, i, set.bits)) return false;
      tokens.push_back({Token::Kind::Class, 0, static_cast<uint16_t>(classes.size())});
      classes.push_back(set);
    } else {
      // A trailing lone "\" and an escaped "/" were refused while splitting.
      if (c == '\\') ++i;
      tokens.push_back({Token::Kind::Byte, static_cast<uint8_t>(text[i]), 0});
      ++i;
    }
  }
  if (classes.size() > UINT16_MAX) return false;

  auto isByte = [](const Token& t) { return t.kind == Token::Kind::Byte; };
  auto bytesOf = [](auto first, auto last) {
    std::string bytes;
    for (; first != last; ++first) bytes += static_cast<char>(first->byte);
    return bytes;
  };
  const bool starFirst = tokens.front().kind == Token::Kind::Star;
  const bool starLast = tokens.back().kind == Token::Kind::Star;
  if (std::all_of(tokens.begin(), tokens.end(), isByte)) {
    out.kind = Kind::Literal;
    out.text = bytesOf(tokens.begin(), tokens.end());
    // The walk never meets "." or "..": such a pattern could only be a slip.
    if (out.text == "." || out.text == "..") return false;
  } else if (tokens.size() == 1 && starFirst) {
    out.kind = Kind::AnyName;
  } else if (starFirst && std::all_of(tokens.begin() + 1, tokens.end(), isByte)) {
    out.kind = Kind::Suffix;
    out.text = bytesOf(tokens.begin() + 1, tokens.end());
  } else if (starLast && std::all_of(tokens.begin(), tokens.end() - 1, isByte)) {
    out.kind = Kind::Prefix;
    out.text = bytesOf(tokens.begin(), tokens.end() - 1);
  } else {
    out.kind = Kind::Glob;
    out.glob = std::move(tokens);
    out.classes = std::move(classes);
  }
  return true;
}

bool ExcludeList::Compile(std::string_view pattern, Pattern& out) {
  if (pattern.empty() || pattern.front() == '!') return false;

  // The components between unescaped slashes outside classes.
  std::vector<std::string_view> components;
  size_t start = 0;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size() || pattern[i + 1] == '/') return false;
      i += 2;
    } else if (pattern[i] == '[') {
      uint64_t ignored[4] = {};
      if (!ParseClass(pattern, i, ignored)) return false;
    } else if (pattern[i] == '/') {
      components.push_back(pattern.substr(start, i - start));
      start = ++i;
    } else {
      ++i;
    }
  }
  components.push_back(pattern.substr(start));

  bool anchored = false;
  if (components.size() > 1 && components.front().empty()) {
    anchored = true;
    components.erase(components.begin());
  }
  if (components.back().empty()) {
    out.dirOnly = true;
    components.pop_back();
  }
  if (components.empty()) return false;
  if (std::any_of(components.begin(), components.end(), [](std::string_view c) { return c.empty(); }))
    return false;
  out.nameOnly = !anchored && components.size() == 1;

  for (std::string_view component : components) {
    Segment segment;
    if (!CompileSegment(component, !out.nameOnly, segment)) return false;
    out.segments.push_back(std::move(segment));
  }
  return true;
}

bool ExcludeList::Add(std::string_view pattern) {
  Pattern compiled;
  if (!Compile(pattern, compiled)) return false;
  patterns_.push_back(std::move(compiled));
  return true;
}

bool ExcludeList::Segment::Matches(std::string_view name) const {
  switch (kind) {
    case Kind::Literal:
      return name == text;
    case Kind::AnyName:
    case Kind::AnyDepth:
      return true;
    case Kind::Suffix:
      return name.ends_with(text);
    case Kind::Prefix:
      return name.starts_with(text);
    case Kind::Glob:
      break;
  }
  // A name holds no separator, so a "*" here may take any byte. On a
  // mismatch the last "*" takes one byte more, and the tokens after it are
  // tried again: each other token takes exactly one byte, so that is enough.
  size_t t = 0, n = 0;
  size_t starToken = kNone, starName = 0;
  while (n < name.size()) {
    if (t < glob.size()) {
      const Token& token = glob[t];
      const unsigned char c = name[n];
      if (token.kind == Token::Kind::Star) {
        starToken = t++;
        starName = n;
        continue;
      }
      if (token.kind == Token::Kind::AnyByte || (token.kind == Token::Kind::Byte && token.byte == c) ||
          (token.kind == Token::Kind::Class && classes[token.index].Has(c))) {
        ++t;
        ++n;
        continue;
      }
    }
    if (starToken == kNone) return false;
    t = starToken + 1;
    n = ++starName;
  }
  while (t < glob.size() && glob[t].kind == Token::Kind::Star) ++t;
  return t == glob.size();
}

// The same search one level up: components for bytes and "**" for "*",
// except that a "**" at the end needs at least one component.
bool ExcludeList::MatchesPath(const std::vector<Segment>& segments, std::string_view path, char separator) {
  const size_t end = path.size() + 1;  // the position after the last component
  auto after = [&](size_t from) {
    const size_t stop = path.find(separator, from);
    return stop == kNone ? end : stop + 1;
  };
  size_t s = 0, pos = 0;
  size_t starSegment = kNone, starPos = 0;
  for (;;) {
    if (s < segments.size() && segments[s].kind == Segment::Kind::AnyDepth) {
      if (s + 1 < segments.size()) {
        starSegment = s++;
        starPos = pos;
        continue;
      }
      if (pos < end) return true;
    } else if (s < segments.size() && pos < end) {
      const size_t next = after(pos);
      if (segments[s].Matches(path.substr(pos, next - 1 - pos))) {
        ++s;
        pos = next;
        continue;
      }
    } else if (s == segments.size() && pos == end) {
      return true;
    }
    if (starSegment == kNone || starPos == end) return false;
    starPos = after(starPos);
    pos = starPos;
    s = starSegment + 1;
  }
}

bool ExcludeList::Excludes(std::string_view relativePath, bool isDirectory, char separator) const {
  // The walk keeps folder paths with their separator at the end.
  if (!relativePath.empty() && relativePath.back() == separator) relativePath.remove_suffix(1);
  if (relativePath.empty()) return false;
  const size_t lastSeparator = relativePath.rfind(separator);
  const std::string_view name = lastSeparator == kNone ? relativePath : relativePath.substr(lastSeparator + 1);
  for (const Pattern& pattern : patterns_) {
    if (pattern.dirOnly && !isDirectory) continue;
    if (pattern.nameOnly ? pattern.segments.front().Matches(name)
                         : MatchesPath(pattern.segments, relativePath, separator))
      return true;
  }
  return false;
}
