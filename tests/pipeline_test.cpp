// The pipeline in-process, with a sink that records what it is handed:
// walk order kept whatever the threads, the first failure ends the run, a
// read made stale by a change the sink made is made again, and a file
// larger than the read-ahead allowance waits its turn.

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "commit/backups.h"
#include "pipeline/pipeline.h"
#include "platform/platform.h"
#include "tests/helpers.h"

namespace {

// Holds copies of the path and bytes, because Take gets the FileWork by reference and the checks
// run after the pipeline has ended.
struct Taken {
  std::string Path;
  std::string Bytes;
};

// Take rethrows a failed read, passes over work that was not scanned, and records the rest before
// asking OnTake, whose answer it hands back. True tells the pipeline that the sink changed
// something on disk, so that reads made ahead may be stale; without an OnTake the answer is false.
class RecordingSink : public Sink {
 public:
  std::function<bool(FileWork&)> OnTake;
  std::vector<Taken> Seen;
  ReadPlan ToRead;

  const ReadPlan& Plan() const override { return ToRead; }

  bool Take(FileWork& work) override {
    if (work.Kind == WorkKind::Failed) std::rethrow_exception(work.Failure);
    if (work.Kind != WorkKind::Scanned) return false;
    // The copy is made before OnTake runs, so Seen holds the bytes as they were handed over and
    // already counts the current file when OnTake looks at it.
    Seen.push_back({work.Entry.Path, std::string(work.Whole())});
    return OnTake ? OnTake(work) : false;
  }
  int Finish() override { return 0; }
};

// A path below the scratch folder, written as the walk writes it.
std::string At(const ScratchDir& scratch, std::string relative) {
  for (char& c : relative)
    if (c == '/') c = platform::kSeparator;
  return scratch / relative;
}

void Process(const std::vector<GivenPath>& paths, unsigned jobs, Sink& sink) {
  platform::SystemFileSystem files;
  ProcessPaths(paths, WalkSettings(), ScanOptions(), jobs, sink, files);
}

std::vector<std::string> PathsOf(const std::vector<Taken>& seen) {
  std::vector<std::string> paths;
  for (const Taken& taken : seen) paths.push_back(taken.Path);
  return paths;
}

TEST(Pipeline, HandsEveryScriptInWalkOrderWhateverTheThreads) {
  ScratchDir scratch;
  // Sizes run from 5 bytes to 299 * 37 + 5 = 11068, spread over seven folders, so reads on several
  // threads can end in another order than the walk's.
  for (int i = 0; i < 300; ++i)
    WriteBytes(At(scratch, ("site/d" + std::to_string(i % 7)) + "/" + std::to_string(i) + ".php"),
               std::string(static_cast<size_t>(i) * 37, 'x') + "<? ?>");
  WriteBytes(At(scratch, "site/notes.txt"), "no script");
  std::vector<std::string> expected;
  platform::SystemFileSystem files;
  // The expected order comes from a separate walk, not from a written list, so the test assumes
  // nothing about how folders are sorted; IsScript keeps notes.txt out of it.
  WalkPaths({GivenPath{At(scratch, "site"), false}}, WalkSettings(), files, [&](WalkEntry&& entry) {
    if (IsScript(entry, ScanOptions())) expected.push_back(entry.Path);
  });
  for (unsigned jobs : {1u, 2u, 8u}) {
    RecordingSink sink;
    Process({GivenPath{At(scratch, "site"), false}}, jobs, sink);
    EXPECT_EQ(PathsOf(sink.Seen), expected) << jobs << " jobs";
    for (const Taken& taken : sink.Seen) EXPECT_EQ(taken.Bytes, ReadBytes(taken.Path));
  }
}

TEST(Pipeline, EndsAtTheFirstFailureTheSinkRaises) {
  ScratchDir scratch;
  for (int i = 0; i < 100; ++i) WriteBytes(At(scratch, ("site/" + std::to_string(i)) + ".php"), "<? ?>");
  for (unsigned jobs : {1u, 8u}) {
    RecordingSink sink;
    sink.OnTake = [&](FileWork&) -> bool {
      // Seen already includes the current file, so the throw comes during the tenth Take, and
      // exactly ten entries afterwards show that no eleventh file was recorded.
      if (sink.Seen.size() == 10) throw std::runtime_error("tenth");
      return false;
    };
    EXPECT_THROW(Process({GivenPath{At(scratch, "site"), false}}, jobs, sink), std::runtime_error);
    EXPECT_EQ(sink.Seen.size(), 10u) << jobs << " jobs";
  }
}

TEST(Pipeline, ReadsAgainAFileTheSinkChangedUnderAnotherName) {
  ScratchDir scratch;
  WriteBytes(At(scratch, "site/a.php"), "<? old ?>");
  // Both names lead to one file, so writing through site/a.php also changes what second.php reads.
  // The second name is given last, with fifty files in between.
  fs::create_hard_link(U8(At(scratch, "site/a.php")), U8(At(scratch, "second.php")));
  for (int i = 0; i < 50; ++i) WriteBytes(At(scratch, ("more/" + std::to_string(i)) + ".php"), "<? ?>");
  for (unsigned jobs : {1u, 8u}) {
    // The run before left the new text in the file, so the old one is put back for each number of
    // jobs.
    WriteBytes(At(scratch, "site/a.php"), "<? old ?>");
    RecordingSink sink;
    // The first name is changed in place when it is taken: the second,
    // read ahead meanwhile, must be seen as it is then.
    sink.OnTake = [&](FileWork& work) {
      if (work.Entry.Path != At(scratch, "site/a.php")) return false;
      // Mode "r+b" writes over the existing file without truncating or replacing it, so the link
      // holds. Old and new text are both 9 bytes long, so the size alone does not give the change
      // away.
      std::FILE* file = std::fopen((At(scratch, "site/a.php")).c_str(), "r+b");
      std::fputs("<? new ?>", file);
      std::fclose(file);
      return true;
    };
    Process({GivenPath{At(scratch, "site"), true}, GivenPath{At(scratch, "more"), true},
                  GivenPath{At(scratch, "second.php"), true}},
                 jobs, sink);
    ASSERT_FALSE(sink.Seen.empty());
    EXPECT_EQ(sink.Seen.back().Path, At(scratch, "second.php"));
    EXPECT_EQ(sink.Seen.back().Bytes, "<? new ?>") << jobs << " jobs";
  }
}

TEST(Pipeline, ReadsAgainABackupTheSinkChangedUnderAnotherName) {
  ScratchDir scratch;
  // Two scripts whose backups are one file under two names: changing the
  // first one's backup changes what was read ahead for the second.
  WriteBytes(At(scratch, "first/a.php"), "<?php ?>");
  for (int i = 0; i < 50; ++i) WriteBytes(At(scratch, ("more/" + std::to_string(i)) + ".php"), "<? ?>");
  WriteBytes(At(scratch, "second/z.php"), "<?php ?>");
  for (unsigned jobs : {1u, 8u}) {
    WriteBytes(At(scratch, "first/a.php.bak"), "<? ?>");
    // The link is made afresh for each run: create_hard_link throws when the new name exists, and
    // remove merely returns false on the first run, when it does not.
    fs::remove(U8(At(scratch, "second/z.php.bak")));
    fs::create_hard_link(U8(At(scratch, "first/a.php.bak")), U8(At(scratch, "second/z.php.bak")));
    RecordingSink sink;
    sink.ToRead.FindEdits = false;
    sink.ToRead.ReadBeside = ReadBeside([](const WalkEntry& entry) { return entry.Path + ".bak"; });
    std::map<std::string, uint64_t> backupSizes;
    sink.OnTake = [&](FileWork& work) {
      const BackupLook& backup = BackupLookOf(work);
      // Noted before the append below, so the first script records 5 bytes; the append adds 12,
      // and the second script must record 17.
      if (backup.State == BackupState::Found) backupSizes[work.Entry.Path] = backup.Stamp.Size;
      if (work.Entry.Path != At(scratch, "first/a.php")) return false;
      std::FILE* file = std::fopen(backup.Path.c_str(), "ab");
      std::fputs("<? longer ?>", file);
      std::fclose(file);
      return true;
    };
    Process({GivenPath{At(scratch, "first"), true}, GivenPath{At(scratch, "more"), true},
             GivenPath{At(scratch, "second/z.php"), true}},
            jobs, sink);
    EXPECT_EQ(backupSizes[At(scratch, "first/a.php")], 5u);
    EXPECT_EQ(backupSizes[At(scratch, "second/z.php")], 17u) << jobs << " jobs";
  }
}

TEST(Pipeline, ReadsAFileLargerThanTheAllowanceInItsTurn) {
  ScratchDir scratch;
  WriteBytes(At(scratch, "site/0.php"), "<? ?>");
  // 1.php is 4101 bytes over the whole allowance and 2.php takes a little over half of it, yet
  // both must arrive whole and in walk order.
  WriteBytes(At(scratch, "site/1.php"), std::string(kReadAheadBytes + 4096, 'x') + "<? ?>");
  WriteBytes(At(scratch, "site/2.php"), std::string(kReadAheadBytes / 2, 'y') + "<? ?>");
  for (int i = 3; i < 40; ++i) WriteBytes(At(scratch, ("site/" + std::to_string(i)) + ".php"), "<? ?>");
  std::vector<std::string> expected;
  platform::SystemFileSystem files;
  WalkPaths({GivenPath{At(scratch, "site"), false}}, WalkSettings(), files, [&](WalkEntry&& entry) {
    expected.push_back(entry.Path);
  });
  RecordingSink sink;
  Process({GivenPath{At(scratch, "site"), false}}, 8, sink);
  EXPECT_EQ(PathsOf(sink.Seen), expected);
  for (const Taken& taken : sink.Seen) EXPECT_EQ(taken.Bytes.size(), fs::file_size(U8(taken.Path)));
}

}  // namespace
