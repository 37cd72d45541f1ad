#pragma once
// What a run does with the work of each file, in walk order: rewrite it,
// list what it holds, show the change as a diff, restore a backup, or
// write it to standard output. One sink for each mode; the pipeline hands
// it the files and knows nothing of what it does.

#include <cstdint>
#include <string>
#include <vector>

#include "scan/work.h"

class Sink {
 public:
  virtual ~Sink() = default;
  // What it needs read of each file.
  virtual const ReadPlan& Plan() const {
    static const ReadPlan scanOnly;
    return scanOnly;
  }
  // Whether what it writes can stand at paths other than those of the files
  // read for it, where a read made ahead may have found nothing or
  // something else: backups named like scripts, or kept in a folder of
  // their own. Then every read made before its latest change is looked at
  // again.
  virtual bool WritesElsewhere() const { return false; }
  // Acts on one file's work. Returns whether it changed what work read (the
  // file, under any of its names, and the backup looked at with it), so
  // that what was read ahead of them is looked at again before it is used.
  virtual bool Take(FileWork& work) = 0;
  // After the last file: the summary. Returns the exit status.
  virtual int Finish() = 0;
  // The scripts it has changed so far (converted or restored; for a check,
  // found to need it).
  virtual int32_t ModifiedCount() const { return 0; }
  // What the run says on standard error once it has ended and said all
  // else: empty for nothing.
  virtual std::vector<std::string> Summary() const { return {}; }
  // What it says when a stop (Ctrl-C, SIGTERM) ends the run: how far it got,
  // and the commands to finish and to undo it. Empty for nothing.
  virtual std::vector<std::string> WaysOn() const { return {}; }
};
