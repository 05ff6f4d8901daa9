// Every program against a controller that misbehaves: for each call that a
// program's run makes, the controller answers that call (and only that one)
// with bytes that do not parse, a reply that parses to nothing, a reply with
// more in it than asked for, a reply too large to receive, a failed status,
// a closed connection or a long silence. Whatever happens, the program must
// end on its own, without a crash or sanitizer report, either with the
// output of a good run (status 0) or with a "###" line and status 1, and
// with nothing false printed before that line. Where the outcome is defined
// to the character, the output is compared exactly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ControllerSim.h"
#include "Misbehaviour.h"
#include "hostile_support.h"
#include "run_program.h"
#include "tool_run.h"

namespace {

using kavro4sim::Misdeed;
using testsupport::ProgramResult;
using namespace hostile;

// ---------------------------------------------------------------------------
// What a misdeed does to the call it hits, as the client sees it.

enum class Effect {
  Lost,   // the call fails
  Blank,  // the call succeeds with a reply whose fields are all defaults
  Real,   // the call succeeds with the real reply
  Cut,    // the connection ends under the call (the calls right after may fail too)
};

// The misdeeds of the table; FailStatus is SimCore's failed status.
enum class Bad {
  Garbage,
  UnendedGroup,
  Truncated,
  InvalidUtf8,
  EmptyBytes,
  MismatchedWireTypes,
  UnknownAdded,
  Oversized,
  Disconnect,
  Silence,
  FailStatus,
};

const char* name(Bad b) {
  switch (b) {
    case Bad::Garbage: return "Garbage";
    case Bad::UnendedGroup: return "UnendedGroup";
    case Bad::Truncated: return "Truncated";
    case Bad::InvalidUtf8: return "InvalidUtf8";
    case Bad::EmptyBytes: return "EmptyBytes";
    case Bad::MismatchedWireTypes: return "MismatchedWireTypes";
    case Bad::UnknownAdded: return "UnknownAdded";
    case Bad::Oversized: return "Oversized";
    case Bad::Disconnect: return "Disconnect";
    case Bad::Silence: return "Silence";
    case Bad::FailStatus: return "FailStatus";
  }
  return "?";
}

const Bad kAllBad[] = {Bad::Garbage,      Bad::UnendedGroup, Bad::Truncated,
                       Bad::InvalidUtf8,  Bad::EmptyBytes,   Bad::MismatchedWireTypes,
                       Bad::UnknownAdded, Bad::Oversized,    Bad::Disconnect,
                       Bad::Silence,      Bad::FailStatus};

Effect effectOf(Bad b, const std::string& method) {
  switch (b) {
    case Bad::Garbage:
    case Bad::UnendedGroup:
    case Bad::Truncated:
    case Bad::Oversized:
    case Bad::FailStatus:
      return Effect::Lost;
    case Bad::InvalidUtf8:
      return kavro4sim::replyHoldsText(method) ? Effect::Lost : Effect::Real;
    case Bad::EmptyBytes:
    case Bad::MismatchedWireTypes:
      return Effect::Blank;
    case Bad::UnknownAdded:
    case Bad::Silence:
      return Effect::Real;
    case Bad::Disconnect:
      return Effect::Cut;
  }
  return Effect::Real;
}

// Misdeeds tried on every call of a run; the others only on the first call
// of each kind (see Call::kind).
bool onEveryCall(Bad b) {
  return b == Bad::Truncated || b == Bad::EmptyBytes || b == Bad::Disconnect;
}

const char* const kFailMessage = "hostile controller";
const std::chrono::milliseconds kSilence(1200);

void injure(kavro4sim::ControllerSim& sim, kavro4sim::Misbehaviour& bad, Bad b,
            const std::string& method, int skip) {
  switch (b) {
    case Bad::FailStatus:
      sim.failCall(method, grpc::StatusCode::UNAVAILABLE, kFailMessage, 1, skip);
      return;
    case Bad::Silence:
      bad.silence(method, kSilence, 1, skip);
      return;
    case Bad::Garbage: bad.set(method, Misdeed::Garbage, 1, skip); return;
    case Bad::UnendedGroup: bad.set(method, Misdeed::UnendedGroup, 1, skip); return;
    case Bad::Truncated: bad.set(method, Misdeed::Truncated, 1, skip); return;
    case Bad::InvalidUtf8: bad.set(method, Misdeed::InvalidUtf8, 1, skip); return;
    case Bad::EmptyBytes: bad.set(method, Misdeed::EmptyBytes, 1, skip); return;
    case Bad::MismatchedWireTypes: bad.set(method, Misdeed::MismatchedWireTypes, 1, skip); return;
    case Bad::UnknownAdded: bad.set(method, Misdeed::UnknownAdded, 1, skip); return;
    case Bad::Oversized: bad.set(method, Misdeed::Oversized, 1, skip); return;
    case Bad::Disconnect: bad.set(method, Misdeed::Disconnect, 1, skip); return;
  }
}

// ---------------------------------------------------------------------------
// The expected outcome of one run.

// Where the program stands when the call is hit.
bool isIdentityCall(const std::string& method) {
  return method == "ControlInfo/GetVersion" || method == "ControlInfo/GetFirmwareVersion" ||
         method == "ControlInfo/GetSerial" || method == "ControlInfo/GetChipBoardInfo" ||
         method == "ControlInfo/GetPixelChipInfo";
}

// The line a program's job prints when `call` of its job fails, as a
// pattern, or "" when the generic check says enough.
std::string jobFailureLines(const Job& job, const Call& call, const std::string& message) {
  if (call.method == "DataStream/GetConfig")
    return "### DataStream::GetConfig(): " + message + "\n###Error in getStreamConfig()\n";
  if (call.method == "DataStream/ConfigXGbe")
    return "### DataStream::ConfigXGbe(): " + message + "\n###Error in config10GbE()\n";
  if (call.method == "DataStream/ConfigNone")
    return "### DataStream::ConfigNone(): " + message + "\n###Error in configNone()\n";
  if (call.method == "DataStream/ConfigOptical")
    return "### DataStream::ConfigOptical(): " + message + "\n### Error configuring KAVRO4 Optical\n";
  (void)job;
  return "";
}

::testing::AssertionResult expected(const Job& job, const Baseline& base, size_t pos, Bad b,
                                    const ProgramResult& r) {
  const Call& call = base.calls[pos];
  const Effect effect = effectOf(b, call.method);
  const std::string message = b == Bad::FailStatus ? kFailMessage : "{*}";

  if (pos < base.connectCalls) {
    // While the connection is being made.
    if (effect == Effect::Cut) return Honest(r, base.out);
    if (isIdentityCall(call.method) || effect == Effect::Real) return Matches(r, 0, base.out);
    // One of the two firmware register reads of the connection.
    const std::string addr = call.occurrence == 0 ? "0x0" : "0x7c";
    const std::string why = effect == Effect::Blank ? "reply held no value" : message;
    return Matches(r, 0, "### ControlInfo::RegMapAccess(addr=" + addr + "): " + why + "\n" +
                             base.out);
  }

  // During the program's job.
  if (effect == Effect::Real) return Matches(r, 0, base.out);
  if (effect == Effect::Blank) {
    if (call.method == "ControlInfo/RegMapAccess") {
      if (call.write) return Matches(r, 0, base.out);
      return Fails(r, base.out);
    }
    if (call.method == "DataStream/GetConfig") return Matches(r, 0, "<none>\n");
    if (call.method == "Timepix4/ReadReg") return Honest(r, base.out, /*sameOutput=*/false);
    // The other calls' replies are not read.
    return Matches(r, 0, base.out);
  }
  // Lost or cut: the call failed, so the job did.
  const std::string lines = jobFailureLines(job, call, message);
  if (!lines.empty() && effect == Effect::Lost) return Matches(r, 1, base.out + lines);
  return Fails(r, base.out);
}

// ---------------------------------------------------------------------------

struct TableParam {
  Job job;
  Bad bad;
};

std::string paramName(const ::testing::TestParamInfo<TableParam>& info) {
  return info.param.job.name + "_" + name(info.param.bad);
}

std::vector<TableParam> tableParams() {
  std::vector<TableParam> params;
  for (const Job& job : jobs()) {
    for (Bad b : kAllBad) params.push_back({job, b});
  }
  return params;
}

class HostileTable : public ::testing::TestWithParam<TableParam> {};

TEST_P(HostileTable, EveryCallOfTheRun) {
  const Job& job = GetParam().job;
  const Bad b = GetParam().bad;
  if (!programBuilt(job.program)) GTEST_SKIP() << job.program << " is not built";

  const Baseline base = baseline(job);
  ASSERT_TRUE(base.ok) << base.problem;

  // The calls to hit: every call, or the first of each kind.
  std::vector<size_t> positions;
  std::set<std::string> kinds;
  for (size_t i = 0; i < base.calls.size(); ++i) {
    if (onEveryCall(b) || kinds.insert(base.calls[i].kind(i < base.connectCalls)).second) {
      positions.push_back(i);
    }
  }

  std::vector<ProgramResult> results(positions.size());
  runInParallel(positions.size(), [&](size_t n) {
    const Call& call = base.calls[positions[n]];
    results[n] = runJob(job, [&](kavro4sim::ControllerSim& sim, kavro4sim::Misbehaviour& bad) {
      injure(sim, bad, b, call.method, call.occurrence);
    });
  });
  for (size_t n = 0; n < positions.size(); ++n) {
    const Call& call = base.calls[positions[n]];
    EXPECT_TRUE(expected(job, base, positions[n], b, results[n]))
        << "call " << positions[n] << ": " << call.method << " #" << call.occurrence;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, HostileTable, ::testing::ValuesIn(tableParams()), paramName);

}  // namespace
