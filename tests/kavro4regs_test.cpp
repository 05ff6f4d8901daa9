// The controller register table and the process-wide register selection.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Kavro4Connection.h"

namespace {

using kavro4::Kavro4Connection;

// Splits text into lines at each newline. A trailing newline adds no empty line at the end.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream is(text);
  for (std::string l; std::getline(is, l);) out.push_back(l);
  return out;
}

class RegSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string info;
    // The selection is process-wide and outlives each test. A failed name lookup clears it, so
    // every test starts with no register selected.
    Kavro4Connection::selectKavroRegister("NO_SUCH_REGISTER", info);  // none selected
  }
};

TEST_F(RegSelection, LookupsWithoutInfoDoNotSelect) {
  // The overload without an info string only looks up the row. It matches whole names only and
  // never changes the selection.
  const kavro4::kavro4reg_s* r = Kavro4Connection::selectKavroRegister("FAN_READ");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->addr, 0x1C);
  EXPECT_EQ(Kavro4Connection::selectKavroRegister("FAN"), nullptr);      // no prefix match
  EXPECT_EQ(Kavro4Connection::selectKavroRegister("fan_read"), nullptr);  // case counts
  EXPECT_EQ(Kavro4Connection::selectKavroRegister(static_cast<const char*>(nullptr)), nullptr);
  ASSERT_NE(Kavro4Connection::selectKavroRegister(0x30C), nullptr);
  EXPECT_STREQ(Kavro4Connection::selectKavroRegister(0x30C)->name, "STATS_CTRLPACKET_COUNTER");
  // 0x0B0 falls in the gap between the last low register 0x0AC and 0x300.
  EXPECT_EQ(Kavro4Connection::selectKavroRegister(0x0B0), nullptr);
  EXPECT_EQ(Kavro4Connection::kavroRegName(), "");
  EXPECT_EQ(Kavro4Connection::kavroRegAddress(), -1);
}

// A name selects a register when it matches a row exactly or is a prefix of exactly one row. Info
// is always overwritten: with the row's details on success, with the matching names one per line
// when ambiguous, or with "" when nothing matches.
TEST_F(RegSelection, ByNameExactOrUniquePrefix) {
  struct Case {
    const char* name;
    bool ok;
    const char* info;
    const char* selected;  // "" for none
  } cases[] = {
      {"FIRMWARE_INFO", true,
       "name=FIRMWARE_INFO address=0x00AC \"Bits indicating enabled firmware features: debug, "
       "linkspeed, WR, MPX4\"",
       "FIRMWARE_INFO"},
      {"FAN_R", true, "name=FAN_READ address=0x001C \"Fan speed readback\"", "FAN_READ"},
      {"FAN", false, "FAN_CONTROL\nFAN_READ\n", ""},
      {"STATS_HIT", false, "STATS_HITPACKET_COUNTER_LOW\nSTATS_HITPACKET_COUNTER_HIGH\n", ""},
      {"XYZ", false, "", ""},
      {"fan_read", false, "", ""},
      {"STATS_CTRL", true,
       "name=STATS_CTRLPACKET_COUNTER address=0x030C \"Control packet counter\"",
       "STATS_CTRLPACKET_COUNTER"},
  };
  for (const Case& c : cases) {
    std::string info = "old";
    EXPECT_EQ(Kavro4Connection::selectKavroRegister(c.name, info), c.ok) << c.name;
    EXPECT_EQ(info, c.info) << c.name;
    EXPECT_EQ(Kavro4Connection::kavroRegName(), c.selected) << c.name;
  }
}

TEST_F(RegSelection, EmptyNameListsAllAndFails) {
  std::string info;
  // The empty name is a prefix of every row, so all 48 names are listed in table order and nothing
  // is selected.
  EXPECT_FALSE(Kavro4Connection::selectKavroRegister("", info));
  auto names = lines(info);
  ASSERT_EQ(names.size(), 48u);
  EXPECT_EQ(names.front(), "FIRMWARE_VERSION");
  EXPECT_EQ(names.back(), "STATS_CTRLPACKET_COUNTER");
  EXPECT_EQ(Kavro4Connection::kavroRegAddress(), -1);
}

TEST_F(RegSelection, FailedNameSelectionClearsTheCurrentRegister) {
  std::string info;
  ASSERT_TRUE(Kavro4Connection::selectKavroRegister("SC_CTRL", info));
  EXPECT_EQ(Kavro4Connection::kavroRegAddress(), 0x70);
  // "SHUTTER_" fails and clears the previous selection, SC_CTRL. A null name also fails and leaves
  // info empty.
  EXPECT_FALSE(Kavro4Connection::selectKavroRegister("SHUTTER_", info));
  EXPECT_EQ(Kavro4Connection::kavroRegName(), "");
  EXPECT_EQ(Kavro4Connection::kavroRegAddress(), -1);
  EXPECT_FALSE(Kavro4Connection::selectKavroRegister(nullptr, info));
  EXPECT_EQ(info, "");
}

// Selecting by offset never fails. An offset missing from the table selects the shared _undefReg
// row, whose address is set to that offset. The address is printed as at least four uppercase hex
// digits, so -1 appears as 0xFFFFFFFF.
TEST_F(RegSelection, ByOffsetAlwaysSelects) {
  struct Case {
    int offset;
    const char* info;
    const char* name;
  } cases[] = {
      {0x07C, "name=FPGA_BITFILE_DATE address=0x007C \"Firmware build date\"", "FPGA_BITFILE_DATE"},
      {0x123, "name=<undefined> address=0x0123 \"<no descr>\"", "<undefined>"},
      {0x12345, "name=<undefined> address=0x12345 \"<no descr>\"", "<undefined>"},
      {-1, "name=<undefined> address=0xFFFFFFFF \"<no descr>\"", "<undefined>"},
  };
  for (const Case& c : cases) {
    std::string info;
    EXPECT_TRUE(Kavro4Connection::selectKavroRegister(c.offset, info)) << c.offset;
    EXPECT_EQ(info, c.info);
    EXPECT_EQ(Kavro4Connection::kavroRegName(), c.name);
    EXPECT_EQ(Kavro4Connection::kavroRegAddress(), c.offset);
  }
  std::string info;
  Kavro4Connection::selectKavroRegister(0x123, info);
  // 0x123 is 291 in decimal. The shared undefined row now holds this address.
  EXPECT_EQ(Kavro4Connection::kavroRegAddress(), 291);
  EXPECT_EQ(Kavro4Connection::_undefReg.addr, 0x123);
}

TEST(RegInfo, NullRowGivesEmptyText) {
  // A null row gives "" whichever format flag is passed.
  EXPECT_EQ(Kavro4Connection::kavroRegInfoString(nullptr, true), "");
  EXPECT_EQ(Kavro4Connection::kavroRegInfoString(nullptr, false), "");
}

// The listing goes to stdout. Each name is left-aligned in a 24-character column and followed by
// one space before the address.
TEST(RegInfo, ListingHasOneAlignedLinePerRegister) {
  testing::internal::CaptureStdout();
  Kavro4Connection::listAllKavroRegisters();
  auto out = lines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(out.size(), 48u);
  EXPECT_EQ(out[0], "FIRMWARE_VERSION         0x0000 \"Firmware version register\"");
  EXPECT_EQ(out[28], "SC_CTRL                  0x0070 \"SC control\"");
  // A name longer than the column is written whole.
  EXPECT_EQ(out[32],
            "CH0_TRANSCEIVER_CONTROL_WRITE 0x0080 \"Chan-0 Transceiver Control (write)\"");
  EXPECT_EQ(out[47], "STATS_CTRLPACKET_COUNTER 0x030C \"Control packet counter\"");
}

TEST(RegTable, OffsetsAndIrregularDescriptions) {
  // Rows 0-43 step by 4 from 0x000, rows 44-47 lie at 0x300-0x30C.
  std::string info;
  ASSERT_FALSE(Kavro4Connection::selectKavroRegister("", info));
  auto names = lines(info);
  ASSERT_EQ(names.size(), 48u);
  for (size_t i = 0; i < names.size(); ++i) {
    // Worked check: row 43 is at 43 * 4 = 0x0AC, and row 44 is at 0x300.
    const int expected = i < 44 ? static_cast<int>(i) * 4 : 0x300 + static_cast<int>(i - 44) * 4;
    const kavro4::kavro4reg_s* r = Kavro4Connection::selectKavroRegister(names[i].c_str());
    ASSERT_NE(r, nullptr) << names[i];
    EXPECT_EQ(r->addr, expected) << names[i];
  }
  // Descriptions are compared word for word, including their irregular spelling and bit ranges.
  struct Case {
    int offset;
    const char* descr;
  } cases[] = {
      {0x014, "Frequency register"},
      {0x024, "LSB bits (15 downto 16) of MAC address of first SFP (J33)"},
      {0x034, "LSB bits (15 downto 16) of the MAC address of PC connected to first SFP (J33)"},
      {0x040, "IP address of first SFP(J33)"},
      {0x068, "Slowcontrol TX fifo interfaced, wr_en triggered by the strobe"},
      {0x078, "Channel A and B delay 5ps increment"},
      {0x308, "Pixel hit packet counter (high 18 bits)"},
  };
  for (const Case& c : cases) {
    const kavro4::kavro4reg_s* r = Kavro4Connection::selectKavroRegister(c.offset);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->descr, c.descr);
  }
}

}  // namespace
