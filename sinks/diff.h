#pragma once
// The unified diff of a rewrite.

#include <string>
#include <string_view>
#include <vector>

#include "scan/edits.h"
#include "sinks/options.h"
#include "walk/walk.h"

// Appends to out the unified diff, with three lines of context, between
// whole and what its edits make of it: whole starts with a byte order mark
// when marked (the edits count from after it), and gains one when addMark.
// The file is named a/NAME and b/NAME.
void WriteUnifiedDiff(const std::string& name, std::string_view whole, bool marked, bool addMark,
                      const std::vector<Edit>& edits, std::string& out);

// The name a file has in a diff, with "/" between its parts: below the
// name of the folder given, or for a path given itself, as written when it
// came from a list and lies below the current folder, else by its name.
std::string DiffName(const WalkEntry& entry, const Options& options);
