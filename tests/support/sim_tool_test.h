// Fixture for tests that run one built program against a controller
// simulator started in the test process on 127.0.0.1 with a free port.
#ifndef KAVRO4_TESTS_SUPPORT_SIM_TOOL_TEST_H
#define KAVRO4_TESTS_SUPPORT_SIM_TOOL_TEST_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ControllerSim.h"
#include "tool_run.h"

namespace testsupport {

class SimToolTest : public ::testing::Test {
 protected:
  explicit SimToolTest(std::string program) : program_(std::move(program)) {}

  void SetUp() override { ASSERT_TRUE(sim.start("127.0.0.1:0")); }
  void TearDown() override { sim.stop(); }

  // Runs the program with "-c <simulator>" in front of `args`.
  ProgramResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", sim.target()});
    return runTool(program_, args);
  }

  // Runs the program with exactly `args`.
  ProgramResult runWithout(const std::vector<std::string>& args) {
    return runTool(program_, args);
  }

  kavro4sim::ControllerSim sim;

 private:
  std::string program_;
};

}  // namespace testsupport

#endif
