#pragma once
// One file's conversion, from the extension test to the rewritten file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "convert/options.h"
#include "convert/tags.h"
#include "convert/utf8.h"

// Whether the path's extension, lower-cased in ASCII, is one of Extensions
// (each with its dot, in lower case), by default ScriptExtensions.
bool IsScriptPath(std::string_view Path);
bool IsScriptPath(std::string_view Path, const std::vector<std::string>& Extensions);

// Converts one file if it is a script with at least one tag to rewrite:
// reports it, backs it up beside itself as Path + ".bak", writes the new
// text (with a UTF-8 byte order mark unless the encoding is kept) and adds
// one to ModifiedCount. In check mode it only lists the tags, one line
// each, and counts the file.
void ConvertFile(const std::string& Path, int32_t& ModifiedCount, const Options& options);
