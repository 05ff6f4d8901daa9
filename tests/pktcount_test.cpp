// pktcount against the controller simulator: the report, the statistics
// control-register sequence write by write, -d/-r, and failing reads and
// writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ControllerSim.h"
#include "control.pb.h"
#include "sim_tool_test.h"
#include "tool_run.h"

namespace {

using kavro4sim::ControllerSim;
using testsupport::Ran;
using testsupport::runTool;

TEST(PktcountUsage, HelpText) {
  EXPECT_TRUE(Ran(runTool("pktcount", {"-h"}), 0,
                  "Usage: pktcount -h|v -c<addr> -d -r\n"
                  "Reads out and displays a snapshot of the Timepix4 packet counters;\n"
                  "the next read-out displays the counter increments since the previous "
                  "read-out.\n"
                  "Options:\n"
                  "  -h         : Show this help text.\n"
                  "  -v         : Show the version number.\n"
                  "  -c <addr>  : If provided, (IP) address of the KAVRO4 Controller to connect "
                  "to,\n"
                  "               or select by index number from this predefined list:\n" +
                      testsupport::ctrlAddrListing(15) +
                      "  -d|D       : Disable the statistics counters.\n"
                      "  -r|R       : Reset the statistics counters (and enable).\n"));
}

class Pktcount : public testsupport::SimToolTest {
 protected:
  Pktcount() : SimToolTest("pktcount") {}

  // The statistics-register actions the controller received, in order:
  // "W<value>" for a write of the control register, "R<offset>" for a read
  // (both in hexadecimal). The connection's own reads of other registers are
  // left out.
  std::vector<std::string> statsTrace() {
    std::vector<std::string> trace;
    char text[32];
    for (const auto& call : sim.calls("ControlInfo/RegMapAccess")) {
      for (const auto& action : call.as<kavro4::rpc::RegMapActionList>().items()) {
        const std::uint32_t offset = action.addr() - ControllerSim::kRegBase;
        if (offset < 0x300 || offset > 0x30C) continue;
        if (action.oper() == kavro4::rpc::WRITE && offset == 0x300)
          std::snprintf(text, sizeof text, "W%02X", action.value());
        else if (action.oper() == kavro4::rpc::READ)
          std::snprintf(text, sizeof text, "R%X", offset);
        else
          std::snprintf(text, sizeof text, "?%d@%X=%X", static_cast<int>(action.oper()), offset, action.value());
        trace.push_back(text);
      }
    }
    return trace;
  }

  // Fails the n-th register-map call of the run, counting from 0 with the
  // two register reads that the connection makes while it is set up.
  void failRegisterCall(int n) {
    sim.failCall("ControlInfo/RegMapAccess", grpc::StatusCode::INTERNAL, "bus error", 1, n);
  }
};

// A full run: snapshot pulse, then per half the half selection, the two
// hit-counter reads and six select-and-read pairs.
const std::vector<std::string> kFullTrace = {
    "W01", "W00",                                                               //
    "W02", "R304", "R308", "W02", "R30C", "W06", "R30C", "W0A", "R30C",         //
    "W0E", "R30C", "W12", "R30C", "W16", "R30C",                                //
    "W14", "R304", "R308", "W00", "R30C", "W04", "R30C", "W08", "R30C",         //
    "W0C", "R30C", "W10", "R30C", "W14", "R30C"};

std::vector<std::string> fullTraceAnd(std::vector<std::string> tail) {
  std::vector<std::string> trace = kFullTrace;
  trace.insert(trace.end(), tail.begin(), tail.end());
  return trace;
}

// One half's block of a report whose counters are all zero.
std::string zeroBlock(const std::string& half) {
  return "=> " + half + "\n" +
         "HITCOUNTER :          0\n"
         "HEARTBEAT  :          0\n"
         "SHUTTERRISE:          0\n"
         "SHUTTERFALL:          0\n"
         "T0SYNC     :          0\n"
         "OTHERS     :          0\n"
         "INVALID    :          0\n"
         "\n";
}

const std::string kTopZero = zeroBlock("TOP");
const std::string kZeroReport = kTopZero + zeroBlock("BOTTOM");

TEST_F(Pktcount, ZeroCountersGiveTwoAlignedBlocks) {
  EXPECT_TRUE(Ran(run({}), 0, kZeroReport));
  EXPECT_EQ(statsTrace(), kFullTrace);
}

TEST_F(Pktcount, EachBlockShowsItsOwnHalf) {
  sim.setHitCounter(true, (std::uint64_t{1} << 32) + 5);  // high word 1, low word 5
  sim.setHitCounter(false, std::uint64_t{1} << 40);       // wider than ten digits
  for (unsigned sel = 0; sel < 6; ++sel) {
    sim.setCtrlCounter(true, sel, 10 + sel);
    sim.setCtrlCounter(false, sel, 2000 + sel);
  }
  sim.setCtrlCounter(false, 5, 4294967295u);
  EXPECT_TRUE(Ran(run({}), 0,
                  "=> TOP\n"
                  "HITCOUNTER : 4294967301\n"
                  "HEARTBEAT  :         10\n"
                  "SHUTTERRISE:         11\n"
                  "SHUTTERFALL:         12\n"
                  "T0SYNC     :         13\n"
                  "OTHERS     :         14\n"
                  "INVALID    :         15\n"
                  "\n"
                  "=> BOTTOM\n"
                  "HITCOUNTER : 1099511627776\n"
                  "HEARTBEAT  :       2000\n"
                  "SHUTTERRISE:       2001\n"
                  "SHUTTERFALL:       2002\n"
                  "T0SYNC     :       2003\n"
                  "OTHERS     :       2004\n"
                  "INVALID    : 4294967295\n"
                  "\n"));
}

TEST_F(Pktcount, DisableAndResetWritesComeAfterTheReport) {
  struct Case {
    std::vector<std::string> args;
    std::string lastLine;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {{"-d"}, "=> Disabled statistics...\n", {"W34"}},
      {{"-D"}, "=> Disabled statistics...\n", {"W34"}},
      {{"-r"}, "=> Reset statistics...\n", {"W34", "W14"}},
      {{"-R"}, "=> Reset statistics...\n", {"W34", "W14"}},
      {{"-r", "-d"}, "=> Disabled statistics...\n", {"W34"}},
      {{"-d", "-R"}, "=> Disabled statistics...\n", {"W34"}},
  };
  for (const Case& c : cases) {
    sim.clearCalls();
    EXPECT_TRUE(Ran(run(c.args), 0, kZeroReport + c.lastLine))
        << ::testing::PrintToString(c.args);
    EXPECT_EQ(statsTrace(), fullTraceAnd(c.writes)) << ::testing::PrintToString(c.args);
  }
}

TEST_F(Pktcount, ResetClearsTheControllerCounters) {
  sim.setHitCounter(true, 77);
  sim.setCtrlCounter(false, 3, 9);
  EXPECT_EQ(run({"-r"}).exitStatus, 0);
  EXPECT_EQ(sim.statsControl(), 0x14u);
  EXPECT_TRUE(Ran(run({}), 0, kZeroReport));
}

TEST_F(Pktcount, DisableLeavesTheCountersDisabled) {
  EXPECT_EQ(run({"-d"}).exitStatus, 0);
  EXPECT_EQ(sim.statsControl(), 0x34u);
}

// Register-map calls of a run: 0 and 1 set up the connection, 2 and 3 are
// the snapshot pulse, 4 selects the Top half, 5 and 6 read its hit counter,
// 7 to 18 select and read its control counters, 19 to 33 the same for the
// Bottom half, 34 and 35 the disable/reset writes.
TEST_F(Pktcount, FailedReadEndsTheRunWithItsOwnLine) {
  struct Case {
    int call;
    std::string out;
  };
  const std::vector<Case> cases = {
      {5, "=> TOP\n"
          "### ControlInfo::RegMapAccess(addr=0x304): bus error\n"
          "###Error in readReg(HITCOUNTER_LO_ADDR)\n"},
      {6, "=> TOP\n"
          "### ControlInfo::RegMapAccess(addr=0x308): bus error\n"
          "###Error in readReg(HITCOUNTER_HI_ADDR)\n"},
      {8, "=> TOP\n"
          "HITCOUNTER :          0\n"
          "### ControlInfo::RegMapAccess(addr=0x30c): bus error\n"
          "###Error in readReg(CTRLCOUNTER_ADDR)\n"},
      // The Bottom half's first control counter: the Top block stays.
      {23, kTopZero +
               "=> BOTTOM\n"
               "HITCOUNTER :          0\n"
               "### ControlInfo::RegMapAccess(addr=0x30c): bus error\n"
               "###Error in readReg(CTRLCOUNTER_ADDR)\n"},
  };
  for (const Case& c : cases) {
    sim.clearInjections();
    failRegisterCall(c.call);
    EXPECT_TRUE(Ran(run({"-d"}), 1, c.out)) << "failed call " << c.call;
    // Nothing is written after the failed read.
    EXPECT_NE(sim.statsControl(), 0x34u) << "failed call " << c.call;
  }
}

// A failed write of the control register would leave the following counters
// read under the wrong selection, so it ends the run like a failed read.
TEST_F(Pktcount, FailedControlWriteEndsTheRun) {
  struct Case {
    std::vector<std::string> args;
    int call;
    std::string out;
  };
  const std::string failed =
      "### ControlInfo::RegMapAccess(addr=0x300): bus error\n"
      "###Error in writeReg(STATS_CONTROL_ADDR)\n";
  const std::vector<Case> cases = {
      {{}, 2, failed},                       // snapshot pulse
      {{}, 3, failed},                       // end of the snapshot pulse
      {{}, 4, "=> TOP\n" + failed},          // half selection
      {{}, 7, "=> TOP\nHITCOUNTER :          0\n" + failed},  // first counter select
      {{"-d"}, 34, kZeroReport + failed},    // disable
      {{"-r"}, 34, kZeroReport + failed},    // reset: set
      {{"-r"}, 35, kZeroReport + failed},    // reset: clear
  };
  for (const Case& c : cases) {
    sim.clearInjections();
    sim.clearCalls();
    failRegisterCall(c.call);
    EXPECT_TRUE(Ran(run(c.args), 1, c.out)) << "failed call " << c.call;
    EXPECT_EQ(sim.callCount("ControlInfo/RegMapAccess"), static_cast<std::size_t>(c.call) + 1)
        << "failed call " << c.call;
  }
}

TEST_F(Pktcount, LastControllerOptionWins) {
  EXPECT_TRUE(Ran(runWithout({"-c", "1", "-c", sim.target()}), 0,
                  "KAVRO4 Controller @ 192.168.100.10\n" + kZeroReport));
}

TEST_F(Pktcount, OperandsAreIgnored) {
  EXPECT_TRUE(Ran(run({"extra", "words"}), 0, kZeroReport));
}

}  // namespace
