#include "scan/php_tags.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace {

constexpr size_t npos = std::string_view::npos;

bool IsLabelStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsLabelChar(unsigned char c) { return IsLabelStart(c) || IsDigit(c); }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsLower(const char* s, std::string_view lower) {
  for (size_t i = 0; i < lower.size(); ++i)
    if (Lower(s[i]) != lower[i]) return false;
  return true;
}

// The kind of the "<?" at at in the n bytes at s.
[[gnu::always_inline]] inline PhpTag OpenTagKindAt(const char* s, size_t n, size_t at) {
  if (at + 2 < n && s[at + 2] == '=') return PhpTag::Echo;
  if (at + 5 <= n && EqualsLower(s + at + 2, "php") && (at + 5 == n || IsWhitespace(s[at + 5]))) return PhpTag::Full;
  if (at + 5 <= n && std::memcmp(s + at + 2, "xml", 3) == 0) return PhpTag::Xml;
  return PhpTag::Short;
}

enum class State : uint8_t { Html, Code, Double, Back, Heredoc, Nowdoc };

// The watch of a run that goes to the end (see Lexer::Run).
constexpr auto kToTheEnd = [](size_t, bool) __attribute__((always_inline)) { return false; };

// The lexer's states follow PHP's own: a current state, a stack of the
// states that "{$", "${" and "{" return to on "}", and a stack of heredoc
// labels. Each state looks only for the bytes that can end or change it,
// found a block at a time; everything between them is passed over.
class Lexer {
 public:
  Lexer(std::string_view text, ScanMethod method)
      : s_(text.data()),
        n_(text.size()),
        opens_(text, '<', '?', method),
        commentEnds_(text, '*', '/', method),
        code_(text, "?'\"`/#<", method, "__"),
        codeInString_(text, "?'\"`/#<{}", method, "__"),
        double_(text, "\"\\${", method),
        back_(text, "`\\${", method),
        heredoc_(text, "\n\r\\${", method),
        nowdoc_(text, "\n\r", method),
        single_(text, "'\\", method),
        lineComment_(text, "\n\r?", method) {}

  // Hands each tag to onTag, in order, from from on (outside PHP code).
  // Each "<?" found outside code goes to watch(at, plain) first, plain
  // telling that nothing opened in code is waiting for a "}" or a heredoc
  // label: from such a tag on the lexer's course no longer depends on what
  // came before it. When watch says true the run stops there.
  template <class OnTag, class Watch>
  void Run(OnTag&& onTag, Watch&& watch, size_t from = 0);
  template <class OnTag>
  void Run(OnTag&& onTag) {
    Run(onTag, kToTheEnd);
  }

  // Where the code of the echo block open now ends in front of its close
  // tag at close: past the last byte that is neither blank nor part of a
  // comment, and not before from. For onTag, at the close tag.
  size_t CodeEndBefore(size_t close, size_t from) const;

 private:
  char At(size_t i) const { return i < n_ ? s_[i] : '\0'; }
  // Code starts at at, after a tag, a string or interpolation opening: no
  // property name is due there.
  size_t StartCode(size_t at) {
    arrowAtCodeStart_ = false;
    return codeStart_ = at;
  }

  PhpTag OpenTagAt(size_t at, size_t& next) const;
  bool IsHaltKeyword(size_t at) const;
  bool FollowsArrow(size_t at) const;
  bool StartsToken(size_t at) const;
  size_t AfterComment(size_t at, size_t end);
  size_t NumberEnd(size_t from) const;

  size_t AfterLessThan(size_t at);
  bool ClosesHeredoc(size_t at) const;
  size_t AfterNewlineInHeredoc(size_t at);
  size_t AfterDollar(size_t at);
  size_t AfterBrace(size_t at);
  size_t SkipVarOffset(size_t from) const;
  size_t SkipSingleQuoted(size_t from);
  size_t SkipLineComment(size_t from);
  size_t SkipBlockComment(size_t from);

  const char* s_;
  size_t n_;
  State state_ = State::Html;
  // Only what a "}" can return to that is not plain code: while this is
  // empty, braces in code change nothing that can be seen, and are not
  // looked at.
  std::vector<State> stack_;
  std::vector<std::string_view> labels_;  // of the heredocs and nowdocs open
  size_t codeStart_ = 0;   // where the code since the last string, comment or tag starts
  // Whether codeStart_ follows "->" or "?->" with only blanks and comments
  // in between: a name there is a property, whatever it spells.
  bool arrowAtCodeStart_ = false;
  size_t varnameAt_ = npos;  // just after the last "${" in a string
  // Whether the block open now began with "<?=", and where the comments in
  // its code are: what ends its statement goes in front of those before
  // its close tag.
  bool echoBlock_ = false;
  std::vector<std::pair<size_t, size_t>> echoComments_;

  PairFinder opens_;
  PairFinder commentEnds_;
  // In code, the bytes that start or end something, and "__", where
  // __halt_compiler may stand.
  ByteSetFinder code_;
  ByteSetFinder codeInString_;
  ByteSetFinder double_;
  ByteSetFinder back_;
  ByteSetFinder heredoc_;
  ByteSetFinder nowdoc_;
  ByteSetFinder single_;
  ByteSetFinder lineComment_;
};

template <class OnTag, class Watch>
void Lexer::Run(OnTag&& onTag, Watch&& watch, size_t from) {
  size_t pos = from;
  for (;;) {
    switch (state_) {
      case State::Html: {
        const size_t at = opens_.Next(pos);
        if (at == npos) return;
        if (watch(at, stack_.empty() && labels_.empty())) return;
        const PhpTag kind = OpenTagAt(at, pos);
        echoBlock_ = kind == PhpTag::Echo;
        echoComments_.clear();
        onTag(PhpTagAt{at, kind});
        StartCode(pos);
        state_ = State::Code;
        break;
      }

      case State::Code: {
        const size_t at = (stack_.empty() ? code_ : codeInString_).Next(pos);
        if (at == npos) return;
        switch (s_[at]) {
          case '?':
            if (At(at + 1) == '>') {
              onTag(PhpTagAt{at, PhpTag::Close});
              state_ = State::Html;
              pos = at + 2;
            } else if (At(at + 1) == '?') {
              pos = at + 2;  // "??" and "??=": the second "?" starts nothing
            } else {
              pos = at + 1;
            }
            break;
          case '\'':
            pos = StartCode(SkipSingleQuoted(at + 1));
            break;
          case '"':
            state_ = State::Double;
            pos = at + 1;
            break;
          case '`':
            state_ = State::Back;
            pos = at + 1;
            break;
          case '/':
            if (At(at + 1) == '/')
              pos = AfterComment(at, SkipLineComment(at + 2));
            else if (At(at + 1) == '*')
              pos = AfterComment(at, SkipBlockComment(at + 2));
            else
              pos = at + 1;
            break;
          case '#':
            // "#[" opens an attribute, but where a property name is due
            // it is a comment like any "#".
            if (At(at + 1) == '[' && !FollowsArrow(at))
              pos = at + 2;
            else
              pos = AfterComment(at, SkipLineComment(at + 1));
            break;
          case '<':
            pos = AfterLessThan(at);
            break;
          case '{':
            stack_.push_back(State::Code);
            pos = at + 1;
            break;
          case '}':
            state_ = stack_.back();
            stack_.pop_back();
            pos = at + 1;
            break;
          case '_':
            if (at + 15 <= n_ && EqualsLower(s_ + at + 2, "halt_compiler") && IsHaltKeyword(at)) {
              onTag(PhpTagAt{at, PhpTag::Halt});
              return;
            }
            pos = at + 1;
            break;
        }
        break;
      }

      case State::Double:
      case State::Back: {
        const char quote = state_ == State::Double ? '"' : '`';
        const size_t at = (state_ == State::Double ? double_ : back_).Next(pos);
        if (at == npos) return;
        const char c = s_[at];
        if (c == quote) {
          state_ = State::Code;
          pos = StartCode(at + 1);
        } else if (c == '\\') {
          pos = at + 2 <= n_ ? at + 2 : n_;
        } else if (c == '$') {
          pos = AfterDollar(at);
        } else {
          pos = AfterBrace(at);
        }
        break;
      }

      case State::Heredoc: {
        const size_t at = heredoc_.Next(pos);
        if (at == npos) return;
        const char c = s_[at];
        if (c == '\n' || c == '\r') {
          pos = AfterNewlineInHeredoc(at);
        } else if (c == '\\') {
          // A backslash does not hide a line end from the closing label.
          pos = at + 1 < n_ && s_[at + 1] != '\n' && s_[at + 1] != '\r' ? at + 2 : at + 1;
        } else if (c == '$') {
          pos = AfterDollar(at);
        } else {
          pos = AfterBrace(at);
        }
        break;
      }

      case State::Nowdoc: {
        const size_t at = nowdoc_.Next(pos);
        if (at == npos) return;
        pos = AfterNewlineInHeredoc(at);
        break;
      }
    }
    if (pos >= n_) return;
  }
}

// The kind of the "<?" at at, and where the code after it starts.
PhpTag Lexer::OpenTagAt(size_t at, size_t& next) const {
  const PhpTag kind = OpenTagKindAt(s_, n_, at);
  next = at + (kind == PhpTag::Echo ? 3 : kind == PhpTag::Full ? 5 : 2);
  return kind;
}

// Whether the "__halt_compiler" at at is that keyword, a token of its own,
// rather than part of a longer name, a variable or a property.
bool Lexer::IsHaltKeyword(size_t at) const {
  const size_t end = at + 15;
  if (end < n_ && IsLabelChar(s_[end])) return false;
  if (At(end) == '\\' && IsLabelStart(At(end + 1))) return false;  // a qualified name
  if (at == varnameAt_ && (At(end) == '[' || At(end) == '}')) return false;  // "${name}" in a string
  if (at == 0) return true;
  const char before = s_[at - 1];
  if (before == '$' || before == '\\') return false;
  if (IsLabelChar(before) || before == '.') return StartsToken(at);
  return !FollowsArrow(at);
}

// Whether at follows "->" or "?->", with only blanks and comments between.
bool Lexer::FollowsArrow(size_t at) const {
  size_t q = at;
  while (q > codeStart_ && IsWhitespace(s_[q - 1])) --q;
  if (q == codeStart_) return arrowAtCodeStart_;
  if (q < codeStart_ + 2 || s_[q - 1] != '>' || s_[q - 2] != '-') return false;
  size_t dashes = 0;
  for (size_t d = q - 1; d > codeStart_ && s_[d - 1] == '-'; --d) ++dashes;
  // Dashes pair off as "--" from the left: an odd count leaves "->".
  return dashes % 2 == 1;
}

size_t Lexer::CodeEndBefore(size_t close, size_t from) const {
  size_t end = close;
  auto comment = echoComments_.rbegin();
  while (end > from) {
    // A line comment ends with its line end, or in front of the "?>".
    while (comment != echoComments_.rend() && comment->second > end) ++comment;
    if (comment != echoComments_.rend() && comment->second == end && comment->first >= from)
      end = comment->first;
    else if (IsWhitespace(s_[end - 1]))
      --end;
    else
      break;
  }
  return end;
}

// Code goes on after a comment from at to end.
size_t Lexer::AfterComment(size_t at, size_t end) {
  if (echoBlock_) echoComments_.emplace_back(at, end);
  arrowAtCodeStart_ = FollowsArrow(at);
  return codeStart_ = end;
}

// Whether a token starts at at, which follows a name, a number or a dot:
// the names, numbers and dots before it are read again as PHP reads them,
// from where they begin ("1__halt_compiler" is a number and a name,
// "1.0x1__halt_compiler" a number and one name). A sign after an "e" may
// belong to an exponent, so the reading starts in front of it: "1e+0" is
// one number, and "1e+0b0__halt_compiler" a number and one name.
bool Lexer::StartsToken(size_t at) const {
  size_t q = at;
  for (; q > codeStart_; --q) {
    const char c = s_[q - 1];
    if (IsLabelChar(c) || c == '.') continue;
    if ((c == '+' || c == '-') && q - 1 > codeStart_ && Lower(s_[q - 2]) == 'e') continue;
    break;
  }
  while (q < at) {
    if (s_[q] == '+' || s_[q] == '-') {
      ++q;  // not taken by an exponent: an operator
    } else if (s_[q] == '.') {
      if (At(q + 1) == '.' && At(q + 2) == '.')
        q += 3;
      else if (IsDigit(At(q + 1)))
        q = NumberEnd(q);
      else
        ++q;
    } else if (IsDigit(s_[q])) {
      q = NumberEnd(q);
    } else {
      while (q < n_ && IsLabelChar(s_[q])) ++q;
    }
  }
  return q == at;
}

// Where the number that starts at from (a digit, or a dot before one) ends.
size_t Lexer::NumberEnd(size_t from) const {
  auto digits = [&](size_t at, auto isDigit) {
    if (at >= n_ || !isDigit(s_[at])) return at;
    ++at;
    for (;;) {
      while (at < n_ && isDigit(s_[at])) ++at;
      if (At(at) == '_' && at + 1 < n_ && isDigit(s_[at + 1]))
        at += 2;
      else
        return at;
    }
  };
  auto decimal = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (Lower(c) >= 'a' && Lower(c) <= 'f'); };
  auto binary = [](char c) { return c == '0' || c == '1'; };
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  if (s_[from] == '0') {
    const char radix = Lower(At(from + 1));
    size_t end = from + 2;
    if (radix == 'x' && (end = digits(from + 2, hex)) > from + 2) return end;
    if (radix == 'b' && (end = digits(from + 2, binary)) > from + 2) return end;
    if (radix == 'o' && (end = digits(from + 2, octal)) > from + 2) return end;
  }
  size_t end = s_[from] == '.' ? from : digits(from, decimal);
  if (At(end) == '.') end = digits(end + 1, decimal);
  if (Lower(At(end)) == 'e') {
    size_t exponent = end + 1;
    if (At(exponent) == '+' || At(exponent) == '-') ++exponent;
    const size_t after = digits(exponent, decimal);
    if (after > exponent) end = after;
  }
  return end;
}

// At a "<" in code: a heredoc or nowdoc starts ("<<<" , blanks, a label
// bare or in quotes, a line end), or the "<" is an operator.
size_t Lexer::AfterLessThan(size_t at) {
  if (At(at + 1) != '<') return at + 1;
  if (At(at + 2) != '<') return at + 2;  // "<<" and "<<=": the second "<" starts nothing
  size_t q = at + 3;
  while (q < n_ && IsBlank(s_[q])) ++q;
  const char quote = At(q) == '\'' || At(q) == '"' ? s_[q++] : '\0';
  if (!IsLabelStart(At(q))) return at + 2;
  const size_t labelStart = q;
  while (q < n_ && IsLabelChar(s_[q])) ++q;
  const std::string_view label(s_ + labelStart, q - labelStart);
  if (quote && At(q++) != quote) return at + 2;
  if (At(q) == '\r')
    q += At(q + 1) == '\n' ? 2 : 1;
  else if (At(q) == '\n')
    ++q;
  else
    return at + 2;

  labels_.push_back(label);
  state_ = quote == '\'' ? State::Nowdoc : State::Heredoc;
  // The closing label may stand on the very next line.
  size_t first = q;
  while (first < n_ && IsBlank(s_[first])) ++first;
  if (first < n_ && ClosesHeredoc(first)) {
    labels_.pop_back();
    state_ = State::Code;
    return StartCode(first + label.size());
  }
  return q;
}

// Whether the closing label of the innermost heredoc starts at at: the
// label, then something that is not part of a name (not the end of the
// text).
bool Lexer::ClosesHeredoc(size_t at) const {
  const std::string_view label = labels_.back();
  return label.size() < n_ - at && std::memcmp(s_ + at, label.data(), label.size()) == 0 &&
         !IsLabelChar(s_[at + label.size()]);
}

// After a line end in a heredoc or nowdoc: past its blanks, the closing
// label ends it.
size_t Lexer::AfterNewlineInHeredoc(size_t at) {
  size_t q = at + 1;
  if (s_[at] == '\r' && At(q) == '\n') ++q;
  while (q < n_ && IsBlank(s_[q])) ++q;
  if (q < n_ && ClosesHeredoc(q)) {
    q += labels_.back().size();
    labels_.pop_back();
    state_ = State::Code;
    StartCode(q);
  }
  return q;
}

// At a "$" in a string: a variable with an index or a property, or "${".
size_t Lexer::AfterDollar(size_t at) {
  if (At(at + 1) == '{') {
    stack_.push_back(state_);
    state_ = State::Code;
    varnameAt_ = at + 2;
    return StartCode(at + 2);
  }
  if (!IsLabelStart(At(at + 1))) return at + 1;
  size_t end = at + 2;
  while (end < n_ && IsLabelChar(s_[end])) ++end;
  if (At(end) == '[') return SkipVarOffset(end + 1);
  size_t property = 0;
  if (At(end) == '-' && At(end + 1) == '>')
    property = end + 2;
  else if (At(end) == '?' && At(end + 1) == '-' && At(end + 2) == '>')
    property = end + 3;
  if (property && IsLabelStart(At(property))) {
    end = property + 1;
    while (end < n_ && IsLabelChar(s_[end])) ++end;
  }
  return end;
}

// At a "{" in a string: "{$" opens code that a "}" closes.
size_t Lexer::AfterBrace(size_t at) {
  if (At(at + 1) != '$') return at + 1;
  stack_.push_back(state_);
  state_ = State::Code;
  return StartCode(at + 1);
}

// The index after "$name[" in a string runs to "]", or stops in front of a
// blank, line end, backslash, quote or "#".
size_t Lexer::SkipVarOffset(size_t from) const {
  for (size_t q = from; q < n_; ++q) {
    switch (s_[q]) {
      case ']':
        return q + 1;
      case ' ': case '\n': case '\r': case '\t': case '\\': case '\'': case '#':
        return q;
    }
  }
  return n_;
}

size_t Lexer::SkipSingleQuoted(size_t from) {
  for (;;) {
    const size_t at = single_.Next(from);
    if (at == npos) return n_;
    if (s_[at] == '\'') return at + 1;
    from = at + 2;  // a backslash hides the byte after it
    if (from >= n_) return n_;
  }
}

// A "//" or "#" comment ends after its line end or in front of "?>".
size_t Lexer::SkipLineComment(size_t from) {
  for (;;) {
    const size_t at = lineComment_.Next(from);
    if (at == npos) return n_;
    if (s_[at] != '?') return at + 1;
    if (At(at + 1) == '>') return at;
    from = at + 1;
  }
}

size_t Lexer::SkipBlockComment(size_t from) {
  const size_t at = commentEnds_.Next(from);
  return at == npos ? n_ : at + 2;
}

// Whether a ";" after code ending in last would say nothing a person
// writes: the statement is ended already, or a block opens there (after
// "switch (...):" a second ";" is not even allowed).
bool EndsStatement(char last) { return last == ';' || last == '{' || last == ':'; }

// The edits of --exact, handed to add as the lexer finds the tags, from
// from on (see Lexer::Run for watch).
template <class Add, class Watch>
void PhpEdits(std::string_view Text, bool ConvertEcho, EchoForm form, ScanMethod method, Add&& add, Watch&& watch,
              size_t from = 0) {
  bool echoBlock = false;  // the block open now began with a rewritten "<?="
  size_t echoCode = 0;     // where its code starts
  Lexer lexer(Text, method);
  auto onTag = [&](const PhpTagAt& tag) __attribute__((always_inline)) {
    const auto at = static_cast<uint32_t>(tag.At);
    switch (tag.Kind) {
      case PhpTag::Short: {
        const char follower = tag.At + 2 < Text.size() ? Text[tag.At + 2] : '\0';
        add(Edit{at, IsWhitespace(follower) ? EditKind::Php : EditKind::PhpSpace});
        echoBlock = false;
        break;
      }
      case PhpTag::Echo:
        echoBlock = ConvertEcho;
        echoCode = tag.At + 3;
        if (!ConvertEcho) break;
        // The script's own blank after "<?=" stays the one after "echo".
        add(Edit{at, form == EchoForm::Written && echoCode < Text.size() && IsWhitespace(Text[echoCode])
                         ? EditKind::PhpEchoWord
                         : EditKind::PhpEcho});
        break;
      case PhpTag::Close:
        if (echoBlock && form == EchoForm::Spaced) {
          add(Edit{at, EditKind::Semicolon});
        } else if (echoBlock) {
          // ";" right after the last code, in front of the blanks and
          // comments before "?>"; "; " when "?>" follows the code at once.
          const size_t end = lexer.CodeEndBefore(tag.At, echoCode);
          if (end > echoCode && !EndsStatement(Text[end - 1]))
            add(end == tag.At ? Edit{at, EditKind::Semicolon}
                              : Edit{static_cast<uint32_t>(end), EditKind::EndStatement});
        }
        echoBlock = false;
        break;
      case PhpTag::Full:
      case PhpTag::Xml:
      case PhpTag::Halt:
        echoBlock = false;
        break;
    }
  };
  lexer.Run(onTag, watch, from);
}

template <class Add>
void PhpEdits(std::string_view Text, bool ConvertEcho, EchoForm form, ScanMethod method, Add&& add) {
  PhpEdits(Text, ConvertEcho, form, method, add, kToTheEnd);
}

}  // namespace

PhpTag OpenTagKind(std::string_view Text, size_t at) { return OpenTagKindAt(Text.data(), Text.size(), at); }

void ScanPhpTags(std::string_view Text, std::vector<PhpTagAt>& tags, ScanMethod method) {
  Lexer(Text, method).Run([&](const PhpTagAt& tag) { tags.push_back(tag); });
}

void FindPhpEdits(std::string_view Text, bool ConvertEcho, std::vector<Edit>& edits, ScanMethod method,
                  EchoForm form) {
  PhpEdits(Text, ConvertEcho, form, method, [&](const Edit& edit) { edits.push_back(edit); });
}

void FindPhpEdits(std::string_view Text, bool ConvertEcho, EditList& edits, EchoForm form, bool halves) {
  if (halves && platform::WorthSplitting(Text.size())) {
    FindPhpEditsInHalves(Text, ConvertEcho, edits, form, Text.size() / 2);
    return;
  }
  PhpEdits(Text, ConvertEcho, form, ScanMethod::Vector,
           [&](const Edit& edit) __attribute__((always_inline)) { edits.Add(edit); });
}

// The second half is lexed on a thread of its own as if the text began
// outside PHP code at split. That guess is right from the first "<?" that
// both runs find outside code with nothing waiting in code (see
// Lexer::Run): from there on they find the same tags. The first run stops
// at such a tag at or past split that the second one found too, and takes
// the second one's edits from that tag on; where there is none among the
// first the second run noted, the first one goes on to the end alone.
void FindPhpEditsInHalves(std::string_view Text, bool ConvertEcho, EditList& edits, EchoForm form, size_t split) {
  // The tags the second run noted, the first of them.
  constexpr size_t kNoted = 4096;
  // What the second run writes as it goes, on cache lines of its own: the
  // first run reads nothing of it until it joins.
  struct alignas(64) SecondRun {
    EditList Edits{EditList::kDefaultLimit / 2, 0};
    std::vector<size_t> Noted;
    std::exception_ptr Failure;
    std::atomic<bool> Cancel = false;
    char Padding[64];
  };
  const auto run = std::make_unique<SecondRun>();
  run->Noted.reserve(kNoted);
  std::thread second;
  try {
    second = std::thread([&Text, ConvertEcho, form, split, &run = *run] {
      try {
        PhpEdits(
            Text, ConvertEcho, form, ScanMethod::Vector,
            [&](const Edit& edit) __attribute__((always_inline)) { run.Edits.Add(edit); },
            [&](size_t at, bool plain) __attribute__((always_inline)) {
              if (run.Cancel.load(std::memory_order_relaxed)) return true;
              if (plain && run.Noted.size() < kNoted) run.Noted.push_back(at);
              return false;
            },
            split);
      } catch (...) {
        run.Failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: one run does it all.
    FindPhpEdits(Text, ConvertEcho, edits, form, false);
    return;
  }
  bool joined = false;
  size_t next = 0;  // the first of the noted tags not passed yet
  size_t joinedAt = npos;
  try {
    PhpEdits(
        Text, ConvertEcho, form, ScanMethod::Vector,
        [&](const Edit& edit) __attribute__((always_inline)) { edits.Add(edit); },
        [&](size_t at, bool plain) __attribute__((always_inline)) {
          if (at < split || !plain) return false;
          if (!joined) {
            second.join();
            joined = true;
            // A second run that failed or could not keep its edits is of
            // no use: the first goes on alone.
            if (run->Failure || !run->Edits.Complete()) {
              split = npos;
              return false;
            }
          }
          const std::vector<size_t>& noted = run->Noted;
          while (next < noted.size() && noted[next] < at) ++next;
          if (next < noted.size() && noted[next] == at) {
            joinedAt = at;
            return true;
          }
          // Past all the second run noted: it cannot be joined later.
          if (next == noted.size()) split = npos;
          return false;
        });
  } catch (...) {
    run->Cancel = true;
    if (!joined) second.join();
    throw;
  }
  if (!joined) {
    run->Cancel = true;
    second.join();
  }
  if (joinedAt != npos) edits.Append(run->Edits, static_cast<uint32_t>(joinedAt));
}

void FindPhpEditsInBatches(std::string_view Text, bool ConvertEcho, const EditBatchTaker& take, EchoForm form) {
  EditBatch batch(take);
  PhpEdits(Text, ConvertEcho, form, ScanMethod::Vector,
           [&](const Edit& edit) __attribute__((always_inline)) { batch.Add(edit); });
  batch.Finish();
}

bool HasOtherOpenTags(std::string_view Text, BlockClassifier& blocks) {
  for (size_t b = 0; b < blocks.Blocks(); ++b) {
    for (uint64_t opens = blocks.Block(b).Opens; opens; opens &= opens - 1) {
      const PhpTag kind = OpenTagKind(Text, b * 64 + static_cast<size_t>(__builtin_ctzll(opens)));
      if (kind != PhpTag::Full && kind != PhpTag::Xml) return true;
    }
  }
  return false;
}

int32_t ConvertPhpTags(std::string_view Text, bool ConvertEcho, std::string& Out, EchoForm form) {
  EditWriter writer(Text, Out);
  PhpEdits(Text, ConvertEcho, form, ScanMethod::Vector,
           [&](const Edit& edit) __attribute__((always_inline)) { writer.Add(edit); });
  if (writer.Tags() > 0) writer.Finish();
  return writer.Tags();
}
