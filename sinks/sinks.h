#pragma once
// The consumer each mode of a run asks for.

#include <memory>
#include <set>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "pipeline/sink.h"

// Rewrites each script with a tag to rewrite (report line, backup, new
// text, ModifiedCount), or with --check lists, with --diff shows, with
// --restore restores.
// The paths are those the run was given: a backup is never one of them, nor
// lies in one.
std::unique_ptr<Consumer> MakeConsumer(const Options& options, int32_t& ModifiedCount,
                                       const std::vector<GivenPath>& paths);
// Writes the one script read from standard input to standard output,
// converted when it has a tag to rewrite, and nothing else.
std::unique_ptr<Consumer> MakeFilter(const Options& options);

std::unique_ptr<Consumer> MakeRewrite(const Options& options, int32_t& ModifiedCount,
                                      const std::vector<GivenPath>& paths);
std::unique_ptr<Consumer> MakeCheck(const Options& options, int32_t& ModifiedCount);
std::unique_ptr<Consumer> MakeDiff(const Options& options);
std::unique_ptr<Consumer> MakeRestore(const Options& options, const std::vector<GivenPath>& paths);

// The paths a run was given, resolved (links and all) when first asked.
class GivenTrees {
 public:
  explicit GivenTrees(const std::vector<GivenPath>& paths) : paths_(paths) {}
  // The path given that path, resolved, is or lies in; null for none.
  const std::string* Holding(const std::string& path);

 private:
  const std::vector<GivenPath>& paths_;
  std::vector<std::pair<std::string, std::string>> resolved_;  // the path as given, and resolved
};

// The name a file is shown under in reports: its path, or for standard
// input the name --stdin-name gives.
std::string ShownPath(const FileWork& work, const Options& options);
// Puts back the old content a stopped run kept of the file of work, saying
// so on standard error, and reads and scans the file again. False when
// there was none.
bool PutBackStopped(FileWork& work, const Options& options);
// What a check or a diff says of such a file.
std::string StoppedCause(const FileWork& work);

// Whether the file of work was met before in this run (a link, another
// name, a path given twice): a rewrite would find it converted then, so a
// check or a diff shows it once.
class SeenFiles {
 public:
  bool MetBefore(const FileWork& work) {
    return work.Entry.From != Origin::StandardInput && !seen_.insert({work.Stamp.Volume, work.Stamp.Index}).second;
  }

 private:
  std::set<std::pair<uint64_t, uint64_t>> seen_;
};

// What a check says of a file that cannot be checked.
std::string FailureCause(const FileWork& work, const Options& options);

// Hands each file's work on to consumer, but for a link the run does not
// follow: a check or a diff lists it as a file it could not read, a
// rewrite or a restore names it on standard error and goes on.
std::unique_ptr<Consumer> ReportingNotFollowed(const Options& options, Consumer& consumer);
