// The misbehaving controller itself, seen through the client library: each
// misdeed reaches the client as the kind of answer it claims to be, and the
// library turns each into its failure result and diagnostic line, or into
// the reply it parsed, without crashing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "ControllerSim.h"
#include "Kavro4Connection.h"
#include "Misbehaviour.h"
#include "NotGrpcListener.h"
#include "Timepix4Sim.h"
#include "Tpx4Connection.h"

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


// ---------------------------------------------------------------------------
// Every operation of the library that makes a remote call, against a reply
// it cannot read and against a reply that parses to nothing: a failure with
// exactly its one diagnostic line, or what an empty reply means for it.

struct Operation {
  const char* name;
  const char* method;                                   // the call it makes
  std::function<bool(kavro4::Tpx4Connection&)> call;    // true on success
  const char* lostLine;  // its line for a failed call, up to the message
  bool blankOk;          // succeeds with a reply that parses to nothing
  const char* blankLine; // and writes this then ("" for nothing)
  const char* lostAlso = "";  // a line that follows the failure line
};

std::vector<Operation> operations() {
  using C = kavro4::Tpx4Connection;
  return {
      {"readKavroReg", "ControlInfo/RegMapAccess",
       [](C& c) { uint32_t v = 1; return c.readKavroReg(0x30C, &v) && v != 0; },
       "### ControlInfo::RegMapAccess(addr=0x30c): ", false,
       "### ControlInfo::RegMapAccess(addr=0x30c): reply held no value\n"},
      {"writeKavroReg", "ControlInfo/RegMapAccess",
       [](C& c) { return c.writeKavroReg(0x300, 5, 4); },
       "### ControlInfo::RegMapAccess(addr=0x300): ", true, ""},
      {"readKavroRegAll", "ControlInfo/RegMapAccess",
       [](C& c) { return c.readKavroRegAll().size() == 48; },
       "### ControlInfo::RegMapAccess(): ", false,
       "### readKavroRegAll(): received 0 values, expected 48\n",
       "### readKavroRegAll(): received 0 values, expected 48\n"},
      {"resetChips", "ControlInfo/ResetPixelChips", [](C& c) { return c.resetChips(); },
       "### ControlInfo::ResetPixelChips(): ", true, ""},
      {"setChipClockDelay", "ControlInfo/SetPixelChipClockDelay",
       [](C& c) { return c.setChipClockDelay(3); }, "### ControlInfo::SetPixelChipClockDelay(): ",
       true, ""},
      {"chipClockDelay", "ControlInfo/GetPixelChipClockDelay",
       [](C& c) { return c.chipClockDelay() == 12; }, "### ControlInfo::GetPixelChipClockDelay(): ",
       false, ""},
      {"readChipboardAdc", "Peripheral/SenseNow",
       [](C& c) {
         float v = -1.0f;
         const bool ok = c.readChipboardAdc(&v);
         return ok && v > 1.0f;
       },
       "### Peripheral::SenseNow(): ", false, ""},
      {"shutdownAction", "ControlInfo/Shutdown", [](C& c) { return c.shutdownAction("restart"); },
       "### ControlInfo::Shutdown(restart): ", true, ""},
      {"config10GbE", "DataStream/ConfigXGbe",
       [](C& c) { return c.config10GbE(0, "10.0.0.1", "10.0.0.2", 8192); },
       "### DataStream::ConfigXGbe(): ", true, ""},
      {"configOptical", "DataStream/ConfigOptical",
       [](C& c) { return c.configOptical(0, 5120, 0xFFFF); }, "### DataStream::ConfigOptical(): ",
       true, ""},
      {"configNone", "DataStream/ConfigNone", [](C& c) { return c.configNone(0); },
       "### DataStream::ConfigNone(): ", true, ""},
      {"getStreamConfig", "DataStream/GetConfig",
       [](C& c) {
         kavro4::rpc::LinkConfigList l;
         return c.getStreamConfig(&l) && l.items_size() == 2;
       },
       "### DataStream::GetConfig(): ", false, ""},
      {"readReg", "Timepix4/ReadReg",
       [](C& c) {
         char buf[2] = {};
         int n = 0;
         return c.readReg(0xCC02, buf, &n, 1) && n == 2;
       },
       "### Timepix4::ReadReg(addr=0xcc02): ", false, ""},
      {"writeReg", "Timepix4/WriteReg",
       [](C& c) { return c.writeReg32(0xCC02, 1); }, "### Timepix4::WriteReg(addr=0xcc02): ",
       true, ""},
      {"writeItem", "Timepix4/ReadReg",
       [](C& c) { return c.writeItem("STATUS_MON_TOP_ENABLE_HEARTBEAT", 1, 0); },
       "### Timepix4::ReadReg(addr=0xcc02): ", false,
       "### Timepix4::ReadReg(addr=0xcc02): reply of 0 bytes for a register of 2 bytes, "
       "nothing written\n"},
      {"readoutMode", "Timepix4/ReadoutGetConfig", [](C& c) { return c.readoutMode() == 2; },
       "### Timepix4::ReadoutGetConfig(): ", false, ""},
      {"resetMatrix", "Timepix4/PixelMatrixReset", [](C& c) { return c.resetMatrix(); },
       "### Timepix4::PixelResetMatrix(): ", true, ""},
  };
}

class LibraryAgainstMisdeeds : public ::testing::TestWithParam<Misdeed> {};

TEST_P(LibraryAgainstMisdeeds, EveryOperation) {
  const Misdeed misdeed = GetParam();
  const bool blank = misdeed == Misdeed::EmptyBytes || misdeed == Misdeed::MismatchedWireTypes;
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    kavro4sim::ControllerSim sim;
    kavro4sim::Misbehaviour bad(sim);
    auto tpx4 = kavro4sim::Timepix4Sim::attach(sim);
    sim.loadDemo();
    kavro4::rpc::Tpx4ReadoutConfig readout;
    readout.set_mode(kavro4::rpc::TPX4_READOUT_FRAME8);
    tpx4->setReadoutConfig(0, readout);
    sim.setCtrlCounter(false, 0, 7);
    ASSERT_TRUE(sim.start());
    std::ostringstream out;
    // One connection for a good answer, one (with nothing kept from
    // earlier calls) for the bad one.
    kavro4::Tpx4Connection good(sim.target(), 0, out);
    kavro4::Tpx4Connection conn(sim.target(), 0, out);
    ASSERT_TRUE(conn.isConnected());
    ASSERT_TRUE(op.call(good)) << "a good answer: " << out.str();

    out.str("");
    bad.set(op.method, misdeed, 1);
    const bool ok = op.call(conn);
    const std::string text = out.str();
    if (misdeed == Misdeed::InvalidUtf8 && !kavro4sim::replyHoldsText(op.method)) {
      EXPECT_TRUE(ok);  // the text lands in a field the reply type does not have
      EXPECT_EQ(text, "");
    } else if (blank) {
      EXPECT_EQ(ok, op.blankOk);
      EXPECT_EQ(text, op.blankLine);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(text.rfind(op.lostLine, 0), 0u) << text;
      const size_t end = text.find('\n');
      EXPECT_EQ(text.substr(end + 1), op.lostAlso) << text;
    }
  }
}

std::string misdeedName(const ::testing::TestParamInfo<Misdeed>& info) {
  static const char* const names[] = {"Garbage",      "UnendedGroup", "Truncated",
                                      "InvalidUtf8",  "EmptyBytes",   "MismatchedWireTypes",
                                      "UnknownAdded", "Oversized",    "Disconnect"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Misdeeds, LibraryAgainstMisdeeds,
                         ::testing::Values(Misdeed::Garbage, Misdeed::Truncated,
                                           Misdeed::InvalidUtf8, Misdeed::Oversized,
                                           Misdeed::Disconnect, Misdeed::EmptyBytes,
                                           Misdeed::MismatchedWireTypes),
                         misdeedName);


// The two server streams: a first message that cannot be read reads as
// the end of the stream (or, for the log, as an empty line: the two look
// alike), a reply too large or a connection that ends under it ends the
// stream for good; nothing is written to the message stream.
TEST(MisbehavingStreams, UnreadableMessagesReadAsNothing) {
  for (Misdeed m : {Misdeed::Truncated, Misdeed::InvalidUtf8, Misdeed::Oversized,
                    Misdeed::Disconnect}) {
    SCOPED_TRACE(static_cast<int>(m));
    kavro4sim::ControllerSim sim;
    kavro4sim::Misbehaviour bad(sim);
    auto tpx4 = kavro4sim::Timepix4Sim::attach(sim);
    sim.loadDemo();
    tpx4->setPackets(0, {{1, 2, 3}, {4}});
    ASSERT_TRUE(sim.start());
    std::ostringstream out;
    kavro4::Tpx4Connection conn(sim.target(), 0, out);
    ASSERT_TRUE(conn.isConnected());
    bad.set("ControlInfo/GetLogging", m, 1);
    bad.set("Timepix4/PacketReadout", m, 1);
    const bool ended = m == Misdeed::Oversized || m == Misdeed::Disconnect;

    conn.openLogStream();
    EXPECT_EQ(conn.readLogLine(), "");
    if (ended) {
      EXPECT_EQ(conn.readLogLine(), "");
    }
    conn.openScPacketStream();
    char buf[64];
    // Packets carry no text, so text that is not UTF-8 lands in a field
    // that they do not have.
    EXPECT_EQ(conn.readScPackets(buf, sizeof buf), m == Misdeed::InvalidUtf8 ? 24 : 0);
    if (ended) {
      EXPECT_EQ(conn.readScPackets(buf, sizeof buf), 0);
    }
    EXPECT_EQ(out.str(), "");
  }
}

// A register dump against a chip whose every reply is unreadable, or
// empty: every failed read has its line and is left out of the dump; every
// empty one is a size mismatch with its line, kept at the register's size.
TEST(MisbehavingDump, EveryRegisterHasItsLine) {
  for (Misdeed m : {Misdeed::Truncated, Misdeed::EmptyBytes}) {
    SCOPED_TRACE(static_cast<int>(m));
    kavro4sim::ControllerSim sim;
    kavro4sim::Misbehaviour bad(sim);
    auto tpx4 = kavro4sim::Timepix4Sim::attach(sim);
    sim.loadDemo();
    ASSERT_TRUE(sim.start());
    std::ostringstream out;
    kavro4::Tpx4Connection conn(sim.target(), 0, out);
    ASSERT_TRUE(conn.isConnected());
    bad.set("Timepix4/ReadReg", m);

    const bool ok = conn.readRegs(true, 0);
    const auto& contents = conn.regMap().regContents();
    std::istringstream lines(out.str());
    size_t n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
      const char* start = m == Misdeed::EmptyBytes ? "### readRegs(): size mismatch, got 0 expected "
                                                   : "### Timepix4::ReadReg(addr=0x";
      EXPECT_EQ(line.rfind(start, 0), 0u) << line;
    }
    EXPECT_EQ(n, 119u);
    if (m == Misdeed::EmptyBytes) {
      EXPECT_TRUE(ok);
      ASSERT_EQ(contents.size(), 119u);
      for (const auto& c : contents) {
        const tpx4reg_s* reg = conn.regMap().selectRegister(static_cast<int>(c.addr));
        ASSERT_NE(reg, nullptr);
        EXPECT_EQ(c.data, std::vector<uint8_t>(static_cast<size_t>(reg->bytes), 0));
      }
    } else {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(contents.empty());
    }
  }
}

}  // namespace
