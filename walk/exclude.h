#pragma once
// The patterns of "--exclude": which entries of a walked tree are left out.
//
// A pattern is written as in a .gitignore file, without negation or comments:
//   *  any bytes but a separator       ?  one byte but a separator
//   [abc] [a-z] [!a] [^a] [[:digit:]]  one byte of a class (never a separator;
//      a "]" first in the class is a member; classes are ASCII)
//   \x the byte x itself
//   a pattern that is only "**" between slashes (or at either end) spans
//      folders: "**/x" is x in any folder, "x/**" everything inside x,
//      "x/**/y" y in x or any folder below it; any other "**" is a "*"
//   without a slash (a trailing one aside) a pattern matches the name of an
//      entry at any depth; with one it matches the path from the top, a
//      leading slash only saying so
//   a trailing slash matches folders only
// Matching is byte for byte and case-sensitive. Spaces and a leading "#"
// are ordinary bytes.
//
// A pattern is refused (Add returns false) when it is empty, starts with "!"
// (write "\!" for the name), ends in a lone "\", opens a class it never
// closes or names an unknown [:class:], or has nothing between two slashes
// ("/", "a//b"). Also refused, as they could match nothing the walk meets:
// a "/" escaped or inside a class (a name holds no "/"), and a "." or ".."
// standing for a whole folder ("./vendor").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class ExcludeList {
 public:
  // Compiles and keeps the pattern; false, and nothing added, when it is
  // malformed.
  bool Add(std::string_view pattern);
  bool Empty() const { return patterns_.empty(); }

  // Whether the entry at relativePath is excluded by one of the patterns.
  // relativePath is the path below the folder given on the command line, its
  // components separated by separator, with no leading one: "lib/vendor",
  // "lib/vendor/", or "lib\vendor\x.php" with '\\'. A "/" in a pattern
  // matches separator. isDirectory tells whether the entry is a folder. Only
  // the entry itself is matched: the caller does not walk into an excluded
  // folder, and that excludes what lies below it. The empty path (the given
  // folder itself) is never excluded.
  bool Excludes(std::string_view relativePath, bool isDirectory, char separator) const;

 private:
  // One folder or file name of a pattern, in the cheapest form that matches
  // it.
  struct Segment {
    enum class Kind : uint8_t {
      Literal,   // the name is text
      AnyName,   // "*": any name
      Suffix,    // "*text": a name ending in text
      Prefix,    // "text*": a name starting with text
      Glob,      // anything else, run from glob
      AnyDepth,  // "**": zero or more folders (one or more at the end)
    };
    struct Token {
      enum class Kind : uint8_t { Byte, AnyByte, Star, Class };
      Kind kind;
      uint8_t byte;     // Byte
      uint16_t index;   // Class: into classes
    };
    struct ByteSet {
      uint64_t bits[4] = {};
      bool Has(unsigned char c) const { return (bits[c >> 6] >> (c & 63)) & 1; }
      void Set(unsigned char c) { bits[c >> 6] |= uint64_t{1} << (c & 63); }
    };

    Kind kind = Kind::Literal;
    std::string text;
    std::vector<Token> glob;
    std::vector<ByteSet> classes;

    bool Matches(std::string_view name) const;
  };

  struct Pattern {
    std::vector<Segment> segments;
    bool nameOnly = false;  // no slash: matches the last component
    bool dirOnly = false;   // trailing slash
  };

  static bool MatchesPath(const std::vector<Segment>& segments, std::string_view path, char separator);
  static bool Compile(std::string_view pattern, Pattern& out);
  static bool CompileSegment(std::string_view text, bool spansFolders, Segment& out);

  std::vector<Pattern> patterns_;
};
