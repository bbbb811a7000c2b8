// The command runner: real programs, no shell of its own, standard output then standard
// error, and the exit status folded into the text.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_linux.h"
#include "harness.h"

namespace vexilo {
namespace {

using Clock = std::chrono::steady_clock;

// Each row pairs an argument vector with the exact text RunCommand2 must return. Standard output
// comes first, then standard error. A non-zero exit adds the prefix "error code N ::: ", and death
// by a signal shows N as -1. A program that can't be started gives an empty text with no prefix at
// all.
TEST(RunCommand2, OutputAndExitStatus) {
  const test::TempDir dir("vxcmd");
  const std::string script = dir.path() + "/script";
  const std::string not_executable = dir.path() + "/plain";
  // The script prints its argument count and its first argument, so "1:one two" shows that an
  // argument with a space arrives as one argument.
  test::WriteFile(script, "#!/bin/sh\nprintf '%s' \"$#:$1\"\n", 0755);
  // Mode 0644 leaves the file without execute bits. Running it must give an empty text, the same
  // as a program that isn't installed.
  test::WriteFile(not_executable, "#!/bin/sh\necho never\n", 0644);

  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {"success", {"sh", "-c", "printf x"}, "x"},
      {"silent success", {"true"}, ""},
      {"stdout then stderr", {"sh", "-c", "printf a; printf b >&2"}, "ab"},
      {"stderr written first", {"sh", "-c", "printf b >&2; sleep 0.2; printf a"}, "ab"},
      {"exit status 3", {"sh", "-c", "printf x; exit 3"}, "error code 3 ::: x"},
      {"exit status 1 without output", {"sh", "-c", "exit 1"}, "error code 1 ::: "},
      {"failure with both streams", {"sh", "-c", "printf out; printf err >&2; exit 2"}, "error code 2 ::: outerr"},
      {"ended by a signal", {"sh", "-c", "printf before; kill -9 $$"}, "error code -1 ::: before"},
      {"arguments are not split or expanded", {"printf", "%s|", "a b", "$HOME", "*", ""}, "a b|$HOME|*||"},
      {"a path is run as given", {script, "one two"}, "1:one two"},
      {"standard input is empty", {"cat"}, ""},
      {"program not installed", {"vexilo-no-such-program"}, ""},
      {"program not executable", {not_executable}, ""},
      {"missing path", {dir.path() + "/none"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RunCommand2(c.args), c.text) << c.name;
}

TEST(RunCommand2, LargeOutputOnBothStreams) {
  // More than any pipe holds, on both streams at once: neither may block the other.
  const std::string text =
      RunCommand2({"sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' o & head -c 2000000 /dev/zero | tr '\\0' e >&2; wait"});
  // That is 3,000,000 'o' bytes plus 2,000,000 'e' bytes. The two checks below show that every
  // byte of standard output comes before every byte of standard error, even though both were
  // written at the same time.
  ASSERT_EQ(text.size(), 5000000u);
  EXPECT_EQ(text.find_first_not_of('o'), 3000000u);
  EXPECT_EQ(text.find_first_not_of('e', 3000000), std::string::npos);
}

// Takes the full 20 seconds of the limit.
TEST(RunCommand2, KilledAtTheTimeLimit) {
  const auto start = Clock::now();
  const std::string text = RunCommand2({"sh", "-c", "printf early; exec sleep 30"});
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(text, "error code -1 ::: early");
  // The 19 to 28 second window surrounds the 20-second limit and allows for scheduling delay. The
  // child's own 30-second sleep would go past the upper bound.
  EXPECT_GE(elapsed, std::chrono::seconds(19));
  EXPECT_LT(elapsed, std::chrono::seconds(28));
}

}  // namespace
}  // namespace vexilo
