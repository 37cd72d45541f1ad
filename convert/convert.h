#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The extensions that are converted, compared after ASCII lower-casing.
inline constexpr std::string_view ScriptExtensions[] = {".php", ".php3"};

// Appends Text to Out with its short open tags rewritten, and returns how
// many tags were rewritten; when none was, Out is left as it was. "<?" followed by a space, CR or LF gains "php";
// with ConvertEcho, "<?=" becomes "<?php echo " and "; " goes in front of
// the first "?>" after it (none when no "?>" follows).
int32_t ConvertTags(std::string_view Text, bool ConvertEcho, std::string& Out);

// Whether Text is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool IsWellFormedUtf8(std::string_view Text);

// Whether the path's extension, lower-cased in ASCII, is a script extension.
bool IsScriptPath(std::string_view Path);

// Converts one file if it is a script with at least one tag to rewrite:
// reports it, backs it up beside itself as Path + ".bak", writes the new
// text with a UTF-8 byte order mark and adds one to ModifiedCount.
void ConvertFile(const std::string& Path, int32_t& ModifiedCount, bool ConvertEcho);
