#include <gtest/gtest.h>

#include "app/run.h"
#include "tests/helpers.h"

namespace {

TEST(ReadArguments, TakesTheOptionAndTheLastExistingPath) {
  ScratchDir scratch;
  const std::string file = scratch / "a.php";
  const std::string dir = scratch / "site";
  WriteBytes(file, "<? ?>");
  fs::create_directories(U8(dir));
  const std::string missing = scratch / "missing";
  const std::string pattern = scratch / "*.php";

  struct Case {
    std::vector<std::string> arguments;
    std::string target;
    bool echo;
    bool bad;
  };
  const Case cases[] = {
      {{}, "", true, false},
      {{"-s"}, "", false, false},
      {{file}, file, true, false},
      {{"-s", dir}, dir, false, false},
      {{dir, "-s"}, dir, false, false},
      {{file, dir}, dir, true, false},
      {{dir, file}, file, true, false},
      {{missing}, "", true, true},
      {{dir, missing}, dir, true, true},
      {{"-S", dir}, dir, true, true},
      {{"/s", dir}, dir, true, true},
      {{"-x", dir}, dir, true, true},
      {{dir, pattern}, dir, true, true},
  };
  for (const Case& c : cases) {
    ReadArguments(c.arguments);
    const std::string where = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(TargetPath, c.target) << where;
    EXPECT_EQ(ConvertEcho, c.echo) << where;
    EXPECT_EQ(BadArgument, c.bad) << where;
    EXPECT_EQ(ModifiedCount, 0);
  }
}

}  // namespace
