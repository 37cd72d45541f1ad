#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "convert/options.h"

// Calls Visit for Path itself when it is not a directory, and otherwise for
// every entry below it that is not a directory, depth first, in the order
// the file system lists them. Each subdirectory is walked completely before
// the next entry; a directory that cannot be listed, or that is one of the
// directories being walked (reached again through a link), is passed over.
// A directory is listed once, as it stands when the walk reaches it.
void WalkPath(const std::string& Path, const std::function<void(const std::string&)>& Visit);

// Converts every file that the walk of Path reaches.
void ProcessPath(const std::string& Path, int32_t& ModifiedCount, const Options& options);
