// Helpers for tests that run the built command-line programs.
#ifndef KAVRO4_TESTS_SUPPORT_TOOL_RUN_H
#define KAVRO4_TESTS_SUPPORT_TOOL_RUN_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"

namespace testsupport {

// Full path of a built program (or of kavro4sim).
std::string toolPath(const std::string& program);

// Runs a built program with `args`.
ProgramResult runTool(const std::string& program, const std::vector<std::string>& args);

// Succeeds when the program ended normally with `status` and wrote exactly
// `out` and `err`; otherwise describes every difference.
::testing::AssertionResult Ran(const ProgramResult& result, int status, const std::string& out,
                               const std::string& err = "");

// The predefined controller addresses as a usage text lists them: one line
// per entry behind `indent` blanks.
std::string ctrlAddrListing(int indent);

// A loopback TCP port on which nothing listens (connections are refused).
int closedLoopbackPort();

}  // namespace testsupport

#endif
