// Runs a program as a child process (no shell in between) and captures its
// standard output, standard error and how it ended.
#ifndef KAVRO4_TESTS_SUPPORT_RUN_PROGRAM_H
#define KAVRO4_TESTS_SUPPORT_RUN_PROGRAM_H

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramResult {
  std::string out;       // everything the program wrote to standard output
  std::string err;       // everything the program wrote to standard error
  int exitStatus = -1;   // exit status when the program exited normally, else -1
  int termSignal = 0;    // the signal that ended the program, else 0
  bool timedOut = false; // the program was killed because it ran too long
  std::string failure;   // set when the program could not be started at all
};

// Starts `path` with `args` (argv[1] onwards; argv[0] is `path`), standard
// input from /dev/null, and waits until it ends. A program that runs longer
// than `timeout` is killed with SIGKILL and reported as timed out.
ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Readable summary for test failure messages.
std::ostream& operator<<(std::ostream& os, const ProgramResult& result);

}  // namespace testsupport

#endif
