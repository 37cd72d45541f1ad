#pragma once
// The scan of one file, from the extension test to the edits it finds.

#include <string_view>
#include <vector>

#include "scan/scan_options.h"
#include "scan/tags.h"
#include "scan/utf8.h"
#include "scan/work.h"

// Whether the path's extension, lower-cased in ASCII, is one of Extensions
// (each with its dot, in lower case), by default ScriptExtensions.
bool IsScriptPath(std::string_view Path);
bool IsScriptPath(std::string_view Path, const std::vector<std::string>& Extensions);
