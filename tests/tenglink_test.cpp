// tenglink against the controller simulator: the port word with and without
// -b, the "none" operand forms, argument checks and a failing controller.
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

TEST(TenglinkUsage, HelpText) {
  // ctrlAddrListing(17) indents the address list by 17 blanks, the column where the option
  // descriptions start.
  EXPECT_TRUE(Ran(runTool("tenglink", {"-h"}), 0,
                  "Usage: tenglink -h|v -c<addr> -s<src_addr> -d<dest_addr:port> [-b:<port>] [none]\n"
                  "Configure a KAVRO4's 10GbE connection: source and destination address.\n"
                  "(NB: configures only the primary of the two available KAVRO4 SFPs.)\n"
                  "Use \"none\" to disconnect/unconfigure KAVRO4 Timepix4 data streams.\n"
                  "Options:\n"
                  "  -h           : Show this help text.\n"
                  "  -v           : Show the version number.\n"
                  "  -c <addr>    : (IP) address of the KAVRO4 Controller,\n"
                  "                 or select by index number from this predefined list:\n" +
                      testsupport::ctrlAddrListing(17) +
                      " -s <src_addr> : IP address to set as the 10GbE source address.\n"
                      " -d <dest_addr:port>: IP address to set as the 10GbE destination address "
                      "plus port number.\n"
                      " -b <port>     : Port number for BOTTOM data (default: TOP port +1).\n"
                      " \"none\"        : Literal string (in combination with -c) to disable\n"
                      "                 the KAVRO4 data streams.\n"));
}

// One argument list and the exact standard output expected together with exit status 1.
struct ArgCase {
  std::vector<std::string> args;
  std::string out;
};

// Refused before any connection is tried: the controller address names a
// port where nothing listens, and no connection-failure line appears.
TEST(TenglinkArguments, RefusedWithTheirOwnLines) {
  // Any connection attempt to this port would fail and print the failure line seen at the end of
  // MissingSourceOrDestinationIsAnError, which the exact output comparison would catch.
  const std::string noController = "127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort());
  const std::string sFormat = "### -s: expecting \"xx.xx.xx.xx\" IP address\n";
  const std::string dFormat = "### -d: expecting \"xx.xx.xx.xx:<port>\" IP address\n";
  // 4295032832 is 2^32 + 65536, a value beyond 32 bits that still has to be refused as out of
  // range.
  const std::vector<ArgCase> cases = {
      {{"-s", "10.0.0"}, sFormat},
      {{"-s", "10.0.0.1.2"}, sFormat},
      {{"-s", "10.0.0.1:80"}, "### -s: not expecting \":<port>\"for source address\n"},
      {{"-s", "10.0.0.1", "-s", "10.0.0.1:80"},
       "### -s: not expecting \":<port>\"for source address\n"},
      {{"-d", "10.0.0.2"}, dFormat},
      {{"-d", "10.0.2:8192"}, dFormat},
      {{"-d", "10.0.0.2:80.5"}, dFormat},
      {{"-d", "10.0.0.2:"}, "### No valid port number?: \n"},
      {{"-d", "10.0.0.2:http"}, "### No valid port number?: http\n"},
      {{"-d", "10.0.0.2:70000"}, "### Invalid port number: 70000\n"},
      {{"-d", "10.0.0.2:65536"}, "### Invalid port number: 65536\n"},
      {{"-d", "10.0.0.2:0"}, "### Invalid port number: 0\n"},
      {{"-d", "10.0.0.2:-8192"}, "### Invalid port number: -8192\n"},
      // 2^32 + 8192 would wrap to 8192 if read into an int unchecked.
      {{"-d", "10.0.0.2:4294975488"}, "### Invalid port number: 4294975488\n"},
      {{"-d", "10.0.0.2: +99999999999999999999x"},
       "### Invalid port number: +99999999999999999999\n"},
      {{"-b", "0"}, "### -b: argument not in range (1..65535)\n"},
      {{"-b", "65536"}, "### -b: argument not in range (1..65535)\n"},
      {{"-b", "-1"}, "### -b: argument not in range (1..65535)\n"},
      {{"-b", "4295032832"}, "### -b: argument not in range (1..65535)\n"},
      {{"-b", "port"}, "### -b: error in argument\n"},
      {{"-b", ""}, "### -b: error in argument\n"},
  };
  for (const ArgCase& c : cases) {
    // Each case gets the unreachable controller in front and "none" at the end, so the option
    // under test is the only thing wrong.
    std::vector<std::string> args = {"-c", noController};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("none");
    EXPECT_TRUE(Ran(runTool("tenglink", args), 1, c.out)) << ::testing::PrintToString(c.args);
  }
}

class Tenglink : public testsupport::SimToolTest {
 protected:
  Tenglink() : SimToolTest("tenglink") {}

  // The first chip of the controller has index 3: requests for chip 0 carry 3.
  void SetUp() override {
    sim.addChip(kavro4::rpc::TIMEPIX4, 0x1234, 3, 2);
    SimToolTest::SetUp();
  }

  // Decodes each ConfigXGbe request the simulator recorded as an XGbeConfig, in the order the
  // simulator returns them.
  std::vector<kavro4::rpc::XGbeConfig> xgbeRequests() {
    std::vector<kavro4::rpc::XGbeConfig> requests;
    for (const auto& call : sim.calls("DataStream/ConfigXGbe"))
      requests.push_back(call.as<kavro4::rpc::XGbeConfig>());
    return requests;
  }
};

// Each run is expected to exit with status 0, print nothing, and send exactly one ConfigXGbe
// request and no ConfigNone.
TEST_F(Tenglink, ConfiguresThePrimaryLinkSilently) {
  struct Case {
    std::vector<std::string> args;
    std::string dest;
    std::uint32_t portWord;
  };
  // The word holds the top port in its low 16 bits and the -b port in its high 16 bits. For
  // example, 8192 with -b 9000 gives 8192 + 9000 * 65536 = 589832192. Without -b the high half is
  // expected to stay 0.
  const std::vector<Case> cases = {
      {{"-d", "10.0.0.2:8192"}, "10.0.0.2", 8192},
      {{"-d", "10.0.0.2:8192", "-b", "9000"}, "10.0.0.2", 8192u + 9000u * 65536u},
      // Bottom ports from 32768 on fill bit 31 of the word.
      {{"-d", "10.0.0.2:65535", "-b", "65535"}, "10.0.0.2", 0xFFFFFFFFu},
      {{"-b", "1", "-d", "10.0.0.2:1"}, "10.0.0.2", 0x00010001u},
      // The port text is everything after the first colon, read as far as
      // it is a number.
      {{"-d", "10.0.0.2:80:90"}, "10.0.0.2", 80},
      {{"-d", "10.0.0.2: +8192x"}, "10.0.0.2", 8192},
      // The last -d counts; the address parts are not looked at.
      {{"-d", "1.2.3.4:5", "-d", "a.b.c.d:6000"}, "a.b.c.d", 6000},
  };
  for (const Case& c : cases) {
    // Cleared per case so that the request count of exactly one refers to this run only.
    sim.clearCalls();
    std::vector<std::string> args = {"-s", "10.0.0.1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_TRUE(Ran(run(args), 0, "")) << ::testing::PrintToString(c.args);
    const auto requests = xgbeRequests();
    ASSERT_EQ(requests.size(), 1u) << ::testing::PrintToString(c.args);
    const kavro4::rpc::XGbeConfig& r = requests[0];
    // 3 is the index given to the chip in SetUp.
    EXPECT_EQ(r.idx(), 3u);
    EXPECT_EQ(r.primary().source_ip(), "10.0.0.1");
    EXPECT_EQ(r.primary().dest_ip(), c.dest);
    EXPECT_EQ(r.primary().port(), c.portWord) << ::testing::PrintToString(c.args);
    // Only the primary source, destination and port are expected to be set; MAC, secondary link
    // and the lock-state flag keep their defaults.
    EXPECT_EQ(r.primary().dest_mac(), "");
    EXPECT_FALSE(r.has_secondary());
    EXPECT_FALSE(r.ignorelockstate());
    EXPECT_EQ(sim.callCount("DataStream/ConfigNone"), 0u);
  }
}

TEST_F(Tenglink, NoneSwitchesTheStreamsOff) {
  // The lower, capitalised and upper-case spellings are each expected to trigger ConfigNone alone.
  // This holds with a later operand, with -s and -d given, and with -b after the operand.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"none"},
                                             {"None"},
                                             {"NONE", "more"},
                                             {"-s", "10.0.0.1", "-d", "10.0.0.2:8192", "none"},
                                             {"none", "-b", "9000"}}) {
    sim.clearCalls();
    EXPECT_TRUE(Ran(run(args), 0, "")) << ::testing::PrintToString(args);
    const auto calls = sim.calls("DataStream/ConfigNone");
    ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(args);
    // The disconnect request carries the chip index 3 from SetUp.
    EXPECT_EQ(calls[0].as<kavro4::rpc::ChipIndex>().idx(), 3u);
    EXPECT_EQ(sim.callCount("DataStream/ConfigXGbe"), 0u);
  }
}

// The mixed spelling nOnE is not among the accepted forms, so it is warned about on stdout while
// the link is still configured with exit status 0.
TEST_F(Tenglink, OtherOperandIsReportedAndTheLinkConfigured) {
  EXPECT_TRUE(Ran(run({"-s", "10.0.0.1", "-d", "10.0.0.2:8192", "nOnE"}), 0,
                  "### WARNING unhandled parameter: nOnE\n"));
  EXPECT_EQ(sim.callCount("DataStream/ConfigXGbe"), 1u);
  EXPECT_EQ(sim.callCount("DataStream/ConfigNone"), 0u);
}

// The source and destination are asked for only once the controller has
// answered; nothing is configured without them.
TEST_F(Tenglink, MissingSourceOrDestinationIsAnError) {
  const std::string noSource = "### Provide a KAVRO4 10GbE source address (-s)\n";
  const std::string noDest = "### Provide a KAVRO4 10GbE destination address+port (-d)\n";
  // The source is checked before the destination, and before the unhandled-operand warning: with
  // no -s, only the source line appears, even alongside nOnE.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, noSource},
      {{"-d", "10.0.0.2:8192"}, noSource},
      {{"-d", "10.0.0.2:8192", "nOnE"}, noSource},
      {{"-s", "10.0.0.1"}, noDest},
      {{"-s", "10.0.0.1", "-b", "9000"}, noDest},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Ran(run(c.first), 1, c.second)) << ::testing::PrintToString(c.first);
  }
  // None of the failing runs above may have reached the configuration calls.
  EXPECT_EQ(sim.callCount("DataStream/ConfigXGbe"), 0u);
  EXPECT_EQ(sim.callCount("DataStream/ConfigNone"), 0u);
  // With no controller to ask, the connection failure comes first.
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort());
  // Without the simulator's address, the connection failure ends the run before any check of -s or
  // -d.
  EXPECT_TRUE(Ran(runWithout({"-c", closed}), 1,
                  "### Failed to connect to KAVRO4-CTRL @ " + closed + "\n"));
}

TEST_F(Tenglink, FailedConfigurationIsReported) {
  // The simulator answers with this status. The tool is expected to print the status message and
  // then its own error line, and exit with status 1.
  sim.failCall("DataStream/ConfigXGbe", grpc::StatusCode::FAILED_PRECONDITION, "link not locked");
  EXPECT_TRUE(Ran(run({"-s", "10.0.0.1", "-d", "10.0.0.2:8192"}), 1,
                  "### DataStream::ConfigXGbe(): link not locked\n"
                  "###Error in config10GbE()\n"));
  // An empty status message still yields the prefix line, ending in a colon and a blank.
  sim.failCall("DataStream/ConfigNone", grpc::StatusCode::INTERNAL, "");
  EXPECT_TRUE(Ran(run({"none"}), 1,
                  "### DataStream::ConfigNone(): \n"
                  "###Error in configNone()\n"));
}

}  // namespace
