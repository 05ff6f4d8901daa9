// Kavro4Connection against the controller simulator over real gRPC.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ControllerSim.h"
#include "Kavro4Connection.h"

namespace {

namespace rpc = kavro4::rpc;
using kavro4sim::ControllerSim;
using kavro4sim::OddReply;

// Base address added to every register offset on the wire. Requests carry kBase + offset, while
// diagnostic lines and the register table use the bare offset.
const uint32_t kBase = 0x43C00000;

// Opens the protected members for inspection.
class Probe : public kavro4::Kavro4Connection {
 public:
  using Kavro4Connection::Kavro4Connection;
  using Kavro4Connection::_address;
  using Kavro4Connection::_boardSerial;
  using Kavro4Connection::_boardType;
  using Kavro4Connection::_dataStub;
  using Kavro4Connection::_fpgaInfo;
  using Kavro4Connection::_fwCommit;
  using Kavro4Connection::_fwVersion;
  using Kavro4Connection::_periphStub;
  using Kavro4Connection::_serial;
  using Kavro4Connection::_version;
  using Kavro4Connection::_versionCommit;
};

// Packs a bitfile date word with the layout that bitfileDateText decodes: second in bits 0-5,
// minute in 6-11, hour in 12-16, year (counted from 2000) in 17-22, month in 23-26 and day in
// 27-31. Nothing is masked, so each argument must fit its field or it spills into the next one.
uint32_t packDate(uint32_t day, uint32_t month, uint32_t year, uint32_t hour, uint32_t minute,
                  uint32_t second) {
  return (day << 27) | (month << 23) | (year << 17) | (hour << 12) | (minute << 6) | second;
}

// Reduces recorded calls to their method names, in call order, so a whole call sequence can be
// compared with one EXPECT_EQ.
std::vector<std::string> methods(const std::vector<kavro4sim::RecordedCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.method);
  return out;
}

class ConnectionTest : public ::testing::Test {
 protected:
  // Every identity value is set before start(), so a connection built in a test reads these values
  // in its constructor. The ASSERT ends the test at once if the simulator cannot listen.
  void SetUp() override {
    sim.setVersion("ctrl", 1, 4, 2, "2024-10-05", "sw-commit");
    sim.setFirmwareVersion("fw", 3, 0, 11, "2024-09-01", "fw-commit");
    sim.setSerial(123456789012LL);
    sim.setChipBoard("TPX4-CB", "CB-7");
    // One chip with idx 2, so device 0 maps to controller index 2 in the data-link tests.
    sim.addChip(rpc::TIMEPIX4, 0xABCD, 2, 5);
    sim.setRegisterAtOffset(0x000, 0x5A3);
    // Example: packDate(19, 9, 24, 14, 5, 30) decodes to "2024-09-19 14:05:30", the date expected
    // in _fpgaInfo.
    sim.setRegisterAtOffset(0x07C, packDate(19, 9, 24, 14, 5, 30));
    ASSERT_TRUE(sim.start());
  }

  // Builds a connection and then clears the record, so the identity calls made by the constructor
  // do not count in the test's call checks.
  std::unique_ptr<Probe> connect() {
    auto c = std::make_unique<Probe>(sim.target(), out);
    sim.clearCalls();
    return c;
  }

  ControllerSim sim;
  // Receives the connection's diagnostic lines. Tests expect it to stay empty unless a call fails.
  std::ostringstream out;
};

// ---- Connection and identity

TEST_F(ConnectionTest, ReadsIdentityInOrderAndFormatsIt) {
  Probe c(sim.target(), out);
  ASSERT_TRUE(c.isConnected());
  EXPECT_EQ(c._address, sim.target());
  EXPECT_EQ(c._version, "'ctrl' Version 1.4.2, Build: 2024-10-05");
  EXPECT_EQ(c._versionCommit, "sw-commit");
  EXPECT_EQ(c._fwVersion, "'fw' Version 3.0.11, Build: 2024-09-01");
  EXPECT_EQ(c._fwCommit, "fw-commit");
  EXPECT_EQ(c._fpgaInfo, "0x5A3  Date: 2024-09-19 14:05:30");
  EXPECT_EQ(c._serial, 123456789012LL);
  EXPECT_EQ(c._boardType, "TPX4-CB");
  EXPECT_EQ(c._boardSerial, "CB-7");
  EXPECT_EQ(c.numberOfChips(), 1);
  EXPECT_NE(c._periphStub, nullptr);
  EXPECT_NE(c._dataStub, nullptr);
  EXPECT_EQ(out.str(), "");

  auto calls = sim.calls();
  // The constructor reads identity strictly in this order. The two RegMapAccess calls are the FPGA
  // version and date reads behind _fpgaInfo.
  EXPECT_EQ(methods(calls),
            (std::vector<std::string>{"ControlInfo/GetVersion", "ControlInfo/GetFirmwareVersion",
                                      "ControlInfo/GetSerial", "ControlInfo/RegMapAccess",
                                      "ControlInfo/RegMapAccess", "ControlInfo/GetChipBoardInfo",
                                      "ControlInfo/GetPixelChipInfo"}));
  // The version register goes out at offset 0x000 and the date register at 0x07C, each as the wire
  // address kBase + offset.
  EXPECT_EQ(calls[3].as<rpc::RegMapActionList>().items(0).addr(), kBase + 0x000);
  EXPECT_EQ(calls[4].as<rpc::RegMapActionList>().items(0).addr(), kBase + 0x07C);
}

// Cleared version replies format as an empty name, version 0.0.0 and an empty build text. A zero
// date word decodes as "2000-00-00 00:00:00" because the year is counted from 2000.
TEST_F(ConnectionTest, EmptyIdentityRepliesGiveZeroTexts) {
  sim.withState([](kavro4sim::ControllerState& s) {
    s.version.Clear();
    s.firmwareVersion.Clear();
  });
  sim.setRegisterAtOffset(0x000, 0xABC);
  sim.setRegisterAtOffset(0x07C, 0);
  Probe c(sim.target(), out);
  ASSERT_TRUE(c.isConnected());
  EXPECT_EQ(c._version, "'' Version 0.0.0, Build: ");
  EXPECT_EQ(c._fwVersion, "'' Version 0.0.0, Build: ");
  EXPECT_EQ(c._fpgaInfo, "0xABC  Date: 2000-00-00 00:00:00");
}

// The channel is reachable, so the connection counts as connected even though every identity call
// fails. Fields keep their defaults and nothing is printed. RegMapAccess is not failed here, so
// _fpgaInfo is still filled.
TEST_F(ConnectionTest, FailedIdentityCallsOnAReadyChannelLeaveDefaults) {
  for (const char* m : {"ControlInfo/GetVersion", "ControlInfo/GetFirmwareVersion",
                        "ControlInfo/GetSerial", "ControlInfo/GetChipBoardInfo",
                        "ControlInfo/GetPixelChipInfo"}) {
    sim.failCall(m, grpc::StatusCode::INTERNAL, "nope");
  }
  Probe c(sim.target(), out);
  ASSERT_TRUE(c.isConnected());
  EXPECT_EQ(c._version, "'' Version 0.0.0, Build: ");
  EXPECT_EQ(c._serial, 0);
  EXPECT_EQ(c._boardType, "");
  EXPECT_EQ(c.numberOfChips(), 0);
  EXPECT_EQ(c._fpgaInfo, "0x5A3  Date: 2024-09-19 14:05:30");
  EXPECT_EQ(out.str(), "");
}

// An InvalidText reply is treated like a failed call for that one field only. Firmware version,
// read by a separate call, is unaffected.
TEST_F(ConnectionTest, InvalidTextInIdentityRepliesIsAFailedCall) {
  sim.setOddReply("ControlInfo/GetVersion", OddReply::InvalidText);
  sim.setOddReply("ControlInfo/GetChipBoardInfo", OddReply::InvalidText);
  Probe c(sim.target(), out);
  ASSERT_TRUE(c.isConnected());
  EXPECT_EQ(c._version, "'' Version 0.0.0, Build: ");
  EXPECT_EQ(c._boardType, "");
  EXPECT_EQ(c._fwVersion, "'fw' Version 3.0.11, Build: 2024-09-01");
}

TEST_F(ConnectionTest, FpgaInfoNeedsBothRegisters) {
  {
    // Only the first RegMapAccess fails. Reading stops before the date register, so _fpgaInfo
    // stays empty. The diagnostic shows the bare offset in lowercase hex.
    sim.failCall("ControlInfo/RegMapAccess", grpc::StatusCode::UNAVAILABLE, "down", 1);
    Probe c(sim.target(), out);
    EXPECT_EQ(c._fpgaInfo, "");
    EXPECT_EQ(out.str(), "### ControlInfo::RegMapAccess(addr=0x0): down\n");
    EXPECT_EQ(sim.callCount("ControlInfo/RegMapAccess"), 1u);  // the date is not read
  }
  out.str("");
  sim.clearCalls();
  {
    // Here the failure falls on the second register read (0x7c), as the printed line shows.
    // _fpgaInfo still stays empty, and the connection remains connected.
    sim.failCall("ControlInfo/RegMapAccess", grpc::StatusCode::UNAVAILABLE, "down", 1, 1);
    Probe c(sim.target(), out);
    EXPECT_TRUE(c.isConnected());
    EXPECT_EQ(c._fpgaInfo, "");
    EXPECT_EQ(out.str(), "### ControlInfo::RegMapAccess(addr=0x7c): down\n");
  }
}

TEST(BitfileDate, DecodesEachField) {
  struct Case {
    uint32_t d;
    const char* text;
  } cases[] = {
      {0, "2000-00-00 00:00:00"},
      {packDate(1, 1, 0, 0, 7, 5), "2000-01-01 00:07:05"},
      {packDate(19, 9, 24, 14, 5, 30), "2024-09-19 14:05:30"},
      {packDate(31, 12, 63, 23, 59, 59), "2063-12-31 23:59:59"},
      // Unchecked fields beyond calendar range are written as they are.
      {0xFFFFFFFFu, "2063-15-31 31:63:63"},
  };
  // Streaming c.d names the failing input word when a case does not match.
  for (const Case& c : cases) EXPECT_EQ(kavro4::bitfileDateText(c.d), c.text) << c.d;
}

// The default port 50051 is appended only when the given text holds no colon. An empty host
// becomes ":50051", and a bracketed IPv6 target with a port is kept unchanged.
TEST(ConnectionTarget, PortAppendedOnlyWithoutColon) {
  // Nothing listens on these; only the target is looked at.
  struct Case {
    const char* given;
    const char* target;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:50051"},
      {"", ":50051"},
      {"127.0.0.1:1", "127.0.0.1:1"},
      {"[::1]:1", "[::1]:1"},
  };
  for (const Case& c : cases) {
    std::ostringstream os;
    Probe p(c.given, os);
    EXPECT_EQ(p._address, c.target) << c.given;
  }
}

// The target comes from a simulator that has been started and then destroyed. It is a real address
// on which nothing listens any more.
TEST(ConnectionUnreachable, NotConnectedQuietAndSafe) {
  std::string target;
  {
    ControllerSim gone;
    ASSERT_TRUE(gone.start());
    target = gone.target();
  }  // nothing listens there any more
  std::ostringstream os;
  Probe c(target, os);
  EXPECT_FALSE(c.isConnected());
  // An unreachable target leaves "<disconnected>" in _version, both stubs null, no chips and no
  // diagnostic output.
  EXPECT_EQ(c._version, "<disconnected>");
  EXPECT_EQ(c._fpgaInfo, "");
  EXPECT_EQ(c._periphStub, nullptr);
  EXPECT_EQ(c._dataStub, nullptr);
  EXPECT_EQ(c.numberOfChips(), 0);
  EXPECT_EQ(os.str(), "");

  // The operations that need the Peripheral or DataStream stub fail at once.
  float volts = 7.0f;
  // The call fails before any RPC is made, yet it still zeroes the output value. That is why 7.0
  // becomes 0.
  EXPECT_FALSE(c.readChipboardAdc(&volts));
  EXPECT_EQ(volts, 0.0f);
  EXPECT_FALSE(c.config10GbE(0, "1.2.3.4", "1.2.3.5", 8192));
  EXPECT_FALSE(c.configOptical(0, 640, 0xF));
  EXPECT_FALSE(c.configNone(0));
  rpc::LinkConfigList list;
  EXPECT_FALSE(c.getStreamConfig(&list));
  // These early failures write no diagnostic lines.
  EXPECT_EQ(os.str(), "");
}

TEST_F(ConnectionTest, CloseConnectionKeepsOtherIdentity) {
  Probe c(sim.target(), out);
  ASSERT_TRUE(c.isConnected());
  // closeConnection changes _version only. The other identity texts remain as they were read.
  c.closeConnection();
  EXPECT_FALSE(c.isConnected());
  EXPECT_EQ(c._version, "<disconnected>");
  EXPECT_EQ(c._fwVersion, "'fw' Version 3.0.11, Build: 2024-09-01");
  EXPECT_EQ(c._fpgaInfo, "0x5A3  Date: 2024-09-19 14:05:30");
  // The stubs keep the channel: calls still reach the controller.
  uint32_t v = 0;
  EXPECT_TRUE(c.readKavroReg(0, &v));
  EXPECT_EQ(v, 0x5A3u);
}

// ---- Register access

TEST_F(ConnectionTest, ReadSendsOnlyTheWireAddress) {
  auto c = connect();
  // Sets the value that the simulator reports for offset 0x30C, so the read can be checked against
  // 77.
  sim.setCtrlCounter(false, 0, 77);
  uint32_t v = 1;
  ASSERT_TRUE(c->readKavroReg(0x30C, &v));
  EXPECT_EQ(v, 77u);
  auto calls = sim.calls("ControlInfo/RegMapAccess");
  ASSERT_EQ(calls.size(), 1u);
  const auto& req = calls[0].as<rpc::RegMapActionList>();
  ASSERT_EQ(req.items_size(), 1);
  rpc::RegMapAction only;
  only.set_addr(kBase + 0x30C);
  // Comparing serialized bytes shows that the read action carries only the address. No oper, value
  // or mask is set to a non-default value.
  EXPECT_EQ(req.items(0).SerializeAsString(), only.SerializeAsString());
}

// A zero mask sends a plain WRITE. A non-zero mask sends MODIFY with the mask and the full value,
// so only the masked bits can change. Under mask 4 only bit 2 is taken from 0xFF.
TEST_F(ConnectionTest, WritePlainOrUnderMask) {
  auto c = connect();
  sim.setRegisterAtOffset(0x18, 0xF0);
  ASSERT_TRUE(c->writeKavroReg(0x18, 5, 0));
  EXPECT_EQ(sim.regAtOffset(0x18), 5u);
  ASSERT_TRUE(c->writeKavroReg(0x18, 0xFF, 0x4));
  EXPECT_EQ(sim.regAtOffset(0x18), 5u | 0x4u);
  ASSERT_TRUE(c->writeKavroReg(0x18, 0x9));  // mask defaults to 0
  auto calls = sim.calls("ControlInfo/RegMapAccess");
  ASSERT_EQ(calls.size(), 3u);

  rpc::RegMapAction write;
  write.set_oper(rpc::WRITE);
  write.set_addr(kBase + 0x18);
  write.set_value(5);
  EXPECT_EQ(calls[0].as<rpc::RegMapActionList>().items(0).SerializeAsString(),
            write.SerializeAsString());
  const auto& modify = calls[1].as<rpc::RegMapActionList>().items(0);
  EXPECT_EQ(modify.oper(), rpc::MODIFY);
  EXPECT_EQ(modify.mask(), 4u);
  EXPECT_EQ(modify.value(), 0xFFu);
  EXPECT_EQ(modify.addr(), kBase + 0x18);
  EXPECT_EQ(calls[2].as<rpc::RegMapActionList>().items(0).oper(), rpc::WRITE);
}

// An EmptyList reply carries no value. The read fails, zeroes the output and prints the offset 0x4
// in the diagnostic line.
TEST_F(ConnectionTest, ReadWithoutValueInReplyFails) {
  auto c = connect();
  sim.setOddReply("ControlInfo/RegMapAccess", OddReply::EmptyList);
  uint32_t v = 99;
  EXPECT_FALSE(c->readKavroReg(0x4, &v));
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(out.str(), "### ControlInfo::RegMapAccess(addr=0x4): reply held no value\n");
}

// One RegMapAccess carries all 48 READ actions. The returned map is keyed by wire address, not by
// offset.
TEST_F(ConnectionTest, ReadAllSendsEveryTableRegister) {
  auto c = connect();
  sim.setRegisterAtOffset(0x1C, 1500);
  std::map<uint32_t, uint32_t> all = c->readKavroRegAll();
  EXPECT_EQ(out.str(), "");
  ASSERT_EQ(all.size(), 48u);
  EXPECT_EQ(all[kBase + 0x000], 0x5A3u);
  EXPECT_EQ(all[kBase + 0x01C], 1500u);
  auto calls = sim.calls("ControlInfo/RegMapAccess");
  ASSERT_EQ(calls.size(), 1u);
  const auto& req = calls[0].as<rpc::RegMapActionList>();
  ASSERT_EQ(req.items_size(), 48);
  EXPECT_EQ(req.items(0).addr(), kBase + 0x000);
  // Items 0-43 step by 4 from 0x000 to 0x0AC. Items 44-47 jump to 0x300-0x30C.
  EXPECT_EQ(req.items(43).addr(), kBase + 0x0AC);
  EXPECT_EQ(req.items(44).addr(), kBase + 0x300);
  EXPECT_EQ(req.items(47).addr(), kBase + 0x30C);
  for (const auto& a : req.items()) EXPECT_EQ(a.oper(), rpc::READ);
}

// A reply whose count differs from 48 is reported on one line, but the values that did arrive are
// still returned: 47 after dropping one, 49 with TooMany.
TEST_F(ConnectionTest, ReadAllReportsAShortOrLongReply) {
  auto c = connect();
  sim.setReplyHook("ControlInfo/RegMapAccess", [](google::protobuf::Message& m) {
    static_cast<rpc::RegMapValueList&>(m).mutable_items()->RemoveLast();
  });
  EXPECT_EQ(c->readKavroRegAll().size(), 47u);
  EXPECT_EQ(out.str(), "### readKavroRegAll(): received 47 values, expected 48\n");

  out.str("");
  sim.setReplyHook("ControlInfo/RegMapAccess", nullptr);
  sim.setOddReply("ControlInfo/RegMapAccess", OddReply::TooMany);
  EXPECT_EQ(c->readKavroRegAll().size(), 49u);
  EXPECT_EQ(out.str(), "### readKavroRegAll(): received 49 values, expected 48\n");
}

// When two replies hold the same address, the map keeps the first value (0x5A3, not 1). The reply
// still holds 48 items, so no count mismatch is printed.
TEST_F(ConnectionTest, ReadAllKeepsTheFirstOfTwoEqualAddresses) {
  auto c = connect();
  sim.setReplyHook("ControlInfo/RegMapAccess", [](google::protobuf::Message& m) {
    auto& list = static_cast<rpc::RegMapValueList&>(m);
    list.mutable_items(1)->set_addr(list.items(0).addr());
    list.mutable_items(1)->set_value(1);
  });
  auto all = c->readKavroRegAll();
  EXPECT_EQ(all.size(), 47u);
  EXPECT_EQ(all[kBase], 0x5A3u);
  EXPECT_EQ(out.str(), "");
}

// ---- The diagnostic line of every operation

struct FailureCase {
  // Method path that the simulator fails for this case.
  const char* method;
  // Returns true when the operation did not fail cleanly: it succeeded, or it left a non-zero
  // output value.
  std::function<bool(kavro4::Kavro4Connection&)> op;
  // Exact diagnostic text expected, including its trailing newline.
  const char* line;
};

TEST_F(ConnectionTest, EachFailedCallWritesItsLineAndLeavesTheStreamDecimal) {
  const FailureCase cases[] = {
      {"ControlInfo/RegMapAccess",
       [](kavro4::Kavro4Connection& c) {
         uint32_t v = 5;
         return c.readKavroReg(0x30C, &v) || v != 0;
       },
       "### ControlInfo::RegMapAccess(addr=0x30c): boom\n"},
      {"ControlInfo/RegMapAccess",
       [](kavro4::Kavro4Connection& c) { return c.writeKavroReg(0xAB, 1, 0); },
       "### ControlInfo::RegMapAccess(addr=0xab): boom\n"},
      {"ControlInfo/RegMapAccess",
       [](kavro4::Kavro4Connection& c) { return !c.readKavroRegAll().empty(); },
       "### ControlInfo::RegMapAccess(): boom\n"
       "### readKavroRegAll(): received 0 values, expected 48\n"},
      {"ControlInfo/ResetPixelChips", [](kavro4::Kavro4Connection& c) { return c.resetChips(); },
       "### ControlInfo::ResetPixelChips(): boom\n"},
      {"ControlInfo/SetPixelChipClockDelay",
       [](kavro4::Kavro4Connection& c) { return c.setChipClockDelay(3); },
       "### ControlInfo::SetPixelChipClockDelay(): boom\n"},
      {"ControlInfo/GetPixelChipClockDelay",
       [](kavro4::Kavro4Connection& c) { return c.chipClockDelay() != 0; },
       "### ControlInfo::GetPixelChipClockDelay(): boom\n"},
      {"Peripheral/SenseNow",
       [](kavro4::Kavro4Connection& c) {
         float v = 3.0f;
         return c.readChipboardAdc(&v) || v != 0.0f;
       },
       "### Peripheral::SenseNow(): boom\n"},
      {"ControlInfo/Shutdown",
       [](kavro4::Kavro4Connection& c) { return c.shutdownAction("reboot"); },
       "### ControlInfo::Shutdown(reboot): boom\n"},
      {"DataStream/ConfigXGbe",
       [](kavro4::Kavro4Connection& c) { return c.config10GbE(0, "1.1.1.1", "2.2.2.2", 80); },
       "### DataStream::ConfigXGbe(): boom\n"},
      {"DataStream/ConfigOptical",
       [](kavro4::Kavro4Connection& c) { return c.configOptical(0, 640, 1); },
       "### DataStream::ConfigOptical(): boom\n"},
      {"DataStream/ConfigNone", [](kavro4::Kavro4Connection& c) { return c.configNone(0); },
       "### DataStream::ConfigNone(): boom\n"},
      {"DataStream/GetConfig",
       [](kavro4::Kavro4Connection& c) {
         rpc::LinkConfigList l;
         return c.getStreamConfig(&l);
       },
       "### DataStream::GetConfig(): boom\n"},
  };
  // Non-zero sensor and delay values ensure that a zero result can only come from the failure
  // path.
  sim.setClockDelay(9);
  sim.setSensorFloat("carrier/adc/volt", 1.5f);
  auto c = connect();
  for (const FailureCase& fc : cases) {
    out.str("");
    // Only one call fails, so each case starts from a working simulator.
    sim.failCall(fc.method, grpc::StatusCode::INTERNAL, "boom", 1);
    EXPECT_FALSE(fc.op(*c)) << fc.method;
    // Writing 255 after the operation checks that it restored decimal output after printing hex
    // addresses. A stream left in hex would show "ff".
    out << 255;
    EXPECT_EQ(out.str(), std::string(fc.line) + "255") << fc.method;
  }
}

TEST_F(ConnectionTest, EmptyStatusMessageStillEndsTheLine) {
  auto c = connect();
  // An empty status message still produces ": " and the newline.
  sim.failCall("ControlInfo/ResetPixelChips", grpc::StatusCode::UNKNOWN, "");
  EXPECT_FALSE(c->resetChips());
  EXPECT_EQ(out.str(), "### ControlInfo::ResetPixelChips(): \n");
}

// ---- Chips

TEST_F(ConnectionTest, ChipListAndIndexMapping) {
  sim.clearChips();
  sim.addChip(rpc::TIMEPIX4, 0x1111, 4, 1);
  sim.addChip(rpc::MEDIPIX4, 0x2222, 9, 3);
  auto c = connect();
  ASSERT_EQ(c->numberOfChips(), 2);
  // For positions inside the chip list, chipIndex returns that chip's idx. Positions outside it,
  // including -1, pass through unchanged.
  EXPECT_EQ(c->chipIndex(0), 4);
  EXPECT_EQ(c->chipIndex(1), 9);
  EXPECT_EQ(c->chipIndex(2), 2);
  EXPECT_EQ(c->chipIndex(-1), -1);
  EXPECT_EQ(c->chipId(1), 0x2222u);
  EXPECT_EQ(c->chipType(1), rpc::MEDIPIX4);
  EXPECT_EQ(c->chipRevision(0), 1);
  // Positions outside the list read as zero.
  EXPECT_EQ(c->chipId(2), 0u);
  EXPECT_EQ(c->chipType(-1), 0);
  EXPECT_EQ(c->chipRevision(5), 0);
  // The chip list was cached by the constructor, so the accessors make no RPCs.
  EXPECT_EQ(sim.calls().size(), 0u);  // the list is not fetched again
}

TEST_F(ConnectionTest, EmptyChipListMapsEveryDeviceToItself) {
  sim.setOddReply("ControlInfo/GetPixelChipInfo", OddReply::EmptyList);
  auto c = connect();
  EXPECT_EQ(c->numberOfChips(), 0);
  // With no chips, every device number passes through unchanged, and configNone sends 3 as it is.
  EXPECT_EQ(c->chipIndex(3), 3);
  EXPECT_TRUE(c->configNone(3));
  EXPECT_EQ(sim.calls("DataStream/ConfigNone").at(0).as<rpc::ChipIndex>().idx(), 3u);
}

TEST_F(ConnectionTest, ResetAndClockDelay) {
  auto c = connect();
  EXPECT_TRUE(c->resetChips());
  EXPECT_TRUE(c->setChipClockDelay(17));
  EXPECT_EQ(c->chipClockDelay(), 17u);
  auto calls = sim.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "ControlInfo/ResetPixelChips");
  // The delay goes out as a UInt32Value. The later read returns 17 because the simulator stores
  // what was set.
  EXPECT_EQ(calls[1].as<rpc::UInt32Value>().value(), 17u);
  EXPECT_EQ(calls[2].method, "ControlInfo/GetPixelChipClockDelay");
  EXPECT_EQ(out.str(), "");
}

TEST_F(ConnectionTest, ChipboardAdc) {
  sim.setSensorFloat("carrier/adc/volt", 1.25f);
  auto c = connect();
  float v = 0.0f;
  EXPECT_TRUE(c->readChipboardAdc(&v));
  EXPECT_EQ(v, 1.25f);
  // SenseNow is asked for exactly one sensor id.
  auto req = sim.calls("Peripheral/SenseNow").at(0).as<rpc::StringList>();
  ASSERT_EQ(req.items_size(), 1);
  EXPECT_EQ(req.items(0), "carrier/adc/volt");

  // A first data point holding another kind of value reads as 0.
  rpc::DataPoint p;
  p.set_id("carrier/adc/volt");
  // An int value in place of a float reads as 0.0, yet the call still counts as successful.
  p.mutable_value()->set_int_value(3);
  sim.setSensor(p);
  v = 5.0f;
  EXPECT_TRUE(c->readChipboardAdc(&v));
  EXPECT_EQ(v, 0.0f);

  // No data point at all: 0 and false.
  sim.setOddReply("Peripheral/SenseNow", OddReply::EmptyList);
  v = 5.0f;
  EXPECT_FALSE(c->readChipboardAdc(&v));
  EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(out.str(), "");
}

TEST_F(ConnectionTest, ShutdownActionWords) {
  auto c = connect();
  struct Case {
    const char* word;
    rpc::ShutdownAction action;
  } cases[] = {{"stop", rpc::STOP_SERVICE},
               {"restart", rpc::RESTART_SERVICE},
               {"shutdown", rpc::SHUTDOWN},
               {"reboot", rpc::REBOOT}};
  for (const Case& w : cases) {
    sim.clearCalls();
    EXPECT_TRUE(c->shutdownAction(w.word));
    auto calls = sim.calls("ControlInfo/Shutdown");
    ASSERT_EQ(calls.size(), 1u) << w.word;
    EXPECT_EQ(calls[0].as<rpc::ShutdownRequest>().action(), w.action);
  }
  sim.clearCalls();
  // Words must match exactly: case matters and spaces are not trimmed. An unknown word prints one
  // line and sends no RPC.
  for (const char* bad : {"Stop", "", "reboot "}) {
    out.str("");
    EXPECT_FALSE(c->shutdownAction(bad));
    EXPECT_EQ(out.str(), std::string("### Unknown 'action' identifier: ") + bad + "\n");
  }
  EXPECT_EQ(sim.calls().size(), 0u);
}

// ---- Data links

TEST_F(ConnectionTest, Config10GbESendsPrimaryLinkOnly) {
  auto c = connect();
  // The port value packs two 16-bit numbers: 5000 in the low half and 6000 in the high half. They
  // come back unchanged in primary().port().
  const int port = 5000 | (6000 << 16);
  ASSERT_TRUE(c->config10GbE(0, "192.168.100.2", "192.168.100.1", port));
  const auto& req = sim.calls("DataStream/ConfigXGbe").at(0).as<rpc::XGbeConfig>();
  // Device 0 maps through chipIndex to the chip with idx 2, which was added in SetUp.
  EXPECT_EQ(req.idx(), 2u);  // device 0 is the chip with idx 2
  EXPECT_FALSE(req.ignorelockstate());
  EXPECT_FALSE(req.has_secondary());
  ASSERT_TRUE(req.has_primary());
  EXPECT_EQ(req.primary().source_ip(), "192.168.100.2");
  EXPECT_EQ(req.primary().dest_ip(), "192.168.100.1");
  EXPECT_EQ(req.primary().dest_mac(), "");
  EXPECT_EQ(req.primary().port() & 0xFFFF, 5000u);
  EXPECT_EQ(req.primary().port() >> 16, 6000u);
  // ignoreLockState false is not on the wire at all.
  EXPECT_EQ(req.SerializeAsString().find('\x50'), std::string::npos);
}

TEST_F(ConnectionTest, ConfigOpticalAndNone) {
  auto c = connect();
  ASSERT_TRUE(c->configOptical(0, 10, 0xF));
  const auto& opt = sim.calls("DataStream/ConfigOptical").at(0).as<rpc::OpticalLinkConfig>();
  EXPECT_EQ(opt.idx(), 2u);
  EXPECT_EQ(opt.link_speed(), 10.0f);
  EXPECT_EQ(opt.channels(), 15u);
  // Device 1 lies outside the one-chip list, so it goes out as idx 1. The link speed is sent as a
  // float.
  ASSERT_TRUE(c->configOptical(1, 10240, 0xFF00));
  EXPECT_EQ(sim.calls("DataStream/ConfigOptical").at(1).as<rpc::OpticalLinkConfig>().idx(), 1u);

  ASSERT_TRUE(c->configNone(0));
  EXPECT_EQ(sim.calls("DataStream/ConfigNone").at(0).as<rpc::ChipIndex>().idx(), 2u);
  EXPECT_EQ(out.str(), "");
}

// getStreamConfig replaces the caller's items instead of appending to them. The three items set up
// here are all gone afterwards.
TEST_F(ConnectionTest, GetStreamConfigReplacesTheList) {
  sim.loadDemo();
  auto c = connect();
  rpc::LinkConfigList list;
  // A stale item whose path must not survive the call.
  list.add_items()->set_path(rpc::DSPATH_SLOW_CONTROL);
  list.add_items();
  list.add_items();
  ASSERT_TRUE(c->getStreamConfig(&list));
  ASSERT_EQ(list.items_size(), 2);
  EXPECT_EQ(list.items(0).path(), rpc::DSPATH_XGBE);
  EXPECT_EQ(list.items(0).xgbe().primary().dest_ip(), "192.168.100.1");
  EXPECT_EQ(list.items(1).link_case(), rpc::LinkConfig::kOptical);

  // What the controller was configured with comes back.
  ASSERT_TRUE(c->configNone(0));
  ASSERT_TRUE(c->config10GbE(0, "10.0.0.2", "10.0.0.1", 9000));
  ASSERT_TRUE(c->getStreamConfig(&list));
  ASSERT_EQ(list.items_size(), 2);
  // After configuring device 0 (idx 2), the simulator reports the new 10GbE settings in the second
  // item.
  EXPECT_EQ(list.items(1).xgbe().primary().source_ip(), "10.0.0.2");

  sim.setOddReply("DataStream/GetConfig", OddReply::EmptyList);
  // An empty reply still succeeds and empties the list. A null list pointer fails.
  ASSERT_TRUE(c->getStreamConfig(&list));
  EXPECT_EQ(list.items_size(), 0);
  EXPECT_FALSE(c->getStreamConfig(nullptr));
}

// ---- Log stream

TEST_F(ConnectionTest, LogStreamLinesThenEnd) {
  sim.setLogLines({"first", "", "third"});
  auto c = connect();
  // Reading before openLogStream returns "" and makes no GetLogging call.
  EXPECT_EQ(c->readLogLine(), "");  // not opened: no call
  EXPECT_EQ(sim.callCount("ControlInfo/GetLogging"), 0u);
  c->closeLogStream();  // nothing to cancel; does not spoil the next open
  c->openLogStream();
  EXPECT_EQ(c->readLogLine(), "first");
  // readLogLine returns "" both for an empty line and at the end, so callers cannot tell the two
  // apart.
  EXPECT_EQ(c->readLogLine(), "");  // an empty line reads like the end
  EXPECT_EQ(c->readLogLine(), "third");
  EXPECT_EQ(c->readLogLine(), "");
  EXPECT_EQ(c->readLogLine(), "");
  EXPECT_EQ(out.str(), "");
}

TEST_F(ConnectionTest, LogStreamFailureOrBadTextEndsIt) {
  sim.setLogLines({"a"});
  auto c = connect();
  // Both a failed GetLogging and invalid text end the stream quietly: readLogLine returns "" and
  // nothing is printed.
  sim.failCall("ControlInfo/GetLogging", grpc::StatusCode::UNAVAILABLE, "no log", 1);
  c->openLogStream();
  EXPECT_EQ(c->readLogLine(), "");
  sim.setOddReply("ControlInfo/GetLogging", OddReply::InvalidText);
  c->openLogStream();
  EXPECT_EQ(c->readLogLine(), "");
  EXPECT_EQ(out.str(), "");
}

TEST_F(ConnectionTest, CloseLogStreamEndsABlockedStreamAndReopenStartsAFreshOne) {
  // The second argument keeps the log stream open after the listed lines, so later lines can be
  // appended and a read can block.
  sim.setLogLines({"one"}, true);
  auto c = connect();
  c->openLogStream();
  EXPECT_EQ(c->readLogLine(), "one");
  sim.appendLogLine("two");
  EXPECT_EQ(c->readLogLine(), "two");

  // A read blocked on the open stream returns once the stream is cancelled.
  std::string blocked = "unset";
  // This read blocks on the open stream. The sleep gives the thread time to reach the wait before
  // the stream is cancelled.
  std::thread reader([&] { blocked = c->readLogLine(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  c->closeLogStream();
  reader.join();
  EXPECT_EQ(blocked, "");
  // After cancellation, reads keep returning "" until the stream is opened again.
  EXPECT_EQ(c->readLogLine(), "");

  // Opening again makes a new call on a fresh context.
  c->openLogStream();
  EXPECT_EQ(c->readLogLine(), "one");
  EXPECT_EQ(c->readLogLine(), "two");
  // Each open makes a new GetLogging call, and the simulator replays its lines from the start.
  EXPECT_EQ(sim.callCount("ControlInfo/GetLogging"), 2u);
  // Reopening while a stream is open drops it for a new one.
  c->openLogStream();
  EXPECT_EQ(c->readLogLine(), "one");
  EXPECT_EQ(sim.callCount("ControlInfo/GetLogging"), 3u);
}

TEST_F(ConnectionTest, DestroyingAConnectionWithAnOpenStream) {
  sim.setLogLines({"x"}, true);
  {
    auto c = connect();
    c->openLogStream();
    EXPECT_EQ(c->readLogLine(), "x");
  }
  // stop() does not hang, which shows the open stream ended when its connection was destroyed.
  sim.stop();  // the stream ended with its connection: the server stops at once
}

}  // namespace
