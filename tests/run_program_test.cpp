// The process runner that the program tests rely on: output streams kept
// apart, exit status and signals reported, runaway programs stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "run_program.h"

namespace {

using testsupport::runProgram;

// Separate stdout and stderr, an unterminated line and exit 3 must all come back as given.
TEST(RunProgram, KeepsStdoutStderrAndExitStatusApart) {
  const auto r = runProgram("/bin/sh", {"-c", "printf 'out\\n'; printf 'err' >&2; exit 3"});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.failure, "");
}

// Spaces, $HOME and * come back literally, as no shell splits or expands them.
TEST(RunProgram, PassesArgumentsUnchangedWithoutAShell) {
  const auto r = runProgram("/bin/echo", {"a  b", "$HOME", "*"});
  EXPECT_EQ(r.out, "a  b $HOME *\n");
  EXPECT_EQ(r.exitStatus, 0);
}

// Both outputs exceed a usual pipe buffer, so both pipes must be drained while the child runs.
TEST(RunProgram, CapturesOutputLargerThanAPipeBuffer) {
  const auto r = runProgram("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"});
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 200000u);
  EXPECT_EQ(r.exitStatus, 0);
}

// The shell kills itself with SIGTERM: no exit status (-1), signal 15.
TEST(RunProgram, ReportsTheSignalThatEndedTheProgram) {
  const auto r = runProgram("/bin/sh", {"-c", "kill -TERM $$"});
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_EQ(r.termSignal, 15);
}

// A 30 s sleep under a 200 ms limit must end by SIGKILL well before 10 s.
TEST(RunProgram, KillsAProgramThatRunsTooLong) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = runProgram("/bin/sleep", {"30"}, std::chrono::milliseconds(200));
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, 9);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// cat ends at once with no output only if its input is empty.
TEST(RunProgram, StandardInputIsEmpty) {
  const auto r = runProgram("/bin/cat", {});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_FALSE(r.timedOut);
}

TEST(RunProgram, ReportsAProgramThatCannotBeStarted) {
  const auto r = runProgram("/nonexistent/program", {});
  EXPECT_NE(r.failure, "");
  EXPECT_EQ(r.exitStatus, -1);
}

}  // namespace
