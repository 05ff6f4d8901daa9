// The misbehaving controller itself, seen through the client library: each
// misdeed reaches the client as the kind of answer it claims to be, and the
// library turns each into its failure result and diagnostic line, or into
// the reply it parsed, without crashing.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "ControllerSim.h"
#include "Kavro4Connection.h"
#include "Misbehaviour.h"
#include "NotGrpcListener.h"

namespace {

using kavro4sim::Misdeed;
using kavro4sim::NotGrpcListener;
using std::chrono::milliseconds;

const char* const kGetConfig = "DataStream/GetConfig";
const char* const kRegMap = "ControlInfo/RegMapAccess";

class MisbehaviourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.loadDemo();
    ASSERT_TRUE(sim.start());
  }

  // A connection made before any misdeed is set; its message stream is `out`.
  kavro4::Kavro4Connection& connect() {
    conn = std::make_unique<kavro4::Kavro4Connection>(sim.target(), out);
    EXPECT_TRUE(conn->isConnected());
    return *conn;
  }

  kavro4sim::ControllerSim sim;
  kavro4sim::Misbehaviour bad{sim};
  std::ostringstream out;
  std::unique_ptr<kavro4::Kavro4Connection> conn;
};

TEST_F(MisbehaviourTest, UnreadableRepliesFailTheCallWithOneLine) {
  struct Case {
    Misdeed misdeed;
    const char* message;  // start of the status message
  };
  const Case cases[] = {
      {Misdeed::Garbage, "No message returned"},
      {Misdeed::UnendedGroup, "No message returned"},
      {Misdeed::Truncated, "No message returned"},
      {Misdeed::InvalidUtf8, "No message returned"},
      {Misdeed::Oversized, "Received message larger than max"},
      {Misdeed::Disconnect, ""},
  };
  kavro4::Kavro4Connection& c = connect();
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.misdeed));
    out.str("");
    bad.set(kGetConfig, k.misdeed, 1);
    kavro4::rpc::LinkConfigList list;
    EXPECT_FALSE(c.getStreamConfig(&list));
    const std::string line = out.str();
    EXPECT_EQ(line.rfind(std::string("### DataStream::GetConfig(): ") + k.message, 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    // The controller is still there for the next call; after a closed
    // connection gRPC may fail calls until it has connected again.
    out.str("");
    bool again = c.getStreamConfig(&list);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!again && k.misdeed == Misdeed::Disconnect && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(50));
      again = c.getStreamConfig(&list);
    }
    EXPECT_TRUE(again) << out.str();
    EXPECT_EQ(list.items_size(), 2);
  }
  EXPECT_EQ(bad.done(), 6u);
}

TEST_F(MisbehaviourTest, RepliesThatParseGiveDefaultsOrTheRealReply) {
  kavro4::Kavro4Connection& c = connect();
  kavro4::rpc::LinkConfigList list;

  for (Misdeed m : {Misdeed::EmptyBytes, Misdeed::MismatchedWireTypes}) {
    bad.set(kGetConfig, m, 1);
    ASSERT_TRUE(c.getStreamConfig(&list));
    EXPECT_EQ(list.items_size(), 0);
  }
  bad.set(kGetConfig, Misdeed::UnknownAdded, 1);
  ASSERT_TRUE(c.getStreamConfig(&list));
  EXPECT_EQ(list.items_size(), 2);
  EXPECT_EQ(list.items(0).xgbe().primary().source_ip(), "192.168.100.2");
  EXPECT_EQ(out.str(), "");

  bad.raw(kGetConfig, std::string("\x0a\x02\x08\x03", 4), 1);  // one entry, path 3
  ASSERT_TRUE(c.getStreamConfig(&list));
  ASSERT_EQ(list.items_size(), 1);
  EXPECT_EQ(static_cast<int>(list.items(0).path()), 3);
  EXPECT_EQ(list.items(0).link_case(), kavro4::rpc::LinkConfig::LINK_NOT_SET);
}

TEST_F(MisbehaviourTest, SkipAndTimesPickTheCall) {
  kavro4::Kavro4Connection& c = connect();
  bad.set(kRegMap, Misdeed::EmptyBytes, 1, 1);
  uint32_t v = 7;
  EXPECT_TRUE(c.readKavroReg(0x000, &v));
  EXPECT_EQ(v, 0x5A3u);
  EXPECT_FALSE(c.readKavroReg(0x000, &v));
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(c.readKavroReg(0x000, &v));
  EXPECT_EQ(out.str(), "### ControlInfo::RegMapAccess(addr=0x0): reply held no value\n");
}

TEST_F(MisbehaviourTest, SilenceDelaysTheAnswer) {
  kavro4::Kavro4Connection& c = connect();
  bad.silence(kRegMap, milliseconds(300), 1);
  uint32_t v = 0;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.readKavroReg(0x000, &v));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(300));
  EXPECT_EQ(v, 0x5A3u);
}

TEST_F(MisbehaviourTest, DisconnectDuringIdentityEndsInOneOfTwoStates) {
  bad.set("ControlInfo/GetSerial", Misdeed::Disconnect, 1);
  kavro4::Kavro4Connection c(sim.target(), out);
  // The connection ended under the last identity call. Either gRPC has seen
  // it already (not connected, nothing written), or the channel still counts
  // as ready and the register reads that follow fail with their lines.
  EXPECT_EQ(bad.done(), 1u);
  if (!c.isConnected()) {
    EXPECT_EQ(out.str(), "");
  } else if (!out.str().empty()) {
    EXPECT_EQ(out.str().rfind("### ControlInfo::RegMapAccess(addr=0x", 0), 0u) << out.str();
  }
}

TEST_F(MisbehaviourTest, KnowsWhichRepliesHoldText) {
  EXPECT_TRUE(kavro4sim::replyHoldsText("DataStream/GetConfig"));
  EXPECT_TRUE(kavro4sim::replyHoldsText("ControlInfo/GetVersion"));
  EXPECT_FALSE(kavro4sim::replyHoldsText("ControlInfo/RegMapAccess"));
  EXPECT_FALSE(kavro4sim::replyHoldsText("DataStream/ConfigNone"));
  EXPECT_FALSE(kavro4sim::replyHoldsText("NoSuch/Method"));
}

TEST(NotGrpcListenerTest, NoModeMakesAConnection) {
  for (NotGrpcListener::Mode mode :
       {NotGrpcListener::Mode::CloseAtOnce, NotGrpcListener::Mode::HttpOne,
        NotGrpcListener::Mode::Garbage, NotGrpcListener::Mode::Echo,
        NotGrpcListener::Mode::Silent}) {
    SCOPED_TRACE(static_cast<int>(mode));
    NotGrpcListener other(mode, milliseconds(500));
    ASSERT_TRUE(other.start());
    std::ostringstream out;
    const auto t0 = std::chrono::steady_clock::now();
    kavro4::Kavro4Connection c(other.target(), out);
    EXPECT_FALSE(c.isConnected());
    EXPECT_EQ(out.str(), "");
    EXPECT_GE(other.accepted(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
  }
}

}  // namespace
