// Support for the tests that run the programs against a misbehaving
// controller: the programs' jobs, a good run of each as the yardstick, runs
// in parallel, and the checks that every run must pass.
#ifndef KAVRO4_TESTS_HOSTILE_SUPPORT_H
#define KAVRO4_TESTS_HOSTILE_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ControllerSim.h"
#include "Misbehaviour.h"
#include "Timepix4Sim.h"
#include "control.pb.h"
#include "run_program.h"
#include "tool_run.h"

namespace hostile {

using testsupport::ProgramResult;

// A program with the arguments of one of its jobs ("-c <controller>" is put
// in front). A program connects alike in all its jobs, so the calls made
// while connecting are tried in its first job only.
struct Job {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  bool connecting = true;
};

inline std::vector<Job> jobs() {
  return {
      {"pktcount", "pktcount", {}},
      {"pktcount_reset", "pktcount", {"-r"}, false},
      {"tenglink", "tenglink", {"-s", "10.0.0.1", "-d", "10.0.0.2:8192", "-b", "9000"}},
      {"tenglink_none", "tenglink", {"none"}, false},
      {"linkshow", "linkshow", {}},
      {"fibrelink", "fibrelink", {"-L", "2560", "-M", "0x0F0F"}},
      {"beatctl_display", "beatctl", {}},
      {"beatctl_configure", "beatctl", {"-p", "10", "-C", "1", "-G", "0"}, false},
  };
}

// A simulated controller with its Timepix4 service, that misbehaves on
// request.
struct Rig {
  kavro4sim::ControllerSim sim;
  kavro4sim::Misbehaviour bad{sim};
  std::shared_ptr<kavro4sim::Timepix4Sim> tpx4 = kavro4sim::Timepix4Sim::attach(sim);
};

using Setup = std::function<void(Rig&)>;

// The controller every run starts from: the demo controller, whose chip's
// Top half sends heartbeats (shift 4) and processes status packets, and
// whose Bottom half does nothing.
inline void demoController(Rig& rig) {
  rig.sim.loadDemo();
  rig.tpx4->setChipReg(0, 0xCC02, std::string("\x00\x95", 2));
  rig.tpx4->setChipReg(0, 0x4C02, std::string("\x00\x00", 2));
}

const std::chrono::milliseconds kRunTimeout(20000);

// Runs `job` against a demo controller that `setup` has changed; `sim`, when
// given, receives the controller's recorded calls.
inline ProgramResult runJob(const Job& job, const Setup& setup,
                            std::vector<kavro4sim::RecordedCall>* calls = nullptr) {
  Rig rig;
  kavro4sim::ControllerSim& sim = rig.sim;
  demoController(rig);
  if (setup) setup(rig);
  ProgramResult r;
  if (!sim.start()) {
    r.failure = "the simulator did not start";
    return r;
  }
  std::vector<std::string> args = {"-c", sim.target()};
  args.insert(args.end(), job.args.begin(), job.args.end());
  r = testsupport::runProgram(testsupport::toolPath(job.program), args, kRunTimeout);
  sim.stop();
  if (calls) *calls = sim.calls();
  return r;
}

// Runs fn(0) .. fn(n-1) on a few threads.
inline void runInParallel(size_t n, const std::function<void(size_t)>& fn) {
  const size_t threads = std::min<size_t>(n, 4);
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) fn(i);
    });
  }
  for (std::thread& t : pool) t.join();
}

// One call that a good run made.
struct Call {
  std::string method;
  int occurrence = 0;  // how many calls of the same method came before it
  bool write = false;  // a register-map call that writes

  // Calls of one kind behave alike: each call while connecting is a kind of
  // its own, in the job every method (register reads and writes apart).
  std::string kind(bool connecting) const {
    if (connecting) return method + "#" + std::to_string(occurrence);
    return method + (write ? " write" : "");
  }
};

// A good run of a job against the demo controller.
struct Baseline {
  bool ok = false;
  std::string problem;
  std::string out;
  std::vector<Call> calls;
  size_t connectCalls = 0;  // calls made while connecting (the first ones)
};

inline Baseline baseline(const Job& job) {
  Baseline base;
  std::vector<kavro4sim::RecordedCall> recorded;
  const ProgramResult r = runJob(job, nullptr, &recorded);
  std::ostringstream why;
  why << r;
  if (r.exitStatus != 0 || r.termSignal != 0 || r.timedOut || r.out.find("###") != std::string::npos) {
    base.problem = "the good run failed: " + why.str();
    return base;
  }
  base.out = r.out;
  std::map<std::string, int> seen;
  for (const kavro4sim::RecordedCall& rc : recorded) {
    Call c;
    c.method = rc.method;
    c.occurrence = seen[rc.method]++;
    if (rc.method == "ControlInfo/RegMapAccess") {
      const auto& req = rc.as<kavro4::rpc::RegMapActionList>();
      c.write = req.items_size() > 0 && req.items(0).oper() != kavro4::rpc::READ;
    }
    if (rc.method == "ControlInfo/GetPixelChipInfo" && base.connectCalls == 0) {
      base.connectCalls = base.calls.size() + 1;
    }
    base.calls.push_back(c);
  }
  if (base.connectCalls == 0) {
    base.problem = "the good run did not fetch the chip list";
    return base;
  }
  base.ok = true;
  return base;
}

// ---------------------------------------------------------------------------
// Checks.

// A pattern is a text in which "{*}" stands for any text within one line.
inline bool globMatch(const char* p, const char* t) {
  for (;;) {
    if (std::strncmp(p, "{*}", 3) == 0) {
      p += 3;
      for (const char* s = t;; ++s) {
        if (globMatch(p, s)) return true;
        if (*s == '\0' || *s == '\n') return false;
      }
    }
    if (*p == '\0') return *t == '\0';
    if (*p != *t) return false;
    ++p;
    ++t;
  }
}

// The run ended by itself, with status 0 or 1 and no sanitizer report.
inline ::testing::AssertionResult Sane(const ProgramResult& r) {
  const char* reports[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                           "UndefinedBehaviorSanitizer"};
  for (const char* rep : reports) {
    if (r.err.find(rep) != std::string::npos)
      return ::testing::AssertionFailure() << "sanitizer report: " << r;
  }
  if (!r.failure.empty() || r.timedOut || r.termSignal != 0 ||
      (r.exitStatus != 0 && r.exitStatus != 1))
    return ::testing::AssertionFailure() << "did not end by itself with 0 or 1: " << r;
  return ::testing::AssertionSuccess();
}

// Status `status` and standard output matching `pattern`.
inline ::testing::AssertionResult Matches(const ProgramResult& r, int status,
                                          const std::string& pattern) {
  ::testing::AssertionResult sane = Sane(r);
  if (!sane) return sane;
  if (r.exitStatus == status && globMatch(pattern.c_str(), r.out.c_str()))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected status " << status << " and output\n"
                                       << pattern << "<<<\nactual: " << r;
}

// The job could not be done: status 1, a "###" on standard output, and before
// the first one nothing but what a good run prints too.
inline ::testing::AssertionResult Fails(const ProgramResult& r, const std::string& goodOut) {
  ::testing::AssertionResult sane = Sane(r);
  if (!sane) return sane;
  const size_t hashes = r.out.find("###");
  if (r.exitStatus == 1 && hashes != std::string::npos &&
      goodOut.compare(0, hashes, r.out, 0, hashes) == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected a failure after a part of\n"
                                       << goodOut << "<<<\nactual: " << r;
}

// Either the job failed (as Fails says) or it succeeded with status 0 and no
// "###" at all; with `sameOutput`, a success prints what a good run prints,
// apart from lines of its own that begin with "###".
inline ::testing::AssertionResult Honest(const ProgramResult& r, const std::string& goodOut,
                                         bool sameOutput = true) {
  if (r.exitStatus == 1) return Fails(r, goodOut);
  ::testing::AssertionResult sane = Sane(r);
  if (!sane) return sane;
  if (!sameOutput) {
    if (r.out.find("###") == std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status 0 with a ### line: " << r;
  }
  std::string kept;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("###", 0) != 0) kept += line + "\n";
  }
  if (kept == goodOut) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status 0 with another output than\n"
                                       << goodOut << "<<<\nactual: " << r;
}

}  // namespace hostile

#endif  // KAVRO4_TESTS_HOSTILE_SUPPORT_H
