// Every program against a controller that misbehaves: for each call that a
// program's run makes, the controller answers that call (and only that one)
// with bytes that do not parse, a reply that parses to nothing, a reply with
// more in it than asked for, a reply too large to receive, a failed status,
// a closed connection or a long silence. Whatever happens, the program must
// end on its own, without a crash or sanitizer report, either with the
// output of a good run (status 0; or, where a reply that parses to nothing
// is a valid answer, what that answer means) or with a "###" line and
// status 1, with nothing false printed before that line. Where the outcome
// is defined to the character, the output is compared exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ControllerSim.h"
#include "Misbehaviour.h"
#include "NotGrpcListener.h"
#include "pixelchip.pb.h"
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
  // Only expected() reads these effects. Lost and Cut lead to failure checks, and Blank leads to
  // the per-method cases. Real expects the good run's output.
  Lost,   // the call fails
  Blank,  // the call succeeds with a reply whose fields are all defaults
  Real,   // the call succeeds with the real reply
  Cut,    // the connection ends under the call (the calls right after may fail too)
};

// The misdeeds of the table; FailStatus is SimCore's failed status.
enum class Bad {
  // injure() maps each value onto one Misdeed of Misbehaviour, except FailStatus and Silence,
  // which use the simulator's status and delay hooks. effectOf() gives what the client then sees.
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

// Used for test parameter names and PrintTo. The "?" return is reached only for a value outside
// the enumerators.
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

// Holds each of the eleven Bad values once, so tableParams() yields eleven parameters per job.
const Bad kAllBad[] = {Bad::Garbage,      Bad::UnendedGroup, Bad::Truncated,
                       Bad::InvalidUtf8,  Bad::EmptyBytes,   Bad::MismatchedWireTypes,
                       Bad::UnknownAdded, Bad::Oversized,    Bad::Disconnect,
                       Bad::Silence,      Bad::FailStatus};

// Judges each misdeed by how the client's call ends. The only outcome that depends on the method
// is InvalidUtf8, which fails a call only when replyHoldsText(method) says the reply carries text.
// Otherwise the bytes decode and the real reply is used.
Effect effectOf(Bad b, const std::string& method) {
  switch (b) {
    case Bad::Garbage:
    case Bad::UnendedGroup:
    case Bad::Truncated:
    case Bad::Oversized:
    case Bad::FailStatus:
      return Effect::Lost;
    case Bad::InvalidUtf8:
      // For example, a reply with no text field parses despite the bad bytes, so the call counts
      // as Real.
      return kavro4sim::replyHoldsText(method) ? Effect::Lost : Effect::Real;
    case Bad::EmptyBytes:
    case Bad::MismatchedWireTypes:
      return Effect::Blank;
    case Bad::UnknownAdded:
    // Silence only delays the answer. The table expects the delayed reply to arrive and the run to
    // print its good output.
    case Bad::Silence:
      return Effect::Real;
    case Bad::Disconnect:
      return Effect::Cut;
  }
  // Reached only for a value outside the enumerators, which keeps every path returning.
  return Effect::Real;
}

// Misdeeds tried on (nearly) every call of a run; the others only on the
// first call of each kind (see Call::kind).
bool onEveryCall(Bad b) {
  // These three are the misdeeds whose outcome depends most on where the run stands. The test loop
  // widens their hits to all connection calls and to short jobs.
  return b == Bad::Truncated || b == Bad::EmptyBytes || b == Bad::Disconnect;
}

// Sent as the failed status's text. expected() then looks for it verbatim. Other misdeeds leave
// the client library to phrase the message, which the patterns match with "{*}".
const char* const kFailMessage = "hostile controller";
// How long the controller stays silent before answering the one injured call.
const std::chrono::milliseconds kSilence(1200);

// Arms one misdeed on `method` through the simulator or Misbehaviour. Each branch passes 1 and
// `skip`, and the test passes the call's occurrence as `skip`. The hit then lands on the call that
// had that occurrence of the method in the baseline run. Each branch returns at once, so exactly
// one hook is armed.
void injure(Rig& rig, Bad b, const std::string& method, int skip) {
  kavro4sim::ControllerSim& sim = rig.sim;
  kavro4sim::Misbehaviour& bad = rig.bad;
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
  // The five identity calls made while connecting. expected() treats a hit on any of them as
  // changing nothing the program prints.
  return method == "ControlInfo/GetVersion" || method == "ControlInfo/GetFirmwareVersion" ||
         method == "ControlInfo/GetSerial" || method == "ControlInfo/GetChipBoardInfo" ||
         method == "ControlInfo/GetPixelChipInfo";
}

// The line a program's job prints when `call` of its job fails, as a
// pattern, or "" when the generic check says enough.
std::string jobFailureLines(const Job& job, const Call& call, const std::string& message) {
  // Each of the four DataStream calls has a known two-line text. The first line is the client's
  // report of the failed call with its message. The second line is the program's own error, which
  // for ConfigOptical has a different form. The message may be "{*}", so the result is a pattern.
  // `job` is not used.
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
  // `pos` indexes the baseline's call list. Positions below connectCalls fall in the connection
  // phase, and later ones fall in the job.
  const Call& call = base.calls[pos];
  const Effect effect = effectOf(b, call.method);
  // Only FailStatus has a message known in advance. Every other misdeed gets a wildcard.
  const std::string message = b == Bad::FailStatus ? kFailMessage : "{*}";

  // While connecting, a failed register read only warns. The program still finishes with status 0
  // and its normal output.
  if (pos < base.connectCalls) {
    // While the connection is being made.
    if (effect == Effect::Cut) return Honest(r, base.out);
    // A Cut may also take down the calls after it, so the run above is held only to the good
    // output through Honest, not to an exact text.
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
    // The client does not use a write's reply, so a blank one changes nothing. A blank read has no
    // value to return, so the job must fail.
    if (call.method == "ControlInfo/RegMapAccess") {
      if (call.write) return Matches(r, 0, base.out);
      return Fails(r, base.out);
    }
    if (call.method == "DataStream/GetConfig") return Matches(r, 0, "<none>\n");
    // A blank register reply reads as zero bits, so the output may differ from the good run but
    // must stay truthful.
    if (call.method == "Timepix4/ReadReg") return Honest(r, base.out, /*sameOutput=*/false);
    // The other calls' replies are not read.
    return Matches(r, 0, base.out);
  }
  // Lost or cut: the call failed, so the job did. The jobs with lines of
  // their own make that one call and print nothing before it.
  const std::string lines = jobFailureLines(job, call, message);
  // Only a Lost call has its text pinned exactly. A Cut, or a job without lines of its own, falls
  // back to the generic failure check against the good output.
  if (!lines.empty() && effect == Effect::Lost) return Matches(r, 1, lines);
  return Fails(r, base.out);
}

// ---------------------------------------------------------------------------

struct TableParam {
  // One program run with its arguments, and the misdeed tried on the calls of that run.
  Job job;
  Bad bad;
};

// gtest uses this to describe a parameter in failure messages, instead of dumping its bytes.
void PrintTo(const TableParam& p, std::ostream* os) { *os << p.job.name << " " << name(p.bad); }

// Gives names such as "<job>_Garbage". gtest accepts only letters, digits and underscores here, so
// job names must keep to those.
std::string paramName(const ::testing::TestParamInfo<TableParam>& info) {
  return info.param.job.name + "_" + name(info.param.bad);
}

// Crosses every job with every misdeed.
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

  // The baseline gives the good output and the ordered list of calls. Each hit position refers to
  // that list.
  const Baseline base = baseline(job);
  ASSERT_TRUE(base.ok) << base.problem;

  // The calls to hit: the first of each kind; for the misdeeds tried on
  // every call, also every call while connecting and every call of a short
  // job, or the last call of a long one (whose calls repeat a few kinds).
  std::vector<size_t> positions;
  std::set<std::string> kinds;
  const size_t jobCalls = base.calls.size() - base.connectCalls;
  // Only jobs flagged `connecting` have their connection calls hit. For the other jobs the loop
  // starts at the first job call.
  for (size_t i = job.connecting ? 0 : base.connectCalls; i < base.calls.size(); ++i) {
    // set::insert reports true only the first time a kind is seen, which makes that call "first".
    // kind() is told whether the call is part of connecting.
    const bool first = kinds.insert(base.calls[i].kind(i < base.connectCalls)).second;
    // Take Truncated on a job of 30 calls. Every connection call is hit, and so are the first call
    // of each job kind and the very last call. A job of 12 calls or fewer has all of its calls
    // hit.
    const bool every = onEveryCall(b) && (i < base.connectCalls || jobCalls <= 12 ||
                                          i + 1 == base.calls.size());
    if (first || every) positions.push_back(i);
  }

  // The results are sized before the runs start, so each parallel run writes only its own slot
  // `n`.
  std::vector<ProgramResult> results(positions.size());
  runInParallel(positions.size(), [&](size_t n) {
    const Call& call = base.calls[positions[n]];
    // `call` is captured by reference. It stays valid because runJob finishes before this worker
    // returns.
    results[n] = runJob(job, [&](Rig& rig) { injure(rig, b, call.method, call.occurrence); });
  });
  // The checks run only after all runs have finished, on the test's own thread.
  for (size_t n = 0; n < positions.size(); ++n) {
    const Call& call = base.calls[positions[n]];
    EXPECT_TRUE(expected(job, base, positions[n], b, results[n]))
        << "call " << positions[n] << ": " << call.method << " #" << call.occurrence;
  }
}

// Creates one test per job and misdeed, named by paramName.
INSTANTIATE_TEST_SUITE_P(Programs, HostileTable, ::testing::ValuesIn(tableParams()), paramName);

// ---------------------------------------------------------------------------
// Odd but well-formed content, where the outcome is defined exactly.

using kavro4::rpc::LinkConfig;
using kavro4::rpc::LinkConfigList;
using Sent = std::function<::testing::AssertionResult(const kavro4sim::ControllerSim&)>;

// ExactOutput compares a case's `out` with this text. When they are equal, it expects the baseline
// run's output instead.
const std::string kGoodRun = "<the output of a good run>";

// One run whose reply content is well formed but unusual. `status` and `out` must both match
// exactly.
struct OddCase {
  std::string name;
  Job job;
  Setup setup;
  int status;
  std::string out;   // a pattern, or kGoodRun
  Sent sent;         // what the controller received, when it matters
};

void PrintTo(const OddCase& c, std::ostream* os) { *os << c.name; }

// Returns a default-constructed Job when no job has the name.
Job jobNamed(const std::string& name) {
  for (const Job& j : jobs()) {
    if (j.name == name) return j;
  }
  return {};
}

// Returns a Setup that builds the list with `fill` when run. The list then becomes the reply to
// stream-config requests. `fill` is copied into the closure, so it may be a temporary.
Setup streams(std::function<void(LinkConfigList&)> fill) {
  return [fill](Rig& rig) {
    LinkConfigList list;
    fill(list);
    rig.sim.setStreamConfig(list);
  };
}

// Appends an entry whose path is cast from a plain int. This lets cases use path numbers the enum
// does not declare.
LinkConfig* entry(LinkConfigList& list, int path) {
  LinkConfig* e = list.add_items();
  e->set_path(static_cast<kavro4::rpc::DataStreamPath>(path));
  return e;
}

// Clears the chip list first, so the controller reports only the chips that `fill` adds.
Setup chips(std::function<void(kavro4sim::ControllerSim&)> fill) {
  return [fill](Rig& rig) {
    rig.sim.clearChips();
    fill(rig.sim);
  };
}

// The one call of `method` carried chip index `idx`; with an empty method,
// every chip register read did.
template <class Request>
Sent sentIdx(const std::string& method, uint32_t idx) {
  return [method, idx](const kavro4sim::ControllerSim& sim) -> ::testing::AssertionResult {
    const auto calls = sim.calls(method.empty() ? "Timepix4/ReadReg" : method);
    // With a method named, exactly one call must have been made. With an empty method, at least
    // one register read is needed, and every read must carry `idx`.
    bool ok = method.empty() ? !calls.empty() : calls.size() == 1;
    for (const auto& c : calls) ok = ok && c.as<Request>().idx() == idx;
    if (ok) return ::testing::AssertionSuccess();
    // The failure reports how many calls were seen and the index of the first, as a clue to what
    // was sent.
    auto f = ::testing::AssertionFailure() << calls.size() << " calls of " << method;
    if (!calls.empty()) f << ", idx " << calls[0].as<Request>().idx();
    return f;
  };
}

// The text that beatctl's display prints for one half. The labels are padded to line up the
// colons.
std::string displayBlock(const char* half, const char* heartbeat, const char* shift,
                         const char* ctrlData, const char* status, const char* global) {
  return std::string("=> ") + half + ":\nHeartbeat       : " + heartbeat +
         "\nHeartbeat period: " + shift + "\nCTRL-DATA test  : " + ctrlData +
         "\nStatus packets  : " + status + "\nGlobal time cntr: " + global + "\n";
}

// The pktcount text for TOP and BOTTOM. Each half has the hit counter, then six control counters
// all showing `ctrl`, then a blank line.
std::string counterBlocks(const std::string& hit, const std::string& ctrl) {
  std::string out;
  for (const char* half : {"TOP", "BOTTOM"}) {
    out += std::string("=> ") + half + "\nHITCOUNTER : " + hit + "\n";
    for (const char* n : {"HEARTBEAT  ", "SHUTTERRISE", "SHUTTERFALL", "T0SYNC     ",
                          "OTHERS     ", "INVALID    "}) {
      out += std::string(n) + ": " + ctrl + "\n";
    }
    out += "\n";
  }
  return out;
}

std::vector<OddCase> oddCases() {
  std::vector<OddCase> cases;
  const Job linkshow = jobNamed("linkshow");

  // Paths 0, 3, 16, -1, 0x7FFFFFFF and 6 are expected to print as "<undefined>" in list order.
  // Each keeps its slow-control chip index, 0 to 5.
  cases.push_back({"linkshow_UndeclaredPaths", linkshow, streams([](LinkConfigList& l) {
                     int n = 0;
                     for (int path : {0, 3, 16, -1, 0x7FFFFFFF, 6}) {
                       entry(l, path)->mutable_sc()->set_idx(static_cast<uint32_t>(n++));
                     }
                   }),
                   0,
                   "=> Stream(s):\n<undefined>:\n  Chip-index=0\n<undefined>:\n  Chip-index=1\n"
                   "<undefined>:\n  Chip-index=2\n<undefined>:\n  Chip-index=3\n"
                   "<undefined>:\n  Chip-index=4\n<undefined>:\n  Chip-index=5\n",
                   nullptr});

  // Each entry has a path but none of its link contents set. After the heading for its path, each
  // entry prints an "Unknown 'link' case" line. The 10GbE heading keeps its trailing space.
  cases.push_back({"linkshow_NoLinkSet", linkshow, streams([](LinkConfigList& l) {
                     for (int path : {1, 2, 4, 8, 0}) entry(l, path);
                   }),
                   0,
                   "=> Stream(s):\nSlow-Control:\n### Unknown 'link' case\n10GbE: \n"
                   "### Unknown 'link' case\n2x10GbE:\n### Unknown 'link' case\nOptical:\n"
                   "### Unknown 'link' case\n<undefined>:\n### Unknown 'link' case\n",
                   nullptr});

  {
    // The expected text is built in the same order as the list, so the 5000 entries must come out
    // unreordered and uncut.
    std::string out = "=> Stream(s):\n";
    for (int i = 0; i < 5000; ++i) out += "Slow-Control:\n  Chip-index=" + std::to_string(i) + "\n";
    cases.push_back({"linkshow_ThousandsOfEntries", linkshow, streams([](LinkConfigList& l) {
                       for (int i = 0; i < 5000; ++i) {
                         entry(l, 1)->mutable_sc()->set_idx(static_cast<uint32_t>(i));
                       }
                     }),
                     0, out, nullptr});
  }

  // Traced from the expected text: primary port 0x0000FFFF prints as "65535,65536", and 0xFFFFFFFF
  // prints as "65535,65535". The secondary port and chip index print as the full unsigned
  // 4294967295. The 2x10GbE primary's 0xFFFF0000 prints as 0.
  cases.push_back(
      {"linkshow_PortWordExtremes", linkshow, streams([](LinkConfigList& l) {
         entry(l, 2)->mutable_xgbe()->mutable_primary()->set_port(0x0000FFFF);
         auto* x = entry(l, 2)->mutable_xgbe();
         x->mutable_primary()->set_port(0xFFFFFFFF);
         x->mutable_secondary()->set_port(0xFFFFFFFF);
         x->set_idx(0xFFFFFFFF);
         entry(l, 4)->mutable_xgbe()->mutable_primary()->set_port(0xFFFF0000);
       }),
       0,
       "=> Stream(s):\n"
       "10GbE: \n  Primary: src=  dest=:65535,65536  MAC=\n  Secondary: src=  dest=:0  MAC=\n"
       "  (Chip-index=0)\n"
       "10GbE: \n  Primary: src=  dest=:65535,65535  MAC=\n"
       "  Secondary: src=  dest=:4294967295  MAC=\n  (Chip-index=4294967295)\n"
       "2x10GbE:\n  Primary: src=  dest=:0  MAC=\n  Secondary: src=  dest=:0  MAC=\n"
       "  (Chip-index=0)\n",
       nullptr});

  // The six speeds print in the ostream default format: "nan", "inf", "-0" and "1e+30", then the
  // largest float rounded to six digits, then the smallest subnormal as "1.4013e-45". Channels
  // print in hex.
  cases.push_back({"linkshow_OddOpticalNumbers", linkshow, streams([](LinkConfigList& l) {
                     const float speeds[] = {std::numeric_limits<float>::quiet_NaN(),
                                             std::numeric_limits<float>::infinity(), -0.0f,
                                             1e30f, std::numeric_limits<float>::max(), 1e-45f};
                     for (float speed : speeds) {
                       auto* o = entry(l, 8)->mutable_optical();
                       o->set_channels(0xFFFFFFFF);
                       o->set_link_speed(speed);
                       o->set_idx(0xFFFFFFFF);
                     }
                   }),
                   0,
                   [] {
                     std::string out = "=> Stream(s):\n";
                     for (const char* speed : {"nan", "inf", "-0", "1e+30", "3.40282e+38",
                                               "1.4013e-45"}) {
                       out += std::string("Optical:\n  Channels = 0xffffffff (Top bit0-7, Bot "
                                          "bit8-15)\n  LinkSpeed = ") +
                              speed + " (Chip-index=4294967295)\n";
                     }
                     return out;
                   }(),
                   nullptr});

  {
    // Three texts of 100000 characters each, about 300 kB in all, stay within the receive limit
    // and must print unchanged.
    const std::string longText(100000, 'a');
    cases.push_back({"linkshow_LongTexts", linkshow, streams([longText](LinkConfigList& l) {
                       auto* p = entry(l, 2)->mutable_xgbe()->mutable_primary();
                       p->set_source_ip(longText);
                       p->set_dest_ip(longText);
                       p->set_dest_mac(longText);
                     }),
                     0,
                     "=> Stream(s):\n10GbE: \n  Primary: src=" + longText + "  dest=" + longText +
                         ":0,1  MAC=" + longText +
                         "\n  Secondary: src=  dest=:0  MAC=\n  (Chip-index=0)\n",
                     nullptr});
  }

  // A 5 MiB text (5u << 20 bytes) makes the reply larger than the 4194304-byte receive limit in
  // the expected message. The actual size is left to "{*}".
  cases.push_back({"linkshow_ReplyOverTheLimit", linkshow, streams([](LinkConfigList& l) {
                     entry(l, 2)->mutable_xgbe()->mutable_primary()->set_source_ip(
                         std::string(5u << 20, '1'));
                   }),
                   1,
                   "### DataStream::GetConfig(): Received message larger than max ({*} vs. "
                   "4194304)\n###Error in getStreamConfig()\n",
                   nullptr});

  // A text field that is not valid UTF-8 fails the call. The library's wording is not pinned.
  cases.push_back({"linkshow_TextNotUtf8",
                   linkshow,
                   [](Rig& rig) {
                     kavro4sim::ControllerSim& sim = rig.sim;
                     sim.setOddReply("DataStream/GetConfig", kavro4sim::OddReply::InvalidText);
                   },
                   1, "### DataStream::GetConfig(): {*}\n###Error in getStreamConfig()\n",
                   nullptr});

  // The status message is the controller's text, shown as it comes; one
  // too large for the client's metadata limit still fails the call.
  cases.push_back({"linkshow_StatusMessageOfTwoLines", linkshow,
                   [](Rig& rig) {
                     // The message's newline is printed as it comes, so the report takes two lines
                     // before the program's error.
                     rig.sim.failCall("DataStream/GetConfig",
                                      grpc::StatusCode::DATA_LOSS, "first\nsecond");
                   },
                   1, "### DataStream::GetConfig(): first\nsecond\n###Error in getStreamConfig()\n",
                   nullptr});
  cases.push_back({"linkshow_StatusMessageOverTheLimit", linkshow,
                   [](Rig& rig) {
                     // The call still fails, but what the client reports in place of the 64 KiB
                     // text is left open.
                     rig.sim.failCall("DataStream/GetConfig", grpc::StatusCode::INTERNAL,
                                      std::string(64 * 1024, 'm'));
                   },
                   1, "### DataStream::GetConfig(): {*}\n###Error in getStreamConfig()\n",
                   nullptr});

  // A good run of pktcount prints the demo counters.
  const Job pktcount = jobNamed("pktcount");
  // The maximum values print as full unsigned decimals: 18446744073709551615 for the hit counter
  // and 4294967295 for the control counters.
  cases.push_back({"pktcount_LargestCounters", pktcount,
                   [](Rig& rig) {
                     kavro4sim::ControllerSim& sim = rig.sim;
                     for (bool top : {true, false}) {
                       sim.setHitCounter(top, UINT64_MAX);
                       for (unsigned sel = 0; sel < 8; ++sel) sim.setCtrlCounter(top, sel, UINT32_MAX);
                     }
                   },
                   0, counterBlocks("18446744073709551615", "4294967295"), nullptr});
  // Values beyond those requested are ignored, so the output is that of a good run.
  cases.push_back({"pktcount_ExtraValuesInReplies", pktcount,
                   [](Rig& rig) {
                     kavro4sim::ControllerSim& sim = rig.sim;
                     sim.setOddReply("ControlInfo/RegMapAccess", kavro4sim::OddReply::TooMany);
                   },
                   0, kGoodRun, nullptr});
  // Every returned item claims address 7. The good output shows that the program does not match an
  // item's address against the address it asked for.
  cases.push_back({"pktcount_ValuesOfOtherAddresses", pktcount,
                   [](Rig& rig) {
                     kavro4sim::ControllerSim& sim = rig.sim;
                     sim.setReplyHook("ControlInfo/RegMapAccess",
                                      [](google::protobuf::Message& m) {
                                        auto& list = dynamic_cast<kavro4::rpc::RegMapValueList&>(m);
                                        for (auto& item : *list.mutable_items()) item.set_addr(7);
                                      });
                   },
                   0, kGoodRun, nullptr});
  // The connection-time read at 0x0 only warns. The first job read, TOP's hit counter at 0x304,
  // then fails the run with status 1 after "=> TOP".
  cases.push_back({"pktcount_RepliesWithoutValues", pktcount,
                   [](Rig& rig) {
                     kavro4sim::ControllerSim& sim = rig.sim;
                     sim.setOddReply("ControlInfo/RegMapAccess", kavro4sim::OddReply::EmptyList);
                   },
                   1,
                   "### ControlInfo::RegMapAccess(addr=0x0): reply held no value\n=> TOP\n"
                   "### ControlInfo::RegMapAccess(addr=0x304): reply held no value\n"
                   "###Error in readReg(HITCOUNTER_LO_ADDR)\n",
                   nullptr});

  // The chip list decides the chip index that the data-link calls carry.
  for (const char* name : {"tenglink", "tenglink_none", "fibrelink"}) {
    const Job job = jobNamed(name);
    // The program and its first argument choose the one data-link call. This needs the tenglink
    // jobs to have at least one argument.
    const std::string method = job.program == "fibrelink" ? "DataStream/ConfigOptical"
                               : job.args[0] == "none"    ? "DataStream/ConfigNone"
                                                          : "DataStream/ConfigXGbe";
    // Captures `method` by reference but runs at once in this iteration. The Sent it returns holds
    // its own copy, through sentIdx.
    auto sent = [&](uint32_t idx) -> Sent {
      if (method == "DataStream/ConfigOptical")
        return sentIdx<kavro4::rpc::OpticalLinkConfig>(method, idx);
      if (method == "DataStream/ConfigNone") return sentIdx<kavro4::rpc::ChipIndex>(method, idx);
      return sentIdx<kavro4::rpc::XGbeConfig>(method, idx);
    };
    cases.push_back({std::string(name) + "_ChipIndexAtTheLimit", job,
                     chips([](kavro4sim::ControllerSim& sim) {
                       // A chip whose index is 0xFFFFFFFF. The data-link call must carry that
                       // index unchanged.
                       sim.addChip(kavro4::rpc::TIMEPIX4, 1, 0xFFFFFFFF, 0);
                     }),
                     0, kGoodRun, sent(0xFFFFFFFF)});
    cases.push_back({std::string(name) + "_ThousandsOfChips", job,
                     chips([](kavro4sim::ControllerSim& sim) {
                       // 5000 chips, with types cycling through 0 to 4 and indices i + 7. The call
                       // is expected to carry 7, the first chip's index.
                       for (uint32_t i = 0; i < 5000; ++i) {
                         sim.addChip(static_cast<kavro4::rpc::PixelChipType>(i % 5), i, i + 7,
                                     -1);
                       }
                     }),
                     0, kGoodRun, sent(7)});
    cases.push_back({std::string(name) + "_UndeclaredChipType", job,
                     chips([](kavro4sim::ControllerSim& sim) {
                       // Type 77 is not a declared chip type, yet its index 3 is still the one
                       // sent.
                       sim.addChip(static_cast<kavro4::rpc::PixelChipType>(77), 1, 3, 0);
                     }),
                     0, kGoodRun, sent(3)});
    cases.push_back({std::string(name) + "_NoChipList", job,
                     [](Rig& rig) {
                     kavro4sim::ControllerSim& sim = rig.sim;
                       // An empty chip list leads to index 0 and the good output.
                       sim.setOddReply("ControlInfo/GetPixelChipInfo",
                                       kavro4sim::OddReply::EmptyList);
                     },
                     0, kGoodRun, sent(0)});
  }

  // beatctl: chip register replies of odd sizes, and odd chip lists.
  const Job display = jobNamed("beatctl_display");
  const Job configure = jobNamed("beatctl_configure");
  // Gives the two chip registers whose addresses appear in the TOP and BOT lines a reply of
  // `bytes` bytes.
  auto replySize = [](int bytes) -> Setup {
    return [bytes](Rig& rig) {
      rig.tpx4->setReplySize(0xCC02, bytes);
      rig.tpx4->setReplySize(0x4C02, bytes);
    };
  };
  // The display when every register bit reads as 0.
  const std::string zeroTop = displayBlock("TOP", "OFF", "0", "OFF", "OFF", "OFF");
  const std::string zeroBot = displayBlock("BOT", "OFF", "0", "OFF", "OFF", "OFF");
  // Bits beyond the bytes delivered read as 0; a reply with the register's
  // bits in its low-order bytes reads as the register.
  cases.push_back({"beatctl_display_NoBytes", display, replySize(0), 0, zeroTop + "\n" + zeroBot,
                   nullptr});
  cases.push_back({"beatctl_display_OneByte", display, replySize(1), 0, kGoodRun, nullptr});
  cases.push_back({"beatctl_display_ThreeBytes", display, replySize(3), 0, kGoodRun, nullptr});
  {
    // The line printed for each of the five display fields when a reply of 513 bytes is refused.
    // The Heartbeat field still shows OFF after it.
    auto refused = [](const char* addr) {
      return std::string("### Timepix4::ReadReg(addr=") + addr +
             "): reply of 513 bytes exceeds the 512 bytes expected\n";
    };
    auto block = [&](const char* half, const char* addr) {
      return std::string("=> ") + half + ":\nHeartbeat       : " + refused(addr) +
             "OFF\nHeartbeat period: " + refused(addr) + "\nCTRL-DATA test  : " + refused(addr) +
             "\nStatus packets  : " + refused(addr) + "\nGlobal time cntr: " + refused(addr) + "\n";
    };
    // Every field of both halves is refused, and the run ends with status 1.
    cases.push_back({"beatctl_display_TooManyBytes", display, replySize(513), 1,
                     block("TOP", "0xcc02") + "\n" + block("BOT", "0x4c02"), nullptr});
  }
  {
    // A read-modify-write needs the whole register back: nothing is written.
    auto shortRead = [](const char* addr) {
      return std::string("### Timepix4::ReadReg(addr=") + addr +
             "): reply of 1 bytes for a register of 2 bytes, nothing written\n";
    };
    // Five short-read lines per half. Because the read comes back short, no WriteReg may reach the
    // controller, which noWrite checks.
    auto block = [&](const char* half, const char* addr) {
      return std::string("=> ") + half + ":\n" + shortRead(addr) + "Heartbeat period: " +
             shortRead(addr) + "\n" + shortRead(addr) + "Global time     : " + shortRead(addr) +
             "\nCTRL-DATA test  : " + shortRead(addr) + "\n";
    };
    Sent noWrite = [](const kavro4sim::ControllerSim& sim) -> ::testing::AssertionResult {
      if (sim.callCount("Timepix4/WriteReg") == 0) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << sim.callCount("Timepix4/WriteReg") << " writes";
    };
    cases.push_back({"beatctl_configure_ShortRegister", configure, replySize(1), 1,
                     block("TOP", "0xcc02") + block("BOT", "0x4c02"), noWrite});
  }
  // A register that comes back as 3 bytes is written back as 3 bytes, and the run's output is the
  // good one.
  cases.push_back({"beatctl_configure_LongRegister", configure, replySize(3), 0, kGoodRun,
                   [](const kavro4sim::ControllerSim& sim) -> ::testing::AssertionResult {
                     // Written back as long as it came.
                     for (const auto& c : sim.calls("Timepix4/WriteReg")) {
                       if (c.as<kavro4::rpc::WriteRegRequest>().data().size() != 3)
                         return ::testing::AssertionFailure() << "a write of another size";
                     }
                     return ::testing::AssertionSuccess();
                   }});
  {
    // With a Medipix4 listed before the Timepix4, the display prints empty fields and exits with
    // status 1. No Timepix4 register read is made.
    const std::string unknown = "=> TOP:\nHeartbeat       : OFF\nHeartbeat period: \n"
                                "CTRL-DATA test  : \nStatus packets  : \nGlobal time cntr: \n\n"
                                "=> BOT:\nHeartbeat       : OFF\nHeartbeat period: \n"
                                "CTRL-DATA test  : \nStatus packets  : \nGlobal time cntr: \n";
    cases.push_back({"beatctl_display_Medipix4First", display,
                     chips([](kavro4sim::ControllerSim& sim) {
                       sim.addChip(kavro4::rpc::MEDIPIX4, 1, 0, 0);
                       sim.addChip(kavro4::rpc::TIMEPIX4, 2, 1, 0);
                     }),
                     1, unknown,
                     [](const kavro4sim::ControllerSim& sim) -> ::testing::AssertionResult {
                       if (sim.callCount("Timepix4/ReadReg") == 0) return ::testing::AssertionSuccess();
                       return ::testing::AssertionFailure() << "a read of a Medipix4 register";
                     }});
  }
  // Without a chip list, every register read carries index 0 and the display is the good one.
  cases.push_back({"beatctl_display_NoChipList", display,
                   [](Rig& rig) {
                     rig.sim.setOddReply("ControlInfo/GetPixelChipInfo",
                                         kavro4sim::OddReply::EmptyList);
                   },
                   0, kGoodRun, sentIdx<kavro4::rpc::ReadRegRequest>("", 0)});
  // Chip type 77 at index 0 is read as in a good run.
  cases.push_back({"beatctl_display_UndeclaredChipType", display,
                   chips([](kavro4sim::ControllerSim& sim) {
                     sim.addChip(static_cast<kavro4::rpc::PixelChipType>(77), 1, 0, 0);
                   }),
                   0, kGoodRun, nullptr});
  // Every register read carries 0xFFFFFFFF. The expected display is the all-zero one.
  cases.push_back({"beatctl_display_ChipIndexAtTheLimit", display,
                   chips([](kavro4sim::ControllerSim& sim) {
                     sim.addChip(kavro4::rpc::TIMEPIX4, 1, 0xFFFFFFFF, 0);
                   }),
                   0, zeroTop + "\n" + zeroBot,
                   sentIdx<kavro4::rpc::ReadRegRequest>("", 0xFFFFFFFF)});

  // Identity replies that cannot be received change nothing a program prints.
  for (const Job& job : jobs()) {
    // Version and board texts of 5 MiB each exceed the receive limit. Every job must still print
    // its good output with status 0.
    cases.push_back({job.name + "_IdentityOverTheLimit", job,
                     [](Rig& rig) {
                     kavro4sim::ControllerSim& sim = rig.sim;
                       sim.setVersion(std::string(5u << 20, 'v'), 1, 2, 3, "", "");
                       sim.setChipBoard(std::string(5u << 20, 'b'), "");
                     },
                     0, kGoodRun, nullptr});
  }
  return cases;
}

class HostileContent : public ::testing::TestWithParam<OddCase> {};

TEST_P(HostileContent, ExactOutput) {
  const OddCase& c = GetParam();
  std::string out = c.out;
  // Only cases that expect a good run pay for the extra baseline run.
  if (out == kGoodRun) {
    const Baseline base = baseline(c.job);
    ASSERT_TRUE(base.ok) << base.problem;
    out = base.out;
  }
  Rig rig;
  kavro4sim::ControllerSim& sim = rig.sim;
  // demoController sets the usual state first. The case's setup then overrides it, and both happen
  // before start(), so the first call already sees them.
  demoController(rig);
  c.setup(rig);
  ASSERT_TRUE(sim.start());
  // The controller's address goes first, then the job's own arguments.
  std::vector<std::string> args = {"-c", sim.target()};
  args.insert(args.end(), c.job.args.begin(), c.job.args.end());
  const ProgramResult r = testsupport::runProgram(testsupport::toolPath(c.job.program), args, kRunTimeout);
  EXPECT_TRUE(Matches(r, c.status, out));
  // Checked after the program has exited, from the calls that the simulator recorded.
  if (c.sent) {
    EXPECT_TRUE(c.sent(sim));
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, HostileContent, ::testing::ValuesIn(oddCases()),
                         [](const ::testing::TestParamInfo<OddCase>& i) { return i.param.name; });

// ---------------------------------------------------------------------------
// Something else than a controller at the address.

struct NotAControllerParam {
  // One program run against a listener that does not speak gRPC. `mode` chooses how it behaves,
  // and `modeName` names the test.
  Job job;
  kavro4sim::NotGrpcListener::Mode mode;
  const char* modeName;
};

void PrintTo(const NotAControllerParam& p, std::ostream* os) { *os << p.job.name << " " << p.modeName; }

std::vector<NotAControllerParam> notAControllerParams() {
  using Mode = kavro4sim::NotGrpcListener::Mode;
  // Five listener behaviours, each tried with every job.
  const std::pair<Mode, const char*> modes[] = {{Mode::CloseAtOnce, "CloseAtOnce"},
                                                {Mode::HttpOne, "HttpOne"},
                                                {Mode::Garbage, "Garbage"},
                                                {Mode::Echo, "Echo"},
                                                {Mode::Silent, "Silent"}};
  std::vector<NotAControllerParam> params;
  for (const Job& job : jobs()) {
    for (const auto& m : modes) params.push_back({job, m.first, m.second});
  }
  return params;
}

class NotAController : public ::testing::TestWithParam<NotAControllerParam> {};

TEST_P(NotAController, ConnectionFails) {
  const NotAControllerParam& p = GetParam();
  // The 1500 ms is passed to the listener along with its mode.
  kavro4sim::NotGrpcListener other(p.mode, std::chrono::milliseconds(1500));
  ASSERT_TRUE(other.start());
  std::vector<std::string> args = {"-c", other.target()};
  args.insert(args.end(), p.job.args.begin(), p.job.args.end());
  const ProgramResult r =
      testsupport::runProgram(testsupport::toolPath(p.job.program), args, kRunTimeout);
  // Every mode must end in the same single failure line, naming the address that was tried, and
  // status 1.
  EXPECT_TRUE(Matches(r, 1, "### Failed to connect to KAVRO4-CTRL @ " + other.target() + "\n"));
  // At least one accepted connection shows that the program reached the listener, rather than
  // failing before it connected.
  EXPECT_GE(other.accepted(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Programs, NotAController, ::testing::ValuesIn(notAControllerParams()),
                         [](const ::testing::TestParamInfo<NotAControllerParam>& i) {
                           // Names such as "<job>_Echo", kept to the characters gtest allows.
                           return i.param.job.name + "_" + i.param.modeName;
                         });

}  // namespace
