#pragma once
// The consumer each mode of a run asks for.

#include <memory>
#include <string>
#include <string_view>

#include "app/consumer.h"

// Rewrites each script with a tag to rewrite (report line, backup, new
// text, ModifiedCount), or with --check lists, with --diff shows, with
// --restore restores.
std::unique_ptr<Consumer> MakeConsumer(const Options& options, int32_t& ModifiedCount);
// Writes the one script read from standard input to standard output,
// converted when it has a tag to rewrite, and nothing else.
std::unique_ptr<Consumer> MakeFilter(const Options& options);

std::unique_ptr<Consumer> MakeRewrite(const Options& options, int32_t& ModifiedCount);
std::unique_ptr<Consumer> MakeCheck(const Options& options, int32_t& ModifiedCount);
std::unique_ptr<Consumer> MakeDiff(const Options& options);
std::unique_ptr<Consumer> MakeRestore(const Options& options);

// The name a file is shown under in reports: its path, or for standard
// input the name --stdin-name gives.
std::string ShownPath(const FileWork& work, const Options& options);
// What a check says of a file that cannot be checked.
std::string FailureCause(const FileWork& work, const Options& options);

// Hands each file's work on to consumer, but for a link the run does not
// follow: a check or a diff lists it as a file it could not read, a
// rewrite or a restore names it on standard error and goes on.
std::unique_ptr<Consumer> ReportingNotFollowed(const Options& options, Consumer& consumer);
