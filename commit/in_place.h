#pragma once
// Scripts with other names (hard links) are written in place, so that
// every name sees the new text. Where the file system keeps a journal
// (Abilities::Journal), the journal beside such a script holds its old and
// its new text while it is written: a run killed midway leaves the script
// part old, part new, and the next run puts the old text back. A journal is
// trusted only where this tool, run by the same user, made it for that
// very file, and only over a script provably torn between the two texts it
// holds. Elsewhere the script is written in place once a copy of its old
// text (its backup, or a temporary copy) is on disk.

#include <string>
#include <string_view>

#include "commit/steps.h"

// The old text a stopped run kept of a file it was writing in place, in a
// journal beside it, as a later run finds it.
struct StoppedRewrite {
  enum class Kind {
    None,      // no journal
    Torn,      // the file is part old, part new: the journal puts it back
    Finished,  // the file holds the old or the new text whole: the journal
               // only goes
    Foreign,   // not a journal this tool made for the file as it stands:
               // left as it is (Cause says why)
  };
  Kind State = Kind::None;
  std::string Path;   // the journal's
  std::string Cause;  // for Foreign
  platform::FileStamp Journal;  // as it was looked at
};

// Writes what contents makes over the script open as file (read as old), at
// target, in place under a journal: the journal is on disk first, the room
// the new text needs is taken before a byte of the script is written, and a
// write that fails puts the old text back. Changed, with the journal gone,
// when the script is no longer what was read. Closes the file.
WriteOutcome WriteInPlace(platform::FileSystem& files, platform::OpenFile& file, const platform::Place& target,
                          std::string_view old, const platform::ContentWriter& contents);

// Writes what contents makes over the file at target, from its start, and
// cuts it there; with flush, on disk before it returns. Raises naming
// shownPath, or EWriteError naming it and copy, the file that keeps its old
// text when it is left part written.
void WriteOver(platform::FileSystem& files, const platform::Place& target, const std::string& shownPath,
               const platform::ContentWriter& contents, bool flush, const std::string& copy);

// The rewrite of a script with other names, open as file, at target: a
// copy of its old text first, as the backup at backup (marked as markOf's)
// or, without one, where the file system keeps no journal, as a temporary
// copy; then the new text in place. See Rewrite.
WriteOutcome RewriteInPlace(platform::FileSystem& files, platform::OpenFile& file, const platform::Place& target,
                            std::string_view old, const platform::ContentWriter& contents,
                            const platform::Place& backup, const std::string& markOf);

// The journal a stopped run left beside the script open as file, judged
// against what the script holds (bytes, as read now).
StoppedRewrite FindStoppedRewrite(platform::FileSystem& files, platform::OpenFile& file, std::string_view bytes);

// Puts the old text of a Torn script back from its journal and removes the
// journal; for a Finished one only removes it. Changed when the script or
// the journal is no longer as found. Raises EInOutError naming the script,
// or EWriteError.
WriteOutcome SettleStoppedRewrite(platform::FileSystem& files, platform::OpenFile& file, const StoppedRewrite& found);
