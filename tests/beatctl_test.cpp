// End-to-end tests of beatctl: the built program runs against the controller
// simulator, and each test compares what it printed, its exit status and the
// status-monitor registers the simulated chip holds afterwards.
//
// Status-monitor register bits (one register per chip half): 11..10 signal
// select, 9..5 heartbeat period shift, 4 heartbeat, 3 CTRL-DATA test,
// 2 global-time reset, 1 global time, 0 status-packet processing.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ControllerSim.h"
#include "Timepix4Sim.h"
#include "sim_tool_test.h"
#include "tool_run.h"

namespace {

using testsupport::ProgramResult;
using testsupport::Ran;

// Address of the top half's status-monitor register: the display tests print its fields under "=>
// TOP:" and the failing-read diagnostics name it as 0xcc02.
constexpr uint32_t kTop = 0xCC02;
// Address of the bottom half's status-monitor register, shown under "=> BOT:" and named 0x4c02 in
// diagnostics.
constexpr uint32_t kBot = 0x4C02;
// The chip at device position 0 has controller index 3: the program must
// address it by that index.
constexpr uint32_t kChipIdx = 3;

// A 2-byte chip register as the simulated chip holds it: most significant
// byte first; a register never written reads 0.
void setReg16(kavro4sim::Timepix4Sim& chip, uint32_t idx, uint32_t addr, uint16_t value) {
  // Splits the value into the two bytes the simulator stores: 0x0D4A becomes the bytes 0x0D, 0x4A.
  chip.setChipReg(idx, static_cast<int>(addr),
                  std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)});
}

uint16_t reg16(const kavro4sim::Timepix4Sim& chip, uint32_t idx, uint32_t addr) {
  const std::string wire = chip.chipReg(idx, static_cast<int>(addr));
  uint16_t value = 0;
  // Folds the stored bytes back, high byte first: bytes 0x0D, 0x4A give 0x0D4A. An empty string
  // gives 0, and with more than two bytes only the last two survive the 16-bit cast.
  for (char c : wire) value = static_cast<uint16_t>(value << 8 | static_cast<unsigned char>(c));
  return value;
}

// Printed, with status 1, when the program runs without -c, even when its other options are valid.
const char kMissingAddress[] = "### Provide a KAVRO4 controller address (option -c)\n";

// Fixture that runs the built beatctl against the simulator. run() comes from SimToolTest, and the
// helpers below preset and read the simulated chip's registers directly.
class Beatctl : public testsupport::SimToolTest {
 protected:
  Beatctl() : SimToolTest("beatctl") {}

  void SetUp() override {
    // A second Timepix4 chip sits at index 1 beside the one under test. Register checks read
    // kChipIdx unless a test passes another index.
    sim.addChip(kavro4::rpc::TIMEPIX4, 0x1234, kChipIdx, 2);
    sim.addChip(kavro4::rpc::TIMEPIX4, 0x1235, 1, 2);
    // chip_ gives the tests direct access to the simulated registers, bypassing the program.
    chip_ = kavro4sim::Timepix4Sim::attach(sim);
    SimToolTest::SetUp();
  }

  // Presets a register before a run. idx defaults to the chip the program must address.
  void setReg(uint32_t addr, uint16_t value, uint32_t idx = kChipIdx) {
    setReg16(*chip_, idx, addr, value);
  }
  uint16_t reg(uint32_t addr, uint32_t idx = kChipIdx) { return reg16(*chip_, idx, addr); }

  // Counts of the chip-register calls the simulator has served. They show that display runs write
  // nothing and that deselected or non-Timepix4 runs make no call.
  size_t writes() { return sim.callCount("Timepix4/WriteReg"); }
  size_t reads() { return sim.callCount("Timepix4/ReadReg"); }

  std::shared_ptr<kavro4sim::Timepix4Sim> chip_;
};

// ---------------------------------------------------------------- display

TEST_F(Beatctl, DisplaysBothHalvesTopFirst) {
  // 0x0095 sets bits 0 and 4, and bits 9..5 hold 0x95 >> 5 = 4. So the period is 2^4 + 1 = 17 and
  // the frequency is 1 / (17 * 25 ns) = 2352941.2 Hz. Shift 4 lies below the settable 6..23 yet is
  // still shown. Bit 2, the global-time reset, is set but not displayed.
  setReg(kTop, 0x0095);  // heartbeat on, shift 4, status packets on
  // For 0x0D4A, (0x0D4A >> 5) & 0x1F = 10, bits 3 and 1 are set and bit 4 is clear. The period
  // line therefore shows only the shift, without a frequency. Bits 11..10 hold signal select 3,
  // which the display omits.
  setReg(kBot, 0x0D4A);  // heartbeat off, shift 10, CTRL-DATA test and global time on
  EXPECT_TRUE(Ran(run({}), 0,
                  "=> TOP:\n"
                  "Heartbeat       : ON\n"
                  "Heartbeat period: 4 (period=17: 2352941.2 Hz)\n"
                  "CTRL-DATA test  : OFF\n"
                  "Status packets  : ON\n"
                  "Global time cntr: OFF\n"
                  "\n"
                  "=> BOT:\n"
                  "Heartbeat       : OFF\n"
                  "Heartbeat period: 10\n"
                  "CTRL-DATA test  : ON\n"
                  "Status packets  : OFF\n"
                  "Global time cntr: ON\n"));
  // The display only reads: there is no WriteReg call and both registers are unchanged.
  EXPECT_EQ(writes(), 0u);
  EXPECT_EQ(reg(kTop), 0x0095);
  EXPECT_EQ(reg(kBot), 0x0D4A);
}

TEST_F(Beatctl, DisplaysOneHalfWithoutEmptyLine) {
  // Only bit 0 is set, so the shift is 0 and the heartbeat is off.
  setReg(kTop, 0x0001);
  // 0x0018 sets bits 3 and 4 with shift 0, so the BOT run shows period 2^0 + 1 = 2, which is 1 /
  // (2 * 25 ns) = 20000000.0 Hz.
  setReg(kBot, 0x0018);
  // A single selected half is printed with no trailing empty line, unlike the two-half display.
  EXPECT_TRUE(Ran(run({"-T"}), 0,
                  "=> TOP:\n"
                  "Heartbeat       : OFF\n"
                  "Heartbeat period: 0\n"
                  "CTRL-DATA test  : OFF\n"
                  "Status packets  : ON\n"
                  "Global time cntr: OFF\n"));
  EXPECT_TRUE(Ran(run({"-B"}), 0,
                  "=> BOT:\n"
                  "Heartbeat       : ON\n"
                  "Heartbeat period: 0 (period=2: 20000000.0 Hz)\n"
                  "CTRL-DATA test  : ON\n"
                  "Status packets  : OFF\n"
                  "Global time cntr: OFF\n"));
  EXPECT_EQ(writes(), 0u);
}

TEST_F(Beatctl, ShowsPeriodAndFrequencyOfEveryShift) {
  struct Case {
    uint16_t shift;
    const char* line;
  };
  // Frequencies follow 1 / ((2^shift + 1) * 25 ns). Small values switch from one decimal to three:
  // shift 20 gives 38.1 Hz, and shift 23 gives 1 / (8388609 * 25 ns) = 4.768 Hz.
  const Case cases[] = {
      {6, "Heartbeat period: 6 (period=65: 615384.6 Hz)\n"},
      {10, "Heartbeat period: 10 (period=1025: 39024.4 Hz)\n"},
      {15, "Heartbeat period: 15 (period=32769: 1220.7 Hz)\n"},
      {20, "Heartbeat period: 20 (period=1048577: 38.1 Hz)\n"},
      {23, "Heartbeat period: 23 (period=8388609: 4.768 Hz)\n"},
      // 2^31 + 1 still fits the unsigned 32-bit period.
      {31, "Heartbeat period: 31 (period=2147483649: 0.019 Hz)\n"},
  };
  for (const Case& c : cases) {
    // The shift goes in bits 9..5 and 0x10 turns the heartbeat on. Shift 31 gives 31 << 5 | 0x10 =
    // 0x3F0, filling the whole 5-bit field.
    setReg(kTop, static_cast<uint16_t>(c.shift << 5 | 0x10));
    const auto r = run({"-T"});
    EXPECT_TRUE(Ran(r, 0,
                    std::string("=> TOP:\n"
                                "Heartbeat       : ON\n") +
                        c.line +
                        "CTRL-DATA test  : OFF\n"
                        "Status packets  : OFF\n"
                        "Global time cntr: OFF\n"))
        << "shift " << c.shift;
  }
}

TEST_F(Beatctl, BothHalvesDeselectedShowNothing) {
  // -B keeps only the bottom half and -T only the top half. Given together they exclude both, so
  // nothing is read or printed, yet the exit status is 0.
  EXPECT_TRUE(Ran(run({"-B", "-T"}), 0, ""));
  EXPECT_EQ(reads(), 0u);
}

TEST_F(Beatctl, FailedReadsAreReportedOnTheirLineAndEndWithStatusOne) {
  setReg(kTop, 0x0095);
  // Every ReadReg call now fails. The diagnostic follows each field's label, the heartbeat falls
  // back to OFF, the other fields print nothing after it, and the run ends with status 1.
  sim.failCall("Timepix4/ReadReg", grpc::StatusCode::UNAVAILABLE, "chip not responding");
  const std::string diag = "### Timepix4::ReadReg(addr=0xcc02): chip not responding\n";
  EXPECT_TRUE(Ran(run({"-T"}), 1,
                  "=> TOP:\n"
                  "Heartbeat       : " + diag + "OFF\n"
                  "Heartbeat period: " + diag + "\n"
                  "CTRL-DATA test  : " + diag + "\n"
                  "Status packets  : " + diag + "\n"
                  "Global time cntr: " + diag + "\n"));
}

TEST_F(Beatctl, HeartbeatThatCouldNotBeReadShowsNoPeriod) {
  setReg(kBot, 0x0095);
  // Only the first ReadReg fails, which is the heartbeat read, and its empty message leaves the
  // diagnostic ending in ": ". Although 0x0095 has the heartbeat bit and shift 4, the period line
  // shows no frequency because the heartbeat counts as OFF.
  sim.failCall("Timepix4/ReadReg", grpc::StatusCode::INTERNAL, "", 1);
  EXPECT_TRUE(Ran(run({"-B"}), 1,
                  "=> BOT:\n"
                  "Heartbeat       : ### Timepix4::ReadReg(addr=0x4c02): \n"
                  "OFF\n"
                  "Heartbeat period: 4\n"
                  "CTRL-DATA test  : OFF\n"
                  "Status packets  : ON\n"
                  "Global time cntr: OFF\n"));
}

// -------------------------------------------------------------- configure

// Each configure run changes only the named fields of the selected halves'
// registers, and always enables their status-packet processing.
TEST_F(Beatctl, ConfigureChangesOnlyTheNamedFields) {
  struct Case {
    std::vector<std::string> args;
    uint16_t top, bot;  // before
    const char* out;
    uint16_t topAfter, botAfter;
  };
  // Traced through the masks: -p 0 clears bit 4 and sets bit 0, so 0x0C94 becomes 0x0C85. -p 10
  // replaces bits 9..5 with 10 << 5 = 0x140 and sets bits 4 and 0, so 0x03EE becomes 0x000E |
  // 0x140 | 0x10 | 0x01 = 0x015F. -G and -C set or clear bits 1 and 3. -p 23 with -G 1 gives 0x2E0
  // | 0x13 = 0x02F3.
  const Case cases[] = {
      // Heartbeat off; the shift, signal select and unused bits stay.
      {{"-p", "0"}, 0x0C94, 0xF0F6,
       "=> TOP:\n"
       "Heartbeat       : DISABLED\n"
       "=> BOT:\n"
       "Heartbeat       : DISABLED\n",
       0x0C85, 0xF0E7},
      // Shift 10 and heartbeat on; the old shift 31 of BOT is replaced.
      {{"-p", "10"}, 0x0C04, 0x03EE,
       "=> TOP:\n"
       "Heartbeat period: set to 10\n"
       "=> BOT:\n"
       "Heartbeat period: set to 10\n",
       0x0D55, 0x015F},
      {{"-G", "1", "-C", "1"}, 0xFC04, 0x0FFE,
       "=> TOP:\n"
       "Global time     : ENABLED\n"
       "CTRL-DATA test  : ENABLED\n"
       "=> BOT:\n"
       "Global time     : ENABLED\n"
       "CTRL-DATA test  : ENABLED\n",
       0xFC0F, 0x0FFF},
      {{"-B", "-C", "0"}, 0xFC0E, 0x0FFF,
       "=> BOT:\n"
       "CTRL-DATA test  : DISABLED\n",
       0xFC0E, 0x0FF7},
      {{"-T", "-G", "0"}, 0xFC0E, 0x0FF7,
       "=> TOP:\n"
       "Global time     : DISABLED\n",
       0xFC0D, 0x0FF7},
      // Lines in their fixed order, whatever the order of the options.
      {{"-C", "0", "-G", "1", "-p", "23", "-B"}, 0x0000, 0x0000,
       "=> BOT:\n"
       "Heartbeat period: set to 23\n"
       "Global time     : ENABLED\n"
       "CTRL-DATA test  : DISABLED\n",
       0x0000, 0x02F3},
      // -C or -G alone enable the status packets too.
      {{"-C", "0"}, 0x0000, 0x0000,
       "=> TOP:\n"
       "CTRL-DATA test  : DISABLED\n"
       "=> BOT:\n"
       "CTRL-DATA test  : DISABLED\n",
       0x0001, 0x0001},
      {{"-G", "0"}, 0x0000, 0x0000,
       "=> TOP:\n"
       "Global time     : DISABLED\n"
       "=> BOT:\n"
       "Global time     : DISABLED\n",
       0x0001, 0x0001},
      // Both halves deselected: connected, nothing written.
      {{"-B", "-T", "-p", "10"}, 0x0094, 0x0000, "", 0x0094, 0x0000},
  };
  for (const Case& c : cases) {
    // Registers are preset anew for each case, so the trace names the failing case by its
    // arguments.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    setReg(kTop, c.top);
    setReg(kBot, c.bot);
    EXPECT_TRUE(Ran(run(c.args), 0, c.out));
    // Both halves are checked after every case, so a write to an unselected half fails the case.
    EXPECT_EQ(reg(kTop), c.topAfter);
    EXPECT_EQ(reg(kBot), c.botAfter);
  }
}

TEST_F(Beatctl, PeriodLimitsAreAccepted) {
  struct Case {
    const char* arg;
    int shift;
  };
  // The argument is read like "%d": blanks and a sign before the number and
  // anything after it are accepted.
  for (const Case c : {Case{"6", 6}, Case{"23", 23}, Case{" +7", 7}, Case{"12abc", 12}}) {
    // The reset makes the expected value exactly the new shift plus the heartbeat and
    // status-packet bits: 6 gives 6 << 5 | 0x11 = 0xD1.
    setReg(kTop, 0);
    EXPECT_TRUE(Ran(run({"-T", "-p", c.arg}), 0,
                    "=> TOP:\nHeartbeat period: set to " + std::to_string(c.shift) + "\n"))
        << c.arg;
    EXPECT_EQ(reg(kTop), (c.shift << 5) | 0x11) << c.arg;
  }
  // -T must leave the bottom register unwritten across all four runs.
  EXPECT_EQ(reg(kBot), 0);
}

TEST_F(Beatctl, FailedWritesAreReportedAndEndWithStatusOne) {
  setReg(kTop, 0x0000);
  // Every WriteReg call fails, so the register must still be 0 after both runs.
  sim.failCall("Timepix4/WriteReg", grpc::StatusCode::UNAVAILABLE, "refused");
  const std::string diag = "### Timepix4::WriteReg(addr=0xcc02): refused\n";
  // The status-processing and the enabling write show only the diagnostic.
  EXPECT_TRUE(Ran(run({"-T", "-p", "10", "-G", "1", "-C", "0"}), 1,
                  "=> TOP:\n" + diag +
                      "Heartbeat period: " + diag + "\n" + diag +
                      "Global time     : " + diag + "\n"
                      "CTRL-DATA test  : " + diag + "\n"));
  // With -p 0 alone, the status-processing write fails first and then the heartbeat-disable write.
  // Each shows the same diagnostic.
  EXPECT_TRUE(Ran(run({"-T", "-p", "0"}), 1,
                  "=> TOP:\n" + diag + "Heartbeat       : " + diag + "\n"));
  EXPECT_EQ(reg(kTop), 0x0000);
}

TEST_F(Beatctl, FailedStatusProcessingWriteAloneEndsWithStatusOne) {
  setReg(kTop, 0x0000);
  // Only the first WriteReg fails, the status-processing one. The global-time write still lands,
  // so the register ends as 0x0002 with bit 0 clear, and the run still ends with status 1.
  sim.failCall("Timepix4/WriteReg", grpc::StatusCode::UNAVAILABLE, "busy", 1);
  EXPECT_TRUE(Ran(run({"-T", "-G", "1"}), 1,
                  "=> TOP:\n"
                  "### Timepix4::WriteReg(addr=0xcc02): busy\n"
                  "Global time     : ENABLED\n"));
  EXPECT_EQ(reg(kTop), 0x0002);
}

// ----------------------------------------------------------- other chips

TEST_F(Beatctl, Medipix4AtPositionZeroHasNoStatusMonitor) {
  // Replaces the chips so that device position 0 is a Medipix4.
  sim.clearChips();
  sim.addChip(kavro4::rpc::MEDIPIX4, 0x4321, kChipIdx, 1);
  // The heartbeat still prints OFF and every other field stays blank, with status 1. The checks
  // below show that no chip register was read or written.
  EXPECT_TRUE(Ran(run({"-T"}), 1,
                  "=> TOP:\n"
                  "Heartbeat       : OFF\n"
                  "Heartbeat period: \n"
                  "CTRL-DATA test  : \n"
                  "Status packets  : \n"
                  "Global time cntr: \n"));
  // Configuring this chip prints the labels of the requested changes with nothing after them.
  EXPECT_TRUE(Ran(run({"-B", "-p", "10", "-G", "1"}), 1,
                  "=> BOT:\n"
                  "Heartbeat period: \n"
                  "Global time     : \n"));
  EXPECT_EQ(reads(), 0u);
  EXPECT_EQ(writes(), 0u);
}

TEST_F(Beatctl, ControllerWithoutChipListAddressesChipIndexZero) {
  // With no chip list the program addresses chip index 0, so the register is preset and checked
  // there. 0x0095 with the heartbeat bit cleared and bit 0 kept is 0x0085.
  sim.clearChips();
  setReg(kTop, 0x0095, 0);
  EXPECT_TRUE(Ran(run({"-T", "-p", "0"}), 0,
                  "=> TOP:\n"
                  "Heartbeat       : DISABLED\n"));
  EXPECT_EQ(reg(kTop, 0), 0x0085);
}

// ------------------------------------------------------ command line

TEST_F(Beatctl, ArgumentErrorsEndBeforeAnyConnection) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
  };
  // Ranges as the program reports them: -p takes 6..23 here, while 0 is accepted separately as
  // disable. -C and -G take 0..1.
  const char* pRange = "### -p: argument not in range (6..23)\n";
  const char* cRange = "### -C: argument not in range (0..1)\n";
  const char* gRange = "### -G: argument not in range (0..1)\n";
  // 4294967296 is 2^32 and 4294967306 is 2^32 + 10, so a parse truncated to 32 bits would accept
  // them. 99999999999999999999 exceeds even 64 bits, yet it is reported as out of range rather
  // than as a bad argument.
  const Case cases[] = {
      {{"-p", "5"}, pRange},
      {{"-p", "24"}, pRange},
      {{"-p", "-1"}, pRange},
      {{"-p", "4294967296"}, pRange},  // would wrap to 0 as an int
      {{"-p", "4294967306"}, pRange},  // would wrap to 10
      {{"-p", "x"}, "### -p: error in argument\n"},
      {{"-p", ""}, "### -p: error in argument\n"},
      {{"-C", "2"}, cRange},
      {{"-C", "-1"}, cRange},
      {{"-C", "4294967297"}, cRange},
      {{"-C", "on"}, "### -C: error in argument\n"},
      {{"-G", "2"}, gRange},
      {{"-G", "99999999999999999999"}, gRange},
      {{"-G", "x"}, "### -G: error in argument\n"},
      // Options are handled in order: the first bad one ends the program.
      {{"-p", "10", "-C", "3", "-G", "x"}, cRange},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Ran(run(c.args), 1, c.out)) << c.args[0] << " " << c.args[1];
  }
  // No GetVersion call reached the simulator, so every argument error ended the program before it
  // connected.
  EXPECT_EQ(sim.callCount("ControlInfo/GetVersion"), 0u);
}

// Runs without the fixture: -h exits 0 with no controller address.
TEST(BeatctlFrame, HelpText) {
  EXPECT_TRUE(Ran(testsupport::runTool("beatctl", {"-h"}), 0,
                  "Usage: beatctl -h|v -c<addr> -B -T -C<ena> -G<ena>\n"
                  "Display or configure a KAVRO4 Timepix4 device's (device #0)\n"
                  "Heartbeat and CTRL-DATA packet generation settings.\n"
                  "  -h         : Show this help text.\n"
                  "  -v         : Show the version number.\n"
                  "  -c <addr>  : (IP) address of the KAVRO4 Controller,\n"
                  "               or select by number from this predefined list:\n" +
                      testsupport::ctrlAddrListing(15) +
                      "  -B         : Operate on Timepix4 Bottom half only (default: both).\n"
                      "  -T         : Operate on Timepix4 Top half only (default: both).\n"
                      "  -C <ena>   : Enable (1) or disable (0) the CTRL-DATA test packets.\n"
                      "  -G <ena>   : Enable (1) or disable (0) the Global Timer Counter:\n"
                      "               affects the contents of the Heartbeat and CTRL-DATA "
                      "packets.\n"
                      "  -p <period>: Enable or disable Heartbeat packets\n"
                      "               (disabled for <period> is 0, enabled for <period>\n"
                      "                between 6 and 23 -> period = (2^<period> + 1)*25ns).\n"
                      "               Examples of <period>: 6 -> 615 KHz, 10 -> 39 KHz, 15 -> "
                      "1221 Hz\n"
                      "               20 -> 38.1 Hz, 23 -> 4.768 Hz.\n"));
}

TEST(BeatctlFrame, VersionMissingAddressAndRefusedOptions) {
  const std::string path = testsupport::toolPath("beatctl");
  // -v prints the version and exits 0 without -c.
  EXPECT_TRUE(Ran(testsupport::runTool("beatctl", {"-v"}), 0, "Version 21022300\n"));
  // A valid option without -c still ends with status 1 and the missing-address message.
  EXPECT_TRUE(Ran(testsupport::runTool("beatctl", {"-p", "10"}), 1, kMissingAddress));
  // Options are parsed in order, so the unknown -x ends the run with status 1 before -v acts.
  // Standard output stays empty, and the other expected text is the parser's message prefixed with
  // the program's path.
  EXPECT_TRUE(Ran(testsupport::runTool("beatctl", {"-x", "-v"}), 1, "",
                  path + ": invalid option -- 'x'\n"));
  // A -p in last place lacks its value, so parsing fails even though a controller address is
  // given.
  EXPECT_TRUE(Ran(testsupport::runTool("beatctl", {"-c", "127.0.0.1", "-p"}), 1, "",
                  path + ": option requires an argument -- 'p'\n"));
}

TEST(BeatctlFrame, UnreachableController) {
  // A loopback port with nothing listening makes the connection fail. It is reported with the full
  // address and status 1.
  const std::string addr = "127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort());
  EXPECT_TRUE(Ran(testsupport::runTool("beatctl", {"-c", addr}), 1,
                  "### Failed to connect to KAVRO4-CTRL @ " + addr + "\n"));
}

}  // namespace
