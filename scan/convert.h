#pragma once
// One file's conversion, from the extension test to the rewritten file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scan/options.h"
#include "scan/tags.h"
#include "scan/utf8.h"
#include "scan/work.h"

// Whether the path's extension, lower-cased in ASCII, is one of Extensions
// (each with its dot, in lower case), by default ScriptExtensions.
bool IsScriptPath(std::string_view Path);
bool IsScriptPath(std::string_view Path, const std::vector<std::string>& Extensions);

// Rewrites the file of work if it is a script with at least one tag to
// rewrite: reports it, backs it up (at backupPath; none when empty), writes
// the new text and adds one to ModifiedCount. A file that is no longer what
// was read is read and scanned again first; a failure kept in work is
// raised. Returns whether it wrote.
// Without a backup and with a batch, the new text waits in the batch to
// replace the file.
bool CommitConversion(FileWork& work, int32_t& ModifiedCount, const Options& options, const std::string& backupPath,
                      platform::ReplaceBatch* batch = nullptr);

// Converts one file if it is a script with at least one tag to rewrite:
// reports it, backs it up beside itself as Path + ".bak", writes the new
// text (with a UTF-8 byte order mark unless the encoding is kept) and adds
// one to ModifiedCount.
void ConvertFile(const std::string& Path, int32_t& ModifiedCount, const Options& options);
