#pragma once
// The scan of one file, from the extension test to the edits it finds.

#include <optional>
#include <string>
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

// The new bytes a conversion with options makes of whole, or nothing when
// it would not rewrite them (no tag, or an encoding it does not read).
std::optional<std::string> ConversionOf(std::string_view whole, const ScanOptions& options);

// Whether a short open tag stands at the start of a line (after blanks at
// most) or after ">" in text: "<?" followed by a blank, a line end or "=",
// as a template holds one.
bool HoldsShortOpenTag(std::string_view text);
// Looks at the file of work, one of another extension (IsLookedAt): sets
// work.OtherHoldsShortTag when it holds such a tag. A file it cannot read,
// or one larger than a template could be, is passed over. False when budget
// left it unread.
bool LookAtOtherFile(FileWork& work, platform::FileSystem& files, const ReadBudget& budget);
