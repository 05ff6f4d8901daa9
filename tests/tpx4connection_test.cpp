// Tpx4Connection against the controller simulator over real gRPC.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ControllerSim.h"
#include "Timepix4Sim.h"
#include "Tpx4Connection.h"
#include "Xpx4RegMap.h"
#include "wire_hex.h"

namespace {

namespace rpc = kavro4::rpc;
using kavro4::Tpx4Connection;
using kavro4sim::ControllerSim;
using kavro4sim::Timepix4Sim;
using wirehex::hex;
using wirehex::unhex;

// Every request from the fixture's connection must carry this index. SetUp lists the Timepix4 chip
// first, at controller index 3, so device position 0 maps to 3 and not to 0. That difference lets
// the tests tell a position from an index.
const uint32_t kIdx = 3;  // controller index of the chip at device position 0

// Addresses of Timepix4 register rows used as fixtures. Each instance takes one address, so
// instance i of REG_COL_MASK_BOT lies at 0x4D00 + i; instance 10 is 0x4D0A, as in the failure
// messages. The bytes per instance take no addresses.
const int REG_ROUTER_BOT = 0x4000;           // 4 x 2 bytes
const int REG_FRAME_WAIT_TIME_BOT = 0x4202;  // 4 bytes
const int REG_COL_MASK_BOT = 0x4D00;         // 14 x 2 bytes
const int REG_STATUS_MON_TOP = 0xCC02;       // 2 bytes
const int REG_PIXEL_BOT = 0x6000;            // 224 x 512 bytes

class Tpx4Test : public ::testing::Test {
 protected:
  // The chip list holds a Timepix4 at kIdx and then a Medipix4 at index 7, so position 0 picks the
  // Timepix4 and position 1 the Medipix4. Both chips are added and the Timepix4 simulator attached
  // before start. The calls made while the connection is built are cleared at the end, so every
  // count and call list in a test starts from zero.
  void SetUp() override {
    sim.addChip(rpc::TIMEPIX4, 0x1234, kIdx, 2);
    sim.addChip(rpc::MEDIPIX4, 0x5678, 7, 1);
    tpx4 = Timepix4Sim::attach(sim);
    ASSERT_TRUE(sim.start());
    conn = std::make_unique<Tpx4Connection>(sim.target(), 0, out);
    ASSERT_TRUE(conn->isConnected());
    sim.clearCalls();
  }

  // Data of the n-th WriteReg the chip received, in wire order.
  std::string written(size_t n = 0) {
    std::vector<kavro4sim::RecordedCall> calls = sim.calls("Timepix4/WriteReg");
    if (n >= calls.size()) return "<none>";
    return hex(calls[n].as<rpc::WriteRegRequest>().data());
  }
  size_t reads() const { return sim.callCount("Timepix4/ReadReg"); }
  size_t writes() const { return sim.callCount("Timepix4/WriteReg"); }
  // Counts every recorded call whose method starts with "Timepix4/" (rfind at position 0 is a
  // prefix test), over all the chip service's methods. Tests use it to prove that a refused
  // argument made no chip call at all; controller methods are not counted.
  size_t chipCalls() const {
    size_t n = 0;
    for (const auto& c : sim.calls())
      if (c.method.rfind("Timepix4/", 0) == 0) ++n;
    return n;
  }

  // sim is the fake controller and tpx4 the chip side used to preset registers, reply sizes,
  // readout configs and packets. out collects every line the connection prints, so comparing it
  // with "" proves an operation stayed silent.
  ControllerSim sim;
  std::shared_ptr<Timepix4Sim> tpx4;
  std::ostringstream out;
  // Declared last, so it is destroyed first, while the simulator and the output stream it writes
  // to still exist.
  std::unique_ptr<Tpx4Connection> conn;
};

// ---------------------------------------------------------------------------
// Construction

TEST_F(Tpx4Test, RequestsCarryTheChipIndexOfTheDevicePosition) {
  int v = 0;
  // Writing and then reading one register shows kIdx in both request kinds. A read of one item
  // goes out with count 1, stride 1 and length 0, and the chip stores the written 1 most
  // significant byte first, as 00 01.
  ASSERT_TRUE(conn->writeReg16(REG_STATUS_MON_TOP, 1));
  ASSERT_TRUE(conn->readReg16(REG_STATUS_MON_TOP, &v));
  EXPECT_EQ(sim.calls("Timepix4/WriteReg")[0].as<rpc::WriteRegRequest>().idx(), kIdx);
  const auto& req = sim.calls("Timepix4/ReadReg")[0].as<rpc::ReadRegRequest>();
  EXPECT_EQ(req.idx(), kIdx);
  EXPECT_EQ(req.addr(), REG_STATUS_MON_TOP);
  EXPECT_EQ(req.count(), 1);
  EXPECT_EQ(req.stride(), 1);
  EXPECT_EQ(req.length(), 0);
  EXPECT_FALSE(conn->hasMedipix4());
  EXPECT_EQ(tpx4->chipReg(kIdx, REG_STATUS_MON_TOP), unhex("00 01"));
}

TEST_F(Tpx4Test, AMedipix4ChipSwitchesToItsTablesAndStillUsesTheTimepix4Service) {
  std::ostringstream out4;
  Tpx4Connection mpx(sim.target(), 1, out4);
  ASSERT_TRUE(mpx.isConnected());
  EXPECT_TRUE(mpx.hasMedipix4());
  EXPECT_FALSE(mpx.regMap().selectRegister("REG_STATUS_MON_TOP"));

  int v = 0;
  // The Medipix4 tables have no status monitor, so these Timepix4 names are refused before any
  // chip call, for reads and writes alike.
  EXPECT_FALSE(mpx.readItem("STATUS_MON_TOP_ENABLE_HEARTBEAT", &v));
  EXPECT_FALSE(mpx.writeItem("STATUS_MON_BOT_ENABLE_HEARTBEAT", 1, 0));
  EXPECT_EQ(chipCalls(), 0u);

  // The first row of the Medipix4 register table is a valid name there. Writing it makes exactly
  // one WriteReg, on the Timepix4 service, with index 7 and the row's base address, and prints
  // nothing.
  const tpx4reg_s* first = mpx.regMap().regList();
  ASSERT_TRUE(mpx.writeItem(first->name, 0x5, 0));
  const auto calls = sim.calls("Timepix4/WriteReg");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].as<rpc::WriteRegRequest>().idx(), 7u);
  EXPECT_EQ(calls[0].as<rpc::WriteRegRequest>().addr(), first->addr);
  EXPECT_EQ(out4.str(), "");
}

// When the position lies past the chip list, the connection keeps the Timepix4 tables and sends
// the position itself as the chip index. With no list, position 0 gives index 0; one past a
// one-entry Medipix4 list gives 1; and 1000 gives 1000. A status monitor read then succeeds with
// exactly one ReadReg.
TEST(Tpx4Construction, APositionBeyondTheChipListKeepsTheTimepix4Tables) {
  struct Case {
    const char* what;
    bool medipix4First;
    int devnr;
    uint32_t idx;
  };
  const Case cases[] = {
      {"no chip list", false, 0, 0},
      {"position past a one-chip list", true, 1, 1},
      {"position far past the list", true, 1000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ControllerSim sim;
    if (c.medipix4First) sim.addChip(rpc::MEDIPIX4, 1, 9, 1);
    auto tpx4 = Timepix4Sim::attach(sim);
    ASSERT_TRUE(sim.start());
    std::ostringstream out;
    Tpx4Connection conn(sim.target(), c.devnr, out);
    ASSERT_TRUE(conn.isConnected());
    EXPECT_FALSE(conn.hasMedipix4());
    int v = 0;
    EXPECT_TRUE(conn.readItem("STATUS_MON_TOP_ENABLE_HEARTBEAT", &v));
    const auto calls = sim.calls("Timepix4/ReadReg");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].as<rpc::ReadRegRequest>().idx(), c.idx);
  }
}

TEST(Tpx4Construction, WithoutAControllerEveryOperationFailsQuietly) {
  // The simulator is started only to get an address and is then stopped, so the connection is
  // built against a target that no longer answers. Every operation then fails without printing:
  // booleans come back false, readoutMode gives 99, and readScPackets gives 0.
  ControllerSim sim;
  ASSERT_TRUE(sim.start());
  const std::string target = sim.target();
  sim.stop();
  std::ostringstream out;
  Tpx4Connection conn(target, 0, out);
  EXPECT_FALSE(conn.isConnected());
  char buf[16] = {};
  int n = 0;
  int v = 0;
  uint64_t v64 = 0;
  EXPECT_FALSE(conn.readReg(REG_STATUS_MON_TOP, buf, &n, 1));
  EXPECT_FALSE(conn.writeReg(REG_STATUS_MON_TOP, buf, 2, 1));
  EXPECT_FALSE(conn.readReg32(REG_FRAME_WAIT_TIME_BOT, &v));
  EXPECT_FALSE(conn.readItem(std::string("REG_STATUS_MON_TOP"), 0, nullptr, &v64, nullptr));
  EXPECT_FALSE(conn.writeItem("REG_STATUS_MON_TOP", 1, 0));
  EXPECT_EQ(conn.readoutMode(), 99);
  EXPECT_FALSE(conn.resetMatrix());
  conn.openScPacketStream();
  EXPECT_EQ(conn.readScPackets(buf, sizeof buf), 0);
  EXPECT_FALSE(conn.readRegs(true, 0));
  EXPECT_EQ(out.str(), "");
}

// ---------------------------------------------------------------------------
// Chip register byte order

TEST_F(Tpx4Test, ReadRegTurnsEachItemIntoMemoryOrder) {
  // Each 2-byte item arrives most significant byte first and is reversed on its own. The wire
  // items 01 02 and 03 04 land in memory as 02 01 04 03, n gets 4 bytes for the two items, and one
  // request with count 2 covers both.
  tpx4->setChipReg(kIdx, REG_ROUTER_BOT, unhex("01 02"));
  tpx4->setChipReg(kIdx, REG_ROUTER_BOT + 1, unhex("03 04"));
  char buf[4] = {};
  int n = 0;
  ASSERT_TRUE(conn->readReg(REG_ROUTER_BOT, buf, &n, 2));
  EXPECT_EQ(n, 4);
  EXPECT_EQ(hex(std::string(buf, 4)), "02 01 04 03");
  EXPECT_EQ(sim.calls("Timepix4/ReadReg")[0].as<rpc::ReadRegRequest>().count(), 2);
}

TEST_F(Tpx4Test, WritesSendEachItemMostSignificantByteFirst) {
  struct Case {
    const char* what;
    std::function<bool(Tpx4Connection&)> write;
    const char* wire;
  };
  const std::vector<Case> cases = {
      {"writeReg32 of 258", [](Tpx4Connection& c) { return c.writeReg32(REG_FRAME_WAIT_TIME_BOT, 258); },
       "00 00 01 02"},
      {"writeReg32 of -2", [](Tpx4Connection& c) { return c.writeReg32(REG_FRAME_WAIT_TIME_BOT, -2); },
       "FF FF FF FE"},
      {"writeReg16 above 0xFFFF", [](Tpx4Connection& c) { return c.writeReg16(REG_STATUS_MON_TOP, 0x12345); },
       "23 45"},
      {"writeReg of two items",
       [](Tpx4Connection& c) {
         char data[4] = {0x11, 0x22, 0x33, 0x44};
         return c.writeReg(REG_ROUTER_BOT, data, 4, 2);
       },
       "22 11 44 33"},
  };
  // Each case writes once, so case i's bytes are written(i). 258 = 0x102 goes out as 00 00 01 02,
  // and -2 in 32-bit two's complement as FF FF FF FE. writeReg16 keeps only the low 16 bits of
  // 0x12345, 23 45. writeReg reverses each 2-byte item, so memory 11 22 33 44 goes out as 22 11 44
  // 33.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(cases[i].write(*conn));
    EXPECT_EQ(written(i), cases[i].wire);
  }
  // The second router instance holds the second item of the last case, which shows that the items
  // of one writeReg fill consecutive addresses.
  EXPECT_EQ(hex(tpx4->chipReg(kIdx, REG_ROUTER_BOT + 1)), "44 33");
}

TEST_F(Tpx4Test, WriteRegLeavesTheCallersBufferInWireOrder) {
  // writeReg reverses the item bytes in the caller's own buffer before sending. After the call,
  // data holds the wire order 11 22 33 44 rather than its memory-order contents, so a caller that
  // reuses the buffer sees the changed bytes.
  char data[4] = {0x44, 0x33, 0x22, 0x11};
  ASSERT_TRUE(conn->writeReg(REG_FRAME_WAIT_TIME_BOT, data, 4, 1));
  EXPECT_EQ(hex(std::string(data, 4)), "11 22 33 44");
  EXPECT_EQ(written(), "11 22 33 44");
}

TEST_F(Tpx4Test, ReadReg32And16TakeExactlyTheirWidth) {
  tpx4->setChipReg(kIdx, REG_FRAME_WAIT_TIME_BOT, unhex("12 34 56 78"));
  tpx4->setChipReg(kIdx, REG_STATUS_MON_TOP, unhex("AB CD"));
  int v = 0;
  ASSERT_TRUE(conn->readReg32(REG_FRAME_WAIT_TIME_BOT, &v));
  EXPECT_EQ(v, 0x12345678);

  // readReg16 replaces only the low 16 bits of v: 0x7FFF0000 with the register AB CD becomes
  // 0x7FFFABCD.
  v = 0x7FFF0000;
  ASSERT_TRUE(conn->readReg16(REG_STATUS_MON_TOP, &v));
  EXPECT_EQ(v, 0x7FFFABCD);

  // The other width: false, no message, value untouched.
  v = 5;
  EXPECT_FALSE(conn->readReg32(REG_STATUS_MON_TOP, &v));
  EXPECT_FALSE(conn->readReg16(REG_FRAME_WAIT_TIME_BOT, &v));
  EXPECT_EQ(v, 5);
  EXPECT_EQ(out.str(), "");
}

TEST_F(Tpx4Test, FailedRegisterCallsWriteTheirLine) {
  // Each failure prints one line with the method, the address in lower-case hexadecimal and the
  // status text, and a failed readReg sets n to 0. The final out << 10 shows the stream was put
  // back in decimal after the hexadecimal address, since it prints "10" and not "a".
  sim.failCall("Timepix4/ReadReg", grpc::StatusCode::UNAVAILABLE, "chip busy");
  sim.failCall("Timepix4/WriteReg", grpc::StatusCode::INTERNAL, "bus error");
  char buf[8] = {1, 2};
  int n = 7;
  int v = 0;
  EXPECT_FALSE(conn->readReg(REG_STATUS_MON_TOP, buf, &n, 1));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(conn->readReg32(REG_FRAME_WAIT_TIME_BOT, &v));
  EXPECT_FALSE(conn->writeReg16(REG_COL_MASK_BOT + 10, 1));
  out << 10;
  EXPECT_EQ(out.str(),
            "### Timepix4::ReadReg(addr=0xcc02): chip busy\n"
            "### Timepix4::ReadReg(addr=0x4202): chip busy\n"
            "### Timepix4::WriteReg(addr=0x4d0a): bus error\n"
            "10");
}

TEST_F(Tpx4Test, RepliesLargerThanTheBufferAreRefused) {
  // setReplySize makes the chip answer with more bytes than the row holds. Without a capacity
  // argument, readReg allows room for one 2-byte item, so a 3-byte reply is refused and buf is
  // left as it was. With capacity 8 the same reply is taken and n is 3. A 600-byte reply is over
  // the 512-byte limit of readReg32 and readItem, which leave their outputs unchanged.
  tpx4->setReplySize(REG_STATUS_MON_TOP, 3);
  tpx4->setReplySize(REG_FRAME_WAIT_TIME_BOT, 600);
  char buf[8] = {0x5A, 0x5A, 0x5A};
  int n = 0;
  int v = 9;
  uint64_t v64 = 9;
  // Room for one 2-byte item by default, or what the caller says.
  EXPECT_FALSE(conn->readReg(REG_STATUS_MON_TOP, buf, &n, 1));
  EXPECT_EQ(hex(std::string(buf, 3)), "5A 5A 5A");
  EXPECT_TRUE(conn->readReg(REG_STATUS_MON_TOP, buf, &n, 1, 8));
  EXPECT_EQ(n, 3);
  // More than an item buffer holds.
  EXPECT_FALSE(conn->readReg32(REG_FRAME_WAIT_TIME_BOT, &v));
  EXPECT_FALSE(conn->readItem(std::string("REG_FRAME_WAIT_TIME_BOT"), 0, nullptr, &v64, nullptr));
  EXPECT_EQ(v, 9);
  EXPECT_EQ(v64, 9u);
  EXPECT_EQ(out.str(),
            "### Timepix4::ReadReg(addr=0xcc02): reply of 3 bytes exceeds the 2 bytes expected\n"
            "### Timepix4::ReadReg(addr=0x4202): reply of 600 bytes exceeds the 512 bytes expected\n"
            "### Timepix4::ReadReg(addr=0x4202): reply of 600 bytes exceeds the 512 bytes expected\n");
}

TEST_F(Tpx4Test, ItemCountsBelowOneMakeNoCall) {
  char buf[4] = {};
  int n = 0;
  // A count of 0 or -1 is refused before any chip call, for reads and writes.
  EXPECT_FALSE(conn->readReg(REG_STATUS_MON_TOP, buf, &n, 0));
  EXPECT_FALSE(conn->writeReg(REG_STATUS_MON_TOP, buf, 2, 0));
  EXPECT_FALSE(conn->writeReg(REG_STATUS_MON_TOP, buf, 2, -1));
  EXPECT_EQ(chipCalls(), 0u);
}

// ---------------------------------------------------------------------------
// Items by name

TEST_F(Tpx4Test, ReadItemTakesTheFieldsBits) {
  // 0x01A5 is 1 1010 0101 in binary, so the 5-bit field at bits 9..5 is (0x01A5 >> 5) & 0x1F = 13.
  // readItem reports width 5, 13 in v64, and 13 in memory order in bytes as 0D, while byte 1 keeps
  // its 7F. The int form gives the same 13, the register name gives the whole 0x01A5, and bits
  // 11..10 give 0. No write is made.
  tpx4->setChipReg(kIdx, REG_STATUS_MON_TOP, unhex("01 A5"));
  const std::string name = "STATUS_MON_TOP_HEARTBEAT_PERIOD_SHIFT";
  int width = 0;
  uint64_t v64 = 0;
  char bytes[2] = {0x7F, 0x7F};
  ASSERT_TRUE(conn->readItem(name, 0, &width, &v64, bytes));
  EXPECT_EQ(width, 5);
  EXPECT_EQ(v64, 13u);
  EXPECT_EQ(hex(std::string(bytes, 2)), "0D 7F");

  int v = 0;
  ASSERT_TRUE(conn->readItem(name, 0, nullptr, &v, nullptr));
  EXPECT_EQ(v, 13);
  ASSERT_TRUE(conn->readItem("REG_STATUS_MON_TOP", &v));
  EXPECT_EQ(v, 0x01A5);
  ASSERT_TRUE(conn->readItem("STATUS_MON_TOP_SIGNAL_SELECT", &v));
  EXPECT_EQ(v, 0);
  EXPECT_EQ(writes(), 0u);
}

TEST_F(Tpx4Test, ReadItemOfAnItemWiderThan64BitsNeedsAByteBuffer) {
  std::string pixels(512, '\0');
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i);
  tpx4->setChipReg(kIdx, REG_PIXEL_BOT + 5, pixels);
  const std::string name = "PIXEL_BOT_PIXEL_COLUMN_CONFIG";
  int width = 0;
  uint64_t v = 7;
  // The 4096-bit pixel column config can't fit v. Without a byte buffer readItem fails, but only
  // after the read has been made. With a buffer, wire byte i (value i mod 256) lands at memory
  // byte 511 - i, so byte 0 is 0xFF, byte 1 is 0xFE and byte 511 is 0x00, and v is set to 0.
  EXPECT_FALSE(conn->readItem(name, 5, &width, &v, nullptr));
  EXPECT_EQ(reads(), 1u);

  std::vector<char> bytes(512, 1);
  ASSERT_TRUE(conn->readItem(name, 5, &width, &v, bytes.data()));
  EXPECT_EQ(width, 4096);
  EXPECT_EQ(v, 0u);
  // Memory order: the last wire byte is byte 0.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(bytes[511]), 0x00);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xFE);
}

TEST_F(Tpx4Test, WriteItemOfAFieldChangesOnlyItsBits) {
  struct Case {
    const char* what;
    const char* name;
    uint64_t value, mask;
    const char* before;
    const char* after;
  };
  // Each field write reads the register once and writes it back once. 01 A5 with 23 at bits 9..5:
  // 0x01A5 & ~0x03E0 = 0x0005, and adding 23 << 5 = 0x02E0 gives 0x02E5. 0xFFE0 is cut to its low
  // 5 bits, 0, so FF FF becomes FC 1F. Mask 2 limits the write to bit 11, the upper field bit: 3
  // sets only 0x0800, and 0 clears it from 0x0C00, leaving 0x0400.
  const Case cases[] = {
      {"5-bit field, no mask", "STATUS_MON_TOP_HEARTBEAT_PERIOD_SHIFT", 23, 0, "01 A5", "02 E5"},
      {"value bits beyond the field are dropped", "STATUS_MON_TOP_HEARTBEAT_PERIOD_SHIFT", 0xFFE0, 0, "FF FF",
       "FC 1F"},
      {"2-bit field, mask on the upper bit", "STATUS_MON_TOP_SIGNAL_SELECT", 0x3, 0x2, "00 00", "08 00"},
      {"2-bit field, mask keeps a set bit", "STATUS_MON_TOP_SIGNAL_SELECT", 0x0, 0x2, "0C 00", "04 00"},
      {"one-bit field", "STATUS_MON_TOP_ENABLE_STATUS_PROC", 1, 0, "00 10", "00 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim.clearCalls();
    tpx4->setChipReg(kIdx, REG_STATUS_MON_TOP, unhex(c.before));
    ASSERT_TRUE(conn->writeItem(std::string(c.name), 0, c.value, c.mask));
    EXPECT_EQ(reads(), 1u);
    EXPECT_EQ(written(), c.after);
  }
  EXPECT_EQ(out.str(), "");
}

TEST_F(Tpx4Test, WriteItemOfARegisterMakesNoReadAndSendsUnsetBitsAsZero) {
  tpx4->setChipReg(kIdx, REG_STATUS_MON_TOP, unhex("FF FF"));
  // A whole-register write skips the read. With mask 1 only 0x11 & 1 = 1 is sent, and every other
  // bit goes out as 0 whatever the chip held. With mask 0 the full value is sent: BEEF to instance
  // 13 at 0x4D00 + 13, and a 4-byte register as 01 02 03 04.
  ASSERT_TRUE(conn->writeItem("REG_STATUS_MON_TOP", 0x11, 1));
  EXPECT_EQ(reads(), 0u);
  EXPECT_EQ(written(), "00 01");
  ASSERT_TRUE(conn->writeItem(std::string("REG_COL_MASK_BOT"), 13, 0xBEEF, 0));
  const auto calls = sim.calls("Timepix4/WriteReg");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].as<rpc::WriteRegRequest>().addr(), REG_COL_MASK_BOT + 13);
  EXPECT_EQ(written(1), "BE EF");
  ASSERT_TRUE(conn->writeItem(std::string("REG_FRAME_WAIT_TIME_BOT"), 0x01020304, 0));
  EXPECT_EQ(written(2), "01 02 03 04");
  EXPECT_EQ(reads(), 0u);
}

TEST_F(Tpx4Test, UnknownNamesAndInstancesOutsideTheItemMakeNoCall) {
  struct Case {
    const char* name;
    int index;
  };
  const Case cases[] = {
      {"NO_SUCH_ITEM", 0},
      {"", 0},
      {"REG_STATUS_MON", 0},  // a prefix is no name
      {"STATUS_MON_TOP_ENABLE_HEARTBEAT", 1},
      {"REG_STATUS_MON_TOP", 1},
      {"COL_MASK_BOT_COLUMN_MASK", 14},
      {"REG_COL_MASK_BOT", 14},
      {"COL_MASK_BOT_COLUMN_MASK", -1},
  };
  // Instances run from 0 to count - 1, so 14 is past the 14 column-mask instances, 1 is past a
  // one-instance row, and -1 is never valid. A name must match a row whole. Each case is refused
  // before any call and leaves width at -1; the final write shows that instance 13 is accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.index));
    const std::string name = c.name;
    int width = -1;
    uint64_t v = 0;
    char bytes[8] = {};
    EXPECT_FALSE(conn->readItem(name, c.index, &width, &v, bytes));
    EXPECT_EQ(width, -1);
    EXPECT_FALSE(conn->writeItem(name, c.index, 1, 0));
    EXPECT_FALSE(conn->writeItemSubfield(name, c.index, 1, 0, 1, 0, 1));
  }
  int v = 0;
  EXPECT_FALSE(conn->readItem("NO_SUCH_ITEM", &v));
  EXPECT_FALSE(conn->writeItem("NO_SUCH_ITEM", 1, 0));
  EXPECT_EQ(chipCalls(), 0u);
  EXPECT_EQ(out.str(), "");
  // The highest instance is fine.
  EXPECT_TRUE(conn->writeItem(std::string("COL_MASK_BOT_COLUMN_MASK"), 13, 1, 0));
}

TEST_F(Tpx4Test, WriteItemSubfieldWritesEveryRepeatthSubfield) {
  struct Case {
    const char* what;
    const char* name;
    uint64_t value, mask;
    int width, index, repeat;
    const char* before;
    const char* after;
  };
  // After the name the arguments are instance, value, mask, subfield width, first subfield and
  // repeat. Subfield k covers field bits k*width to k*width + width - 1, and one is written every
  // repeat subfields; repeat 0 writes one, and a negative repeat counts as 1. Width 1 from 2 every
  // 4 sets bits 2, 6, 10 and 14 (0x4444). Width 3, subfield 1 of a 5-bit field is cut to field
  // bits 3..4, register bits 8..9, giving 0x0300.
  const Case cases[] = {
      {"every 4th column from 2", "COL_MASK_BOT_COLUMN_MASK", 1, 0, 1, 2, 4, "00 01", "44 45"},
      {"one subfield only", "STATUS_MON_TOP_HEARTBEAT_PERIOD_SHIFT", 1, 0, 1, 0, 0, "00 00", "00 20"},
      {"every subfield from 1", "STATUS_MON_TOP_HEARTBEAT_PERIOD_SHIFT", 1, 0, 1, 1, 1, "00 00", "03 C0"},
      {"negative repeat as 1", "STATUS_MON_TOP_HEARTBEAT_PERIOD_SHIFT", 0, 0, 1, 3, -2, "FF FF", "FC FF"},
      {"2-bit subfields, value 2", "COL_MASK_BOT_COLUMN_MASK", 2, 0, 2, 0, 1, "00 00", "AA AA"},
      {"mask applied to every subfield", "COL_MASK_BOT_COLUMN_MASK", 0, 1, 4, 0, 2, "FF FF", "FE FE"},
      {"a subfield past the item's end is cut", "STATUS_MON_TOP_HEARTBEAT_PERIOD_SHIFT", 7, 0, 3, 1, 1, "00 00",
       "03 00"},
      {"a subfield starting past the end writes nothing", "STATUS_MON_TOP_HEARTBEAT_PERIOD_SHIFT", 1, 0, 1, 5, 1,
       "12 34", "12 34"},
      {"a register is read too", "REG_STATUS_MON_TOP", 1, 0, 8, 1, 0, "00 34", "01 34"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim.clearCalls();
    // Names starting with 'C' are column-mask fields at 0x4D00; all the others belong to the
    // status monitor at 0xCC02.
    tpx4->setChipReg(kIdx, c.name[0] == 'C' ? REG_COL_MASK_BOT : REG_STATUS_MON_TOP, unhex(c.before));
    ASSERT_TRUE(conn->writeItemSubfield(std::string(c.name), 0, c.value, c.mask, c.width, c.index, c.repeat));
    // Even a subfield past the field's end, which changes nothing, or a whole register still takes
    // one read and writes the result back.
    EXPECT_EQ(reads(), 1u);
    EXPECT_EQ(written(), c.after);
  }
  // Subfields of no width, or before the item, are refused.
  sim.clearCalls();
  // A subfield width of 0, or a first subfield of -1, is refused before any chip call.
  EXPECT_FALSE(conn->writeItemSubfield("COL_MASK_BOT_COLUMN_MASK", 0, 1, 0, 0, 0, 1));
  EXPECT_FALSE(conn->writeItemSubfield("COL_MASK_BOT_COLUMN_MASK", 0, 1, 0, 1, -1, 1));
  EXPECT_EQ(chipCalls(), 0u);
}

TEST_F(Tpx4Test, AShortReadBeforeAnUpdateWritesNothing) {
  tpx4->setChipReg(kIdx, REG_STATUS_MON_TOP, unhex("01 A5"));
  // A 1-byte reply for the 2-byte status register ends each update with a message and no write, so
  // a partial value is never written back. A plain read accepts the short reply: the byte that
  // arrived, 0xA5, becomes the low byte and the missing one reads as 0. Bits 9..5 then give 0xA5
  // >> 5 = 5 and bits 11..10 give 0.
  tpx4->setReplySize(REG_STATUS_MON_TOP, 1);
  EXPECT_FALSE(conn->writeItem("STATUS_MON_TOP_ENABLE_HEARTBEAT", 1, 0));
  EXPECT_FALSE(conn->writeItemSubfield("STATUS_MON_TOP_HEARTBEAT_PERIOD_SHIFT", 0, 1, 0, 1, 0, 1));
  EXPECT_EQ(writes(), 0u);
  EXPECT_EQ(out.str(),
            "### Timepix4::ReadReg(addr=0xcc02): reply of 1 bytes for a register of 2 bytes, nothing written\n"
            "### Timepix4::ReadReg(addr=0xcc02): reply of 1 bytes for a register of 2 bytes, nothing written\n");
  // A read alone takes what arrived; missing bits read as 0.
  int v = -1;
  EXPECT_TRUE(conn->readItem("STATUS_MON_TOP_HEARTBEAT_PERIOD_SHIFT", &v));
  EXPECT_EQ(v, 5);
  EXPECT_TRUE(conn->readItem("STATUS_MON_TOP_SIGNAL_SELECT", &v));
  EXPECT_EQ(v, 0);
}

TEST_F(Tpx4Test, AFailedReadEndsAnUpdate) {
  // When the read of an update fails, no write follows. The line names the address of the instance
  // asked for: 0x4D00 + 2 for the column mask at instance 2.
  sim.failCall("Timepix4/ReadReg", grpc::StatusCode::UNAVAILABLE, "gone");
  EXPECT_FALSE(conn->writeItem("STATUS_MON_TOP_ENABLE_HEARTBEAT", 1, 0));
  EXPECT_FALSE(conn->writeItemSubfield("COL_MASK_BOT_COLUMN_MASK", 2, 1, 0, 1, 0, 1));
  int v = 0;
  EXPECT_FALSE(conn->readItem("STATUS_MON_TOP_ENABLE_HEARTBEAT", &v));
  EXPECT_EQ(writes(), 0u);
  EXPECT_EQ(out.str(),
            "### Timepix4::ReadReg(addr=0xcc02): gone\n"
            "### Timepix4::ReadReg(addr=0x4d02): gone\n"
            "### Timepix4::ReadReg(addr=0xcc02): gone\n");
}

// ---------------------------------------------------------------------------
// Readout mode and matrix reset

TEST_F(Tpx4Test, ReadoutModeIsKeptWhileTheAnswerNamesThisChip) {
  rpc::Tpx4ReadoutConfig config;
  config.set_idx(static_cast<int32_t>(kIdx));
  config.set_mode(rpc::TPX4_READOUT_FRAME8);
  tpx4->setReadoutConfig(kIdx, config);
  // The mode comes out as the enum's number, 2 for FRAME8. The answer names kIdx, so the result is
  // kept and the second call makes no request.
  EXPECT_EQ(conn->readoutMode(), 2);
  EXPECT_EQ(conn->readoutMode(), 2);
  EXPECT_EQ(sim.callCount("Timepix4/ReadoutGetConfig"), 1u);
  EXPECT_EQ(sim.calls("Timepix4/ReadoutGetConfig")[0].as<rpc::ChipIndex>().idx(), kIdx);
}

TEST_F(Tpx4Test, ReadoutModeAsksAgainWhenTheAnswerNamesAnotherChip) {
  rpc::Tpx4ReadoutConfig config;
  config.set_idx(0);
  config.set_mode(rpc::TPX4_READOUT_PC24);
  tpx4->setReadoutConfig(kIdx, config);
  // An answer that names index 0 instead of kIdx is still returned (PC24 as 1) but not kept, so
  // every call asks again.
  EXPECT_EQ(conn->readoutMode(), 1);
  EXPECT_EQ(conn->readoutMode(), 1);
  EXPECT_EQ(sim.callCount("Timepix4/ReadoutGetConfig"), 2u);
}

TEST_F(Tpx4Test, AFailedReadoutModeGives99AndTriesAgain) {
  // The last argument limits the failure to one call. The first request fails, giving 99 and a
  // line; the second succeeds and is kept, so the third makes no request, two in all.
  sim.failCall("Timepix4/ReadoutGetConfig", grpc::StatusCode::UNAVAILABLE, "no chip", 1);
  rpc::Tpx4ReadoutConfig config;
  config.set_idx(static_cast<int32_t>(kIdx));
  config.set_mode(rpc::TPX4_READOUT_FRAME16);
  tpx4->setReadoutConfig(kIdx, config);
  EXPECT_EQ(conn->readoutMode(), 99);
  EXPECT_EQ(out.str(), "### Timepix4::ReadoutGetConfig(): no chip\n");
  EXPECT_EQ(conn->readoutMode(), 3);
  EXPECT_EQ(conn->readoutMode(), 3);
  EXPECT_EQ(sim.callCount("Timepix4/ReadoutGetConfig"), 2u);
}

TEST_F(Tpx4Test, ReadoutModePassesAnUndeclaredModeOn) {
  rpc::Tpx4ReadoutConfig config;
  config.set_idx(static_cast<int32_t>(kIdx));
  config.set_mode(static_cast<rpc::Tpx4ReadoutOp>(7));
  tpx4->setReadoutConfig(kIdx, config);
  // A mode number outside the declared values is passed on unchanged.
  EXPECT_EQ(conn->readoutMode(), 7);
}

TEST_F(Tpx4Test, ResetMatrix) {
  // One PixelMatrixReset call carries kIdx. After failCall the reset returns false and prints the
  // line as shown.
  EXPECT_TRUE(conn->resetMatrix());
  const auto calls = sim.calls("Timepix4/PixelMatrixReset");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].as<rpc::ChipIndex>().idx(), kIdx);
  sim.failCall("Timepix4/PixelMatrixReset", grpc::StatusCode::INTERNAL, "matrix stuck");
  EXPECT_FALSE(conn->resetMatrix());
  EXPECT_EQ(out.str(), "### Timepix4::PixelResetMatrix(): matrix stuck\n");
}

// ---------------------------------------------------------------------------
// Packet stream

std::vector<uint64_t> packetsIn(const char* buf, int n) {
  // Copies only the whole 8-byte packets in the first n bytes into uint64 values in host byte
  // order; a trailing partial packet is dropped.
  std::vector<uint64_t> v(static_cast<size_t>(n) / 8);
  std::memcpy(v.data(), buf, v.size() * 8);
  return v;
}

TEST_F(Tpx4Test, ReadScPacketsHandsOutOneMessagePerRead) {
  tpx4->setPackets(kIdx, {{1, 2, 0xFFFFFFFFFFFFFFFFu}, {}, {4}});
  char buf[64];
  // Before openScPacketStream, a read gives 0 without any chip call. After it, each read hands out
  // the packets of one stream message: 3 packets give 24 bytes, and an empty message gives 0
  // although more follow. Once the stream has ended every read gives 0, so a single 0 doesn't tell
  // an empty message from the end.
  EXPECT_EQ(conn->readScPackets(buf, sizeof buf), 0);
  EXPECT_EQ(chipCalls(), 0u);

  conn->openScPacketStream();
  ASSERT_EQ(conn->readScPackets(buf, sizeof buf), 24);
  EXPECT_EQ(packetsIn(buf, 24), (std::vector<uint64_t>{1, 2, 0xFFFFFFFFFFFFFFFFu}));
  EXPECT_EQ(conn->readScPackets(buf, sizeof buf), 0);  // a message without packets
  ASSERT_EQ(conn->readScPackets(buf, sizeof buf), 8);
  EXPECT_EQ(packetsIn(buf, 8), (std::vector<uint64_t>{4}));
  EXPECT_EQ(conn->readScPackets(buf, sizeof buf), 0);  // the end
  EXPECT_EQ(conn->readScPackets(buf, sizeof buf), 0);
  EXPECT_EQ(sim.calls("Timepix4/PacketReadout")[0].as<rpc::ChipIndex>().idx(), kIdx);
}

TEST_F(Tpx4Test, ReadScPacketsNeverWritesPastItsCapacity) {
  tpx4->setPackets(kIdx, {{1, 2, 3}, {4}});
  conn->openScPacketStream();
  char buf[32];
  std::memset(buf, 0x5A, sizeof buf);
  // A capacity of 20 holds two whole packets, so 16 bytes are copied, buf[16] keeps 0x5A, and the
  // third packet of that message stays pending. A capacity of 7 can't hold one packet and gives 0
  // without losing it. The next read with room hands it out, and only then the next message.
  ASSERT_EQ(conn->readScPackets(buf, 20), 16);
  EXPECT_EQ(packetsIn(buf, 16), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(static_cast<unsigned char>(buf[16]), 0x5A);
  EXPECT_EQ(conn->readScPackets(buf, 7), 0);
  ASSERT_EQ(conn->readScPackets(buf, 20), 8);
  EXPECT_EQ(packetsIn(buf, 8), (std::vector<uint64_t>{3}));
  ASSERT_EQ(conn->readScPackets(buf, 20), 8);
  EXPECT_EQ(packetsIn(buf, 8), (std::vector<uint64_t>{4}));
}

TEST_F(Tpx4Test, ClosingEndsTheStreamAndOpeningAgainStartsAFreshOne) {
  tpx4->setPackets(kIdx, {{7}});
  // holdPacketStreamOpen keeps the simulated stream from ending by itself, so only
  // closeScPacketStream ends it, and reads after closing give 0. Each open starts a new
  // PacketReadout call, three in all, and every new stream starts again from packet 7.
  tpx4->holdPacketStreamOpen(true);
  char buf[16];
  conn->openScPacketStream();
  ASSERT_EQ(conn->readScPackets(buf, sizeof buf), 8);
  conn->closeScPacketStream();
  EXPECT_EQ(conn->readScPackets(buf, sizeof buf), 0);

  conn->openScPacketStream();
  ASSERT_EQ(conn->readScPackets(buf, sizeof buf), 8);
  EXPECT_EQ(packetsIn(buf, 8), (std::vector<uint64_t>{7}));
  // Opening while a stream is open replaces it.
  conn->openScPacketStream();
  ASSERT_EQ(conn->readScPackets(buf, sizeof buf), 8);
  EXPECT_EQ(sim.callCount("Timepix4/PacketReadout"), 3u);
  conn->closeScPacketStream();
}

TEST_F(Tpx4Test, AFailedStreamReadsAsEmpty) {
  // A stream that fails reads as empty and prints nothing, unlike the register calls.
  sim.failCall("Timepix4/PacketReadout", grpc::StatusCode::UNAVAILABLE, "no stream");
  conn->openScPacketStream();
  char buf[16];
  EXPECT_EQ(conn->readScPackets(buf, sizeof buf), 0);
  EXPECT_EQ(out.str(), "");
}

// ---------------------------------------------------------------------------
// Register dumps

// Register rows of a table with the dump's skip rule applied.
std::vector<const tpx4reg_s*> dumpedRows(const kavro4::Xpx4RegMap& map, bool skipGroups) {
  // Walks the table up to the row with an empty name. It always leaves out the two packet-read and
  // the two broadcast registers, and leaves out the two pixel-group registers when skipGroups is
  // set. What remains is in the order readRegs fills regContents.
  std::vector<const tpx4reg_s*> rows;
  for (const tpx4reg_s* r = map.regList(); r->name[0] != '\0'; ++r) {
    const std::string n = r->name;
    if (n == "REG_PACKETREADBOTTOM" || n == "REG_PACKETREADTOP" || n == "REG_SP_BROADCAST" ||
        n == "REG_PIXEL_BROADCAST")
      continue;
    if (skipGroups && (n == "REG_PIXEL_GR_TOP" || n == "REG_PIXEL_GR_BOT")) continue;
    rows.push_back(r);
  }
  return rows;
}

TEST_F(Tpx4Test, ReadRegsReadsOneInstanceOfEveryRegister) {
  tpx4->setChipReg(kIdx, REG_STATUS_MON_TOP, unhex("01 A5"));
  struct Case {
    bool skipGroups;
    int index;
    size_t entries;
  };
  // 125 Timepix4 registers minus the four always left out give 121 entries, and skipping the two
  // groups leaves 119. Each register gets one ReadReg, of the given instance when it is below the
  // row's count and of instance 0 otherwise. Index 20 reads instance 20 of a 224-instance row but
  // instance 0 of a one-instance row; 100000 reads instance 0 everywhere.
  const Case cases[] = {{true, 0, 119}, {false, 20, 121}, {false, 100000, 121}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    sim.clearCalls();
    ASSERT_TRUE(conn->readRegs(c.skipGroups, c.index));
    const auto& contents = conn->regMap().regContents();
    ASSERT_EQ(contents.size(), c.entries);
    EXPECT_EQ(reads(), c.entries);
    const std::vector<const tpx4reg_s*> rows = dumpedRows(conn->regMap(), c.skipGroups);
    ASSERT_EQ(rows.size(), c.entries);
    for (size_t i = 0; i < rows.size(); ++i) {
      const int instance = c.index < rows[i]->count ? c.index : 0;
      EXPECT_EQ(contents[i].addr, static_cast<uint32_t>(rows[i]->addr + instance)) << rows[i]->name;
      EXPECT_EQ(contents[i].data.size(), static_cast<size_t>(rows[i]->bytes)) << rows[i]->name;
    }
  }
  EXPECT_EQ(conn->regMap().regContents()[0].addr, 0x4000u);
  EXPECT_EQ(out.str(), "");

  // Register contents are shown from the dump, most significant byte first.
  conn->displayAllRegs(0);
  // displayAllRegs prints each row's info string and then its dumped value most significant byte
  // first, so the memory bytes A5 01 show as 0x01A5.
  const tpx4reg_s* row = conn->regMap().selectRegister("REG_STATUS_MON_TOP");
  EXPECT_NE(out.str().find(kavro4::Xpx4RegMap::regInfoString(row, false, false, 0) + " 0x01A5\n"),
            std::string::npos);
}

TEST_F(Tpx4Test, ReadRegsOfEveryInstance) {
  // An instance of -1 reads every instance of every dumped register, one ReadReg per entry, and
  // serialSize agrees with the bytes serialData holds.
  ASSERT_TRUE(conn->readRegs(true, -1));
  EXPECT_EQ(conn->regMap().regContents().size(), 1575u);
  EXPECT_EQ(reads(), 1575u);
  EXPECT_EQ(conn->regMap().serialSize(), 268912u);
  EXPECT_EQ(conn->regMap().serialData().size(), 268912u);
}

TEST_F(Tpx4Test, ReadRegsOfAMedipix4ChipReadsAllItsRegisters) {
  std::ostringstream out4;
  Tpx4Connection mpx(sim.target(), 1, out4);
  // The Medipix4 at position 1 dumps every instance, groups included, without a message.
  ASSERT_TRUE(mpx.readRegs(false, -1));
  EXPECT_EQ(mpx.regMap().regContents().size(), 1384u);
  EXPECT_EQ(reads(), 1384u);
  EXPECT_EQ(out4.str(), "");
}

TEST_F(Tpx4Test, ReadRegsReportsASizeMismatchAndKeepsWhatArrived) {
  // A reply whose size differs from the row's bytes prints a size-mismatch line, yet readRegs
  // still succeeds and keeps what arrived, in memory order. The 4-byte reply 01 02 03 04 for the
  // 2-byte router row is stored reversed as 04 03 02 01. The single byte A5 for the 2-byte status
  // row is stored as A5 00.
  tpx4->setChipReg(kIdx, REG_ROUTER_BOT, unhex("01 02 03 04"));
  tpx4->setReplySize(REG_ROUTER_BOT, 4);
  tpx4->setReplySize(REG_STATUS_MON_TOP, 1);
  tpx4->setChipReg(kIdx, REG_STATUS_MON_TOP, unhex("A5"));
  EXPECT_TRUE(conn->readRegs(true, 0));
  EXPECT_EQ(out.str(),
            "### readRegs(): size mismatch, got 4 expected 2, register: REG_ROUTER_BOT\n"
            "### readRegs(): size mismatch, got 1 expected 2, register: REG_STATUS_MON_TOP\n");
  const auto& contents = conn->regMap().regContents();
  ASSERT_EQ(contents.size(), 119u);
  EXPECT_EQ(hex(std::string(contents[0].data.begin(), contents[0].data.end())), "04 03 02 01");
  for (const auto& e : contents) {
    if (e.addr == static_cast<uint32_t>(REG_STATUS_MON_TOP)) {
      EXPECT_EQ(hex(std::string(e.data.begin(), e.data.end())), "A5 00");
    }
  }
}

TEST_F(Tpx4Test, AfterADisplayTheSizeMismatchCountsAppearInHexadecimal) {
  // displayAllRegs leaves the stream in upper-case hexadecimal, and the mismatch line prints its
  // counts in that base, so a 12-byte reply shows as "got C".
  conn->displayAllRegs(0);
  out.str("");
  tpx4->setReplySize(REG_FRAME_WAIT_TIME_BOT, 12);
  EXPECT_TRUE(conn->readRegs(true, 0));
  EXPECT_EQ(out.str(), "### readRegs(): size mismatch, got C expected 4, register: REG_FRAME_WAIT_TIME_BOT\n");
}

// A register line writes its address in the stream's own letter case and sets
// the stream back to decimal, as the controller-register lines do: after a
// display (upper-case hexadecimal) the address reads 0xC000 and the counts
// written afterwards are decimal again.
TEST_F(Tpx4Test, ARegisterLineAfterADisplayKeepsTheCaseAndReturnsToDecimal) {
  conn->displayAllFields(0);
  out.str("");
  // The limit of 1 makes only the next ReadReg fail, so the readRegs below runs normally and
  // reaches its mismatch line. The address in the failure line follows the stream's upper case,
  // and the 16 after it is decimal again.
  sim.failCall("Timepix4/ReadReg", grpc::StatusCode::UNAVAILABLE, "chip busy", 1);
  char buf[8] = {};
  int n = 0;
  EXPECT_FALSE(conn->readReg(0xC000, buf, &n, 1));
  tpx4->setReplySize(REG_STATUS_MON_TOP, 16);
  EXPECT_TRUE(conn->readRegs(true, 0));
  EXPECT_EQ(out.str(),
            "### Timepix4::ReadReg(addr=0xC000): chip busy\n"
            "### readRegs(): size mismatch, got 16 expected 2, register: REG_STATUS_MON_TOP\n");

  // The same for a write, and for the controller's own registers.
  out.str("");
  conn->displayAllRegs(0);
  out.str("");
  sim.failCall("Timepix4/WriteReg", grpc::StatusCode::INTERNAL, "bus error", 1);
  sim.failCall("ControlInfo/RegMapAccess", grpc::StatusCode::INTERNAL, "no bus", 1);
  uint32_t value = 1;
  EXPECT_FALSE(conn->writeReg16(REG_COL_MASK_BOT + 10, 1));
  // The test itself switches the stream to hexadecimal before readKavroReg. The
  // controller-register line prints 0x30C in that case and then restores decimal, so the final 10
  // prints as "10".
  out << 10 << '\n' << std::hex;
  EXPECT_FALSE(conn->readKavroReg(0x30C, &value));
  out << 10;
  EXPECT_EQ(out.str(),
            "### Timepix4::WriteReg(addr=0x4D0A): bus error\n"
            "10\n"
            "### ControlInfo::RegMapAccess(addr=0x30C): no bus\n"
            "10");
}

TEST_F(Tpx4Test, ReadRegsLeavesOutWhatCouldNotBeRead) {
  tpx4->setChipReg(kIdx, REG_ROUTER_BOT, unhex("12 34"));
  // The second read (REG_ROUTER_TOP) fails.
  sim.failCall("Timepix4/ReadReg", grpc::StatusCode::UNAVAILABLE, "lost", 1, 1);
  // readRegs doesn't stop at the failed read. It prints the line, returns false and keeps the
  // other 118 entries, none of them at 0xC000. Both displays then mark the register that is
  // missing from the dump with <<not read>>.
  EXPECT_FALSE(conn->readRegs(true, 0));
  EXPECT_EQ(out.str(), "### Timepix4::ReadReg(addr=0xc000): lost\n");
  const auto& contents = conn->regMap().regContents();
  ASSERT_EQ(contents.size(), 118u);
  for (const auto& e : contents) EXPECT_NE(e.addr, 0xC000u);

  out.str("");
  conn->displayAllRegs(0);
  const tpx4reg_s* row = conn->regMap().selectRegister("REG_ROUTER_TOP");
  EXPECT_NE(out.str().find(kavro4::Xpx4RegMap::regInfoString(row, false, false, 0) + " <<not read>>\n"),
            std::string::npos);
  out.str("");
  conn->displayAllFields(0);
  EXPECT_NE(out.str().find("  <<not read>>\n"), std::string::npos);
}

TEST_F(Tpx4Test, ReadRegsRefusesANegativeInstanceOtherThanAll) {
  // Negative instances other than -1 are refused before any chip call and leave regContents empty.
  EXPECT_FALSE(conn->readRegs(true, -2));
  EXPECT_EQ(chipCalls(), 0u);
  EXPECT_TRUE(conn->regMap().regContents().empty());
}

}  // namespace
