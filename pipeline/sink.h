#pragma once
// What a run does with the work of each file, in walk order: rewrite it,
// list what it holds, show the change as a diff, or restore a backup.

#include <cstdint>

#include "scan/work.h"

class Consumer {
 public:
  virtual ~Consumer() = default;
  // Acts on one file's work. Returns whether it changed a file, so that
  // what was read ahead of it is looked at again before it is used.
  virtual bool Take(FileWork& work) = 0;
  // After the last file: the summary. Returns the exit status.
  virtual int Finish() = 0;
};
