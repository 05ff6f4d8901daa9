// fibrelink against the controller simulator: defaults, -L and -M, and a
// controller that rejects the configuration.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ControllerSim.h"
#include "control.pb.h"
#include "sim_tool_test.h"
#include "tool_run.h"

namespace {

using testsupport::Ran;
using testsupport::runTool;

// Runs fibrelink with -h alone and expects exit status 0 with the whole usage text, where the
// controller list in the middle is built by ctrlAddrListing(15) rather than written out.
TEST(FibrelinkUsage, HelpText) {
  EXPECT_TRUE(Ran(runTool("fibrelink", {"-h"}), 0,
                  "Usage: fibrelink -h|v -c<addr> -L<linkspeed> -M<mask>\n"
                  "Configure the KAVRO4 optical path.\n"
                  "Options:\n"
                  "  -h         : Show this help text.\n"
                  "  -v         : Show the version number.\n"
                  "  -c <addr>  : (IP) address of the KAVRO4 Controller,\n"
                  "               or select by index number from this predefined list:\n" +
                      testsupport::ctrlAddrListing(15) +
                      "  -L <speed> : Set the Timepix4 link speed (one of 40,80,160,320,640,\n"
                      "               1280,2560,5120,10240 Mbps; default: 5120).\n"
                      "  -M <mask>  : Link channel mask setting.\n"));
}

// Refused before any connection is tried.
TEST(FibrelinkArguments, RefusedWithTheirOwnLines) {
  // Every case gets this loopback address with a port from closedLoopbackPort, so each expected
  // output is a single argument error line and nothing from a connection.
  const std::string noController = "127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort());
  const std::string speedLine = "### -L: select one of 40,80,160,320,640,1280,2560,5120,10240\n";
  const std::string maskLine = "### -M: argument not in range (0x0000..0xFFFF)\n";
  // Each case pairs the arguments placed after -c with the one line expected. "-L 100" is a number
  // but not in the list, so it gets speedLine. "fast" and "" hold no digits, so they get "error in
  // argument". "-M 10000" reads as hex 0x10000 = 65536, one past 0xFFFF. The last case shows that
  // a later -L is still checked after earlier valid options.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-L", "100"}, speedLine},
      {{"-L", "0"}, speedLine},
      {{"-L", "-40"}, speedLine},
      // 2^32 + 10240 would wrap to an accepted speed if read unchecked.
      {{"-L", "4294977536"}, speedLine},
      {{"-L", "99999999999999999999999"}, speedLine},
      {{"-L", "fast"}, "### -L: error in argument\n"},
      {{"-L", ""}, "### -L: error in argument\n"},
      {{"-M", "10000"}, maskLine},
      {{"-M", "-1"}, maskLine},
      // 0x100000000 would wrap to 0 if read unchecked.
      {{"-M", "100000000"}, maskLine},
      {{"-M", "0x1FFFFFFFFFFFFFFFF"}, maskLine},
      {{"-M", "zz"}, "### -M: error in argument\n"},
      {{"-M", ""}, "### -M: error in argument\n"},
      {{"-L", "10240", "-M", "ffff", "-L", "33"}, speedLine},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-c", noController};
    args.insert(args.end(), c.first.begin(), c.first.end());
    // Expects exit status 1 and exactly that line; the streamed argument list names the failing
    // case in the test log.
    EXPECT_TRUE(Ran(runTool("fibrelink", args), 1, c.second))
        << ::testing::PrintToString(c.first);
  }
}

class Fibrelink : public testsupport::SimToolTest {
 protected:
  Fibrelink() : SimToolTest("fibrelink") {}

  // The first chip of the controller has index 5: requests for chip 0 carry 5.
  void SetUp() override {
    // The chip is added before the base SetUp runs, so it is already on the simulated controller
    // when that set-up starts.
    sim.addChip(kavro4::rpc::TIMEPIX4, 0x77, 5, 1);
    SimToolTest::SetUp();
  }
};

// Each case runs fibrelink, then checks both the printed line and the one ConfigOptical request
// that the simulator recorded.
TEST_F(Fibrelink, ConfiguresAndReportsTheLink) {
  struct Case {
    std::vector<std::string> args;
    float speed;
    std::uint32_t mask;
    std::string out;
  };
  // No arguments give the defaults, speed 5120 and mask 0xFFFF. "0XaB12" shows the mask is hex
  // with an optional 0x or 0X prefix in either case. " +40" shows that leading blanks and a plus
  // sign are taken. "f0f0x" and "160Mbps" show that text after the digits is ignored. In the last
  // case the second -L wins and the stray "extra" is ignored.
  const std::vector<Case> cases = {
      {{}, 5120, 0xFFFF, "=> Configured KAVRO4 Optical: chans=0xffff speed=5120\n"},
      {{"-M", "3"}, 5120, 3, "=> Configured KAVRO4 Optical: chans=0x3 speed=5120\n"},
      {{"-M", "0x00FF"}, 5120, 255, "=> Configured KAVRO4 Optical: chans=0xff speed=5120\n"},
      {{"-M", "0XaB12"}, 5120, 0xAB12, "=> Configured KAVRO4 Optical: chans=0xab12 speed=5120\n"},
      {{"-M", "0"}, 5120, 0, "=> Configured KAVRO4 Optical: chans=0x0 speed=5120\n"},
      {{"-L", "10240"}, 10240, 0xFFFF, "=> Configured KAVRO4 Optical: chans=0xffff speed=10240\n"},
      {{"-L", " +40", "-M", "f0f0x"}, 40, 0xF0F0,
       "=> Configured KAVRO4 Optical: chans=0xf0f0 speed=40\n"},
      {{"-L", "80", "-L", "160Mbps", "extra"}, 160, 0xFFFF,
       "=> Configured KAVRO4 Optical: chans=0xffff speed=160\n"},
  };
  for (const Case& c : cases) {
    // Clears recorded calls so the count below sees only this run's requests.
    sim.clearCalls();
    EXPECT_TRUE(Ran(run(c.args), 0, c.out)) << ::testing::PrintToString(c.args);
    const auto calls = sim.calls("DataStream/ConfigOptical");
    // ASSERT ends the whole test on a wrong count, so calls[0] is never read from an empty list;
    // later cases are then skipped.
    ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(c.args);
    const auto& request = calls[0].as<kavro4::rpc::OpticalLinkConfig>();
    // Chip 0 is sent as index 5, the index the fixture gave its only chip.
    EXPECT_EQ(request.idx(), 5u);
    // The speed is compared as a float; every listed speed up to 10240 is exact in float.
    EXPECT_EQ(request.link_speed(), c.speed) << ::testing::PrintToString(c.args);
    EXPECT_EQ(request.channels(), c.mask) << ::testing::PrintToString(c.args);
  }
}

TEST_F(Fibrelink, RejectedConfigurationIsAnError) {
  // The simulator answers ConfigOptical with INVALID_ARGUMENT and this message; the expected
  // output puts the message after the RPC name, then fibrelink's own error line, with status 1.
  sim.failCall("DataStream/ConfigOptical", grpc::StatusCode::INVALID_ARGUMENT, "speed unsupported");
  EXPECT_TRUE(Ran(run({"-L", "40"}), 1,
                  "### DataStream::ConfigOptical(): speed unsupported\n"
                  "### Error configuring KAVRO4 Optical\n"));
}

}  // namespace
