#pragma once
// How a backup and its script are related: whether the script is what one
// or two conversions made of the backup, and with which options.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/scan_options.h"

// The options of the conversions that made to from from, oldest first:
// none when the two are the same bytes, one or two conversions otherwise,
// those ending with last's options first. Nothing when no such conversions
// make it.
std::optional<std::vector<ScanOptions>> FindConversions(std::string_view from, std::string_view to, const ScanOptions& last);

// Whether the options convert alike: the same tags, the same echo rule
// (and form, where --exact writes one) and the same encoding.
bool SameRules(const ScanOptions& a, const ScanOptions& b);

// The options of a conversion as written on a command line: "--exact -s",
// or "no options" for the default conversion.
std::string OptionsText(const ScanOptions& options);
