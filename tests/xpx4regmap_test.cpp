// The register map: selection by name and address, info strings, listings,
// the content list with its serialized form, and the displays.

#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "Xpx4RegMap.h"

namespace {

using kavro4::Xpx4RegMap;
using Content = Xpx4RegMap::tpx4regcontent_s;

// Builds the padding that the expected strings need, since names are padded to a fixed column,
// e.g. "REG_CHIP_ID" is 11 characters plus blanks(13) to fill 24 columns in register rows.
std::string blanks(std::size_t n) { return std::string(n, ' '); }

// Makes one content entry from an address and its bytes; the vector is moved in, so the caller's
// temporary is not copied a second time.
Content content(uint32_t addr, std::vector<uint8_t> data) {
  Content c;
  c.addr = addr;
  c.data = std::move(data);
  return c;
}

// Bytes 0, 1, 2, ... n-1, cast to uint8_t, so each byte's position is readable in serialized and
// displayed output and byte order shows directly.
std::vector<uint8_t> counting(std::size_t n) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// Splits on '\n' with getline, which drops a trailing newline instead of yielding an empty last
// line; the tests check the final '\n' separately with back().
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The line that starts with the given name followed by a blank, and the lines after it.
std::string lineOf(const std::string& text, const std::string& name, int following = 0) {
  std::vector<std::string> all = lines(text);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Compares against the name plus a blank so a name that is a prefix of a longer name does not
    // match the longer name's row; a line shorter than the name simply compares unequal.
    if (all[i].compare(0, name.size() + 1, name + " ") == 0) {
      std::string out = all[i];
      // Appends up to `following` later lines, used for the byte rows printed under wide values,
      // and stops quietly at the end of the text.
      for (int k = 1; k <= following && i + static_cast<std::size_t>(k) < all.size(); ++k)
        out += "\n" + all[i + static_cast<std::size_t>(k)];
      return out;
    }
  }
  // A readable sentinel instead of an empty string, so a failed EXPECT_EQ shows which name had no
  // line.
  return "<no line for " + name + ">";
}

// ---------------------------------------------------------------- tables and selection state

TEST(Xpx4RegMap, ChoosesTheTablesOfTheChipKind) {
  // A fresh map has no selection: empty names, address -1 and zero counts, bytes, bits and serial
  // size.
  Xpx4RegMap map(false);
  EXPECT_FALSE(map.isMedipix4());
  EXPECT_STREQ(map.regList()->name, "REG_ROUTER_BOT");
  EXPECT_STREQ(map.fieldList()->name, "ROUTER_BOT_CHAN_ENABLE");
  EXPECT_EQ(map.regName(), "");
  EXPECT_EQ(map.regAddress(), -1);
  EXPECT_EQ(map.regCount(), 0);
  EXPECT_EQ(map.regBytes(), 0);
  EXPECT_EQ(map.fieldName(), "");
  EXPECT_EQ(map.fieldBits(), 0);
  EXPECT_EQ(map.serialSize(), 0u);

  std::string info;
  // A selection and a content entry are set up first so the switch of chip kind below can be
  // checked against both.
  ASSERT_TRUE(map.selectField("STATUS_MON_BOT_ENABLE_HEARTBEAT", info));
  map.appendRegContent(content(0x4C02, {1, 2}));
  // Switching the kind swaps both tables and drops the register and field selection, but the
  // content list is kept.
  map.setMedipix4(true);
  EXPECT_TRUE(map.isMedipix4());
  EXPECT_STREQ(map.regList()->name, "REG_READOUT_CONF_BOT");
  EXPECT_STREQ(map.fieldList()->name, "READOUT_CONF_BOT_RESET_DATAPATH");
  EXPECT_EQ(map.regName(), "");
  EXPECT_EQ(map.fieldName(), "");
  EXPECT_EQ(map.regContents().size(), 1u);  // the content list stays
  // After the switch, a register of the other table is no longer found.
  EXPECT_EQ(map.selectRegister("REG_STATUS_MON_BOT"), nullptr);

  // The constructor flag picks the tables the same way setMedipix4 does, in both directions.
  Xpx4RegMap m4(true);
  EXPECT_STREQ(m4.regList()->name, "REG_READOUT_CONF_BOT");
  m4.setMedipix4(false);
  EXPECT_STREQ(m4.regList()->name, "REG_ROUTER_BOT");
}

struct RegSelectCase {
  const char* name;
  bool result;
  // The text "unchanged" means the call must not write info at all.
  const char* info;      // expected info afterwards
  const char* selected;  // expected regName() afterwards
};

TEST(Xpx4RegMap, SelectRegisterByName) {
  // An ambiguous prefix fails and lists every candidate, one per line; a unique prefix selects the
  // full name (REG_PC24 gives REG_PC24B); registers with several instances show "(base)" and the
  // count; a name of fewer than two characters leaves info untouched.
  const RegSelectCase cases[] = {
      {"REG_STATUS_MON", false, "REG_STATUS_MON_BOT\nREG_STATUS_MON_TOP\n", ""},
      {"REG_CHIP_ID", true, "name=REG_CHIP_ID address=0x9000 bytes=4 \"ChipIDRegister\"", "REG_CHIP_ID"},
      {"REG_PC24", true, "name=REG_PC24B address=0x8001 bytes=2 \"PC24b threshold\"", "REG_PC24B"},
      {"REG_COL_MASK_BOT", true,
       "name=REG_COL_MASK_BOT (base)address=0x4D00 bytes=2 (14x) \"Column data mask bottom\"", "REG_COL_MASK_BOT"},
      {"REG_PIXEL_GR_T", true, "name=REG_PIXEL_GR_TOP (base)address=0xE100 bytes=32 (3584x) \"PixelGroupTop\"",
       "REG_PIXEL_GR_TOP"},
      {"REG_NO_SUCH", false, "", ""},
      {"reg_chip_id", false, "", ""},  // names are case-sensitive
      {"R", false, "unchanged", ""},   // one character: no prefix search
      {"", false, "unchanged", ""},
  };
  for (const RegSelectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Xpx4RegMap map(false);
    std::string info;
    // A field selection made first, so each case can show that selecting a register always clears
    // it, whether or not the register is found.
    ASSERT_TRUE(map.selectField("TOA_MAX_TOA_MAX_VAL", info));  // a selection to be replaced
    // Reset after the setup call wrote info, so cases that must not touch info can be told apart.
    info = "unchanged";
    EXPECT_EQ(map.selectRegister(c.name, info), c.result);
    EXPECT_EQ(info, c.info);
    EXPECT_EQ(map.regName(), c.selected);
    EXPECT_EQ(map.fieldName(), "");  // the field selection is always dropped
    EXPECT_EQ(map.fieldBits(), 0);
  }
}

TEST(Xpx4RegMap, SelectRegisterByAddressShowsTheBase) {
  Xpx4RegMap map(false);
  std::string info = "unchanged";
  // 0x4D05 is instance 5 of REG_COL_MASK_BOT, whose 14 instances cover 0x4D00 to 0x4D0D; the
  // selection and the info report the base 0x4D00.
  ASSERT_TRUE(map.selectRegister(0x4D05, info));
  EXPECT_EQ(info, "name=REG_COL_MASK_BOT (base)address=0x4D00 bytes=2 (14x) \"Column data mask bottom\"");
  EXPECT_EQ(map.regName(), "REG_COL_MASK_BOT");
  EXPECT_EQ(map.regAddress(), 0x4D00);
  EXPECT_EQ(map.regCount(), 14);
  EXPECT_EQ(map.regBytes(), 2);

  // 0x4D0E is one past the last instance (0x4D00 + 14), and -1 and 0x10000 lie outside the 16-bit
  // range; a failed address selection clears the selection and leaves info as it was.
  for (int addr : {0x4D0E, 0x8004, 0xA00F, -1, 0x10000}) {
    SCOPED_TRACE(addr);
    // Reselect before each address so the clearing by the failing call is observable.
    ASSERT_TRUE(map.selectRegister(0x4D05, info));
    info = "unchanged";
    EXPECT_FALSE(map.selectRegister(addr, info));
    EXPECT_EQ(info, "unchanged");
    EXPECT_EQ(map.regAddress(), -1);
    EXPECT_EQ(map.regName(), "");
  }

  Xpx4RegMap m4(true);
  // 0xB39F is 0xB300 + 159, the last of the 160 instances of the Medipix4 register.
  ASSERT_TRUE(m4.selectRegister(0xB39F, info));
  EXPECT_EQ(info, "name=REG_PIXEL_CNTBH_TOP (base)address=0xB300 bytes=480 (160x) \"PixelCounterBH_top\"");
}

struct FieldSelectCase {
  const char* name;
  bool result;
  const char* info;
  const char* field;
  const char* reg;
};

TEST(Xpx4RegMap, SelectField) {
  // Failing cases fill info with candidates and select nothing; succeeding cases select the field
  // and the register that holds it, and the info takes two lines with the description on the
  // second.
  const FieldSelectCase cases[] = {
      // Found only further on in the names: listed, never selected.
      {"HEARTBEAT_PERIOD", false, "STATUS_MON_BOT_HEARTBEAT_PERIOD_SHIFT\nSTATUS_MON_TOP_HEARTBEAT_PERIOD_SHIFT\n",
       "", ""},
      {"CHIP_ID_HIGH", false, "CHIP_ID_BOT_CHIP_ID_HIGH\nCHIP_ID_TOP_CHIP_ID_HIGH\nCHIP_ID_CHIP_ID_HIGH\n", "", ""},
      {"ADC_FILTER_VALUE", false, "ADC_FILTER_ADC_FILTER_VALUE\n", "", ""},
      // Several prefix candidates first, then the names holding the text further on.
      {"DLL_LOCK", false,
       "DLL_LOCK_LOCK_WINDOW\nDLL_LOCK_LOCK_THRESHOLD\nGWT_CONF_BOT_DLL_THRESHOLD_FOR_DLL_LOCK\n"
       "GWT_CONF_TOP_DLL_THRESHOLD_FOR_DLL_LOCK\nTESTOUTSEL_CENTER_SEL_TEST_OUT_DLL_LOCK\n",
       "", ""},
      {"NO_SUCH_FIELD", false, "", "", ""},
      {"X", false, "unchanged", "", ""},
      // Exact and unique-prefix matches.
      {"STATUS_MON_TOP_ENABLE_HEARTBEAT", true,
       "name=STATUS_MON_TOP_ENABLE_HEARTBEAT address=0xCC02 RW bits=1 [4]\n"
       "       \"Enable sending periodical status packets\"",
       "STATUS_MON_TOP_ENABLE_HEARTBEAT", "REG_STATUS_MON_TOP"},
      {"TOA_MAX", true, "name=TOA_MAX_TOA_MAX_VAL address=0x8053 RW bits=16 [15:0]\n       \"ToA counter maximum value\"",
       "TOA_MAX_TOA_MAX_VAL", "REG_TOA_MAX"},
      {"MATRIX_CONF_RESERVED", true, "name=MATRIX_CONF_RESERVED address=0x8000 RW bits=2 [15:14]\n       \"Not used\"",
       "MATRIX_CONF_RESERVED", "REG_MATRIX_CONF"},
      {"COL_MASK_BOT_COLUMN_MASK", true,
       "name=COL_MASK_BOT_COLUMN_MASK (base)address=0x4D00 (14x) RW bits=16 [15:0]\n"
       "       \"If set to 1, masks corresponding column\"",
       "COL_MASK_BOT_COLUMN_MASK", "REG_COL_MASK_BOT"},
      {"EOC_MON_TOP_DLL_IS", true,
       "name=EOC_MON_TOP_DLL_IS_LOCKED (base)address=0x8200 (224x) R bits=1 [0]\n"
       "       \"DLL lock status from the controller\"",
       "EOC_MON_TOP_DLL_IS_LOCKED", "REG_EOC_MON_TOP"},
  };
  for (const FieldSelectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Xpx4RegMap map(false);
    std::string info;
    // A register selected first; the failing cases expect an empty regName, so a failed field
    // selection clears the register selection too.
    ASSERT_TRUE(map.selectRegister("REG_PC24B", info));  // a selection to be replaced
    info = "unchanged";
    EXPECT_EQ(map.selectField(c.name, info), c.result);
    EXPECT_EQ(info, c.info);
    EXPECT_EQ(map.fieldName(), c.field);
    EXPECT_EQ(map.regName(), c.reg);
  }

  // Selecting a field also loads its register: address 0xCC02, a one-bit field in a 2-byte
  // register with one instance.
  Xpx4RegMap map(false);
  std::string info;
  ASSERT_TRUE(map.selectField("STATUS_MON_TOP_ENABLE_HEARTBEAT", info));
  EXPECT_EQ(map.regAddress(), 0xCC02);
  EXPECT_EQ(map.fieldBits(), 1);
  EXPECT_EQ(map.regBytes(), 2);
  EXPECT_EQ(map.regCount(), 1);
}

// The overloads without an info argument are plain lookups: exact names only, nullptr gives
// nullptr, and the current selection is never changed.
TEST(Xpx4RegMap, LookupsLeaveTheSelectionAlone) {
  Xpx4RegMap map(false);
  std::string info;
  ASSERT_TRUE(map.selectField("STATUS_MON_BOT_ENABLE_HEARTBEAT", info));
  ASSERT_NE(map.selectRegister("REG_CHIP_ID"), nullptr);
  ASSERT_NE(map.selectRegister(0x9000), nullptr);
  ASSERT_NE(map.selectField("DAC_VFBK"), nullptr);
  EXPECT_EQ(map.selectRegister("REG_CHIP"), nullptr);  // no prefix search in a lookup
  EXPECT_EQ(map.selectField("DAC_VFB"), nullptr);
  EXPECT_EQ(map.selectRegister(nullptr), nullptr);
  EXPECT_EQ(map.selectField(nullptr), nullptr);
  EXPECT_EQ(map.regName(), "REG_STATUS_MON_BOT");
  EXPECT_EQ(map.fieldName(), "STATUS_MON_BOT_ENABLE_HEARTBEAT");
}

// ---------------------------------------------------------------- info strings

const tpx4reg_s* reg(const char* name, bool medipix4 = false) { return Xpx4RegMap(medipix4).selectRegister(name); }
// Row lookups on a temporary map of the chosen kind, feeding the static info-string functions that
// take a row pointer.
const tpx4field_s* fld(const char* name, bool medipix4 = false) { return Xpx4RegMap(medipix4).selectField(name); }

struct InfoCase {
  std::string got;
  std::string expected;
};

TEST(Xpx4RegMap, RegisterInfoStrings) {
  // A hand-built row at 0x42 checks that addresses are zero-padded to four hex digits (0x0042) and
  // that a single-instance row gets no "(Nx)" suffix.
  static const tpx4reg_s low = {0x42, "REG_LOW", 1, 2, "low"};
  // Compact rows: name padded to 24 columns, address of the given instance (base 0x4D00 + 5 gives
  // 0x4D05), bytes right-aligned in three columns, then the instance count and, if asked, the
  // description; longer names are not cut.
  const InfoCase cases[] = {
      {Xpx4RegMap::regInfoString(reg("REG_COL_MASK_BOT"), false, false, 5),
       "REG_COL_MASK_BOT" + blanks(8) + " 0x4D05   2B (14x)  "},
      {Xpx4RegMap::regInfoString(reg("REG_CHIP_ID"), false, true, 0),
       "REG_CHIP_ID" + blanks(13) + " 0x9000   4B" + blanks(8) + " \"ChipIDRegister\""},
      {Xpx4RegMap::regInfoString(reg("REG_PIXEL_BOT"), false, true, 223),
       "REG_PIXEL_BOT" + blanks(11) + " 0x60DF 512B (224x)  \"PixelConfigBottom\""},
      {Xpx4RegMap::regInfoString(reg("REG_PIXEL_GR_BOT"), false, false, 3583),
       "REG_PIXEL_GR_BOT" + blanks(8) + " 0x6EFF  32B (3584x)"},
      {Xpx4RegMap::regInfoString(reg("REG_WAIT_TIME_BEFORE_START_BOT", true), false, false, 0),
       "REG_WAIT_TIME_BEFORE_START_BOT 0x4004   2B" + blanks(8)},
      {Xpx4RegMap::regInfoString(&low, false, false, 0), "REG_LOW" + blanks(17) + " 0x0042   2B" + blanks(8)},
      {Xpx4RegMap::regInfoString(reg("REG_SP_TOP"), false, false, 0x1000),
       "REG_SP_TOP" + blanks(14) + " 0x10000  48B (224x) "},
      // Verbose: description always, instance ignored.
      {Xpx4RegMap::regInfoString(reg("REG_PC24B"), true, false, 7),
       "name=REG_PC24B address=0x8001 bytes=2 \"PC24b threshold\""},
      {Xpx4RegMap::regInfoString(&low, true, true, 0), "name=REG_LOW address=0x0042 bytes=2 \"low\""},
      {Xpx4RegMap::regInfoString(nullptr, true, true, 0), ""},
      {Xpx4RegMap::regInfoString(nullptr, false, true, 0), ""},
  };
  for (const InfoCase& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Xpx4RegMap, FieldInfoStrings) {
  // Compact field rows pad the name to 40 columns, then give the address, access, the bit count in
  // four columns and the bit range right-aligned.
  const InfoCase cases[] = {
      {Xpx4RegMap::fieldInfoString(fld("COL_MASK_BOT_COLUMN_MASK"), false, false, 3),
       "COL_MASK_BOT_COLUMN_MASK" + blanks(16) + " 0x4D03 RW   16b    [15:0] (14x)"},
      {Xpx4RegMap::fieldInfoString(fld("EOC_MON_TOP_DLL_IS_LOCKED"), false, true, 0),
       "EOC_MON_TOP_DLL_IS_LOCKED" + blanks(15) + " 0x8200 R     1b" + blanks(6) +
           " [0] (224x) \"DLL lock status from the controller\""},
      // A name of exactly 40 characters keeps the padded range, a longer one does not.
      {Xpx4RegMap::fieldInfoString(fld("PLL_CENTER_CONF_SELECT_LOCAL_CLK_REF_PLL"), false, false, 0),
       "PLL_CENTER_CONF_SELECT_LOCAL_CLK_REF_PLL 0xA020 RW    1b" + blanks(6) + " [0]"},
      {Xpx4RegMap::fieldInfoString(fld("FRAME_WAIT_TIME_BOT_CRW_WAIT_TIME_AFTER_DONE"), false, false, 0),
       "FRAME_WAIT_TIME_BOT_CRW_WAIT_TIME_AFTER_DONE 0x4202 RW   32b [31:0]"},
      {Xpx4RegMap::fieldInfoString(fld("PIXEL_BOT_PIXEL_COLUMN_CONFIG"), false, false, 1),
       "PIXEL_BOT_PIXEL_COLUMN_CONFIG" + blanks(11) + " 0x6001 RW 4096b  [4095:0] (224x)"},
      {Xpx4RegMap::fieldInfoString(fld("STATUS_MON_TOP_HEARTBEAT_PERIOD_SHIFT"), false, true, 0),
       "STATUS_MON_TOP_HEARTBEAT_PERIOD_SHIFT" + blanks(3) + " 0xCC02 RW    5b     [9:5]" +
           " \"Determines period for sending the heartbat packet (1 << period)\""},
      // Verbose: two lines, the description on the second.
      {Xpx4RegMap::fieldInfoString(fld("PIXEL_BOT_PIXEL_COLUMN_CONFIG"), true, false, 3),
       "name=PIXEL_BOT_PIXEL_COLUMN_CONFIG (base)address=0x6000 (224x) RW bits=4096 [4095:0]\n"
       "       \"Pixel configuration data\""},
      {Xpx4RegMap::fieldInfoString(fld("PACKETREADTOP_PACKET3"), true, true, 0),
       "name=PACKETREADTOP_PACKET3 address=0xC203 R bits=64 [255:192]\n"
       "       \"Packet 3 read out via slow control.\""},
      {Xpx4RegMap::fieldInfoString(fld("SLVS_BOT_CSET_TX_SLVS"), true, true, 0),
       "name=SLVS_BOT_CSET_TX_SLVS address=0x4C05 RW bits=3 [2:0]\n"
       "       \"SLVS TX current settings: 000 OFF \xE2\x86\x92 111 4mA\""},
      {Xpx4RegMap::fieldInfoString(fld("CHIP_ID_BOT_CHIP_ID", true), true, true, 0),
       "name=CHIP_ID_BOT_CHIP_ID address=0x4D21 R bits=32 [31:0]\n       \"Chip ID\""},
      {Xpx4RegMap::fieldInfoString(nullptr, true, true, 0), ""},
      {Xpx4RegMap::fieldInfoString(nullptr, false, false, 0), ""},
  };
  for (const InfoCase& c : cases) EXPECT_EQ(c.got, c.expected);
}

// The info string is formatted on its own stream, so left adjustment, hex and a '*' fill set on
// the output stream do not change it.
TEST(Xpx4RegMap, InfoStringsIgnoreTheStateOfOtherStreams) {
  std::ostringstream os;
  os << std::left << std::hex << std::setfill('*');
  os << Xpx4RegMap::regInfoString(reg("REG_ROUTER_TOP"), false, false, 1);
  EXPECT_EQ(os.str(), "REG_ROUTER_TOP" + blanks(10) + " 0xC001   2B (4x)   ");
}

// ---------------------------------------------------------------- listings

TEST(Xpx4RegMap, ListingsHoldOneLinePerRowInTableOrder) {
  // For both chip kinds, each listing prints exactly one line per table row in table order, in the
  // compact format with descriptions and instance 0.
  for (bool medipix4 : {false, true}) {
    SCOPED_TRACE(medipix4);
    Xpx4RegMap map(medipix4);
    std::ostringstream regs, fields;
    map.listAllRegisters(regs);
    map.listAllBitfields(fields);
    std::vector<std::string> r = lines(regs.str()), f = lines(fields.str());
    // The expected row counts of the register tables: 125 without Medipix4 and 94 with it.
    ASSERT_EQ(r.size(), medipix4 ? 94u : 125u);
    ASSERT_EQ(f.size(), medipix4 ? 185u : 328u);
    EXPECT_EQ(regs.str().back(), '\n');
    EXPECT_EQ(fields.str().back(), '\n');
    std::size_t i = 0;
    // The tables end at a row whose name is empty, which is also where the listings stop.
    for (const tpx4reg_s* row = map.regList(); row->name[0] != '\0'; ++row, ++i)
      EXPECT_EQ(r[i], Xpx4RegMap::regInfoString(row, false, true, 0));
    i = 0;
    for (const tpx4field_s* row = map.fieldList(); row->name[0] != '\0'; ++row, ++i)
      EXPECT_EQ(f[i], Xpx4RegMap::fieldInfoString(row, false, true, 0));
  }
  Xpx4RegMap map(false);
  std::ostringstream regs;
  map.listAllRegisters(regs);
  EXPECT_EQ(lines(regs.str())[0], "REG_ROUTER_BOT" + blanks(10) + " 0x4000   2B (4x)    \"Router bottom\"");
}

// ---------------------------------------------------------------- content list

std::string hexBytes(const std::vector<uint8_t>& v) {
  // Two upper-case hex digits per byte, separated by single blanks, to compare serialized blobs.
  std::ostringstream s;
  s << std::uppercase << std::hex << std::setfill('0');
  for (std::size_t i = 0; i < v.size(); ++i) s << (i ? " " : "") << std::setw(2) << static_cast<unsigned>(v[i]);
  return s.str();
}

// Each record holds the address as 4 little-endian bytes, the data length as 4 little-endian
// bytes, the data, then zeros up to a multiple of 8: 2 data bytes give 8 + 2 = 10, padded to 16.
TEST(Xpx4RegMap, SerializedRecordsAreAlignedToEightBytes) {
  Xpx4RegMap map(false);
  // An empty content list serializes to an empty blob.
  map.serializeRegContents();
  EXPECT_TRUE(map.serialData().empty());

  map.appendRegContent(content(0xCC02, {0x34, 0x12}));
  EXPECT_EQ(map.serialSize(), 16u);
  map.serializeRegContents();
  EXPECT_EQ(hexBytes(map.serialData()), "02 CC 00 00 02 00 00 00 34 12 00 00 00 00 00 00");

  map.appendRegContent(content(0x12345678, {}));
  map.appendRegContent(content(0x4203, counting(8)));
  map.appendRegContent(content(0xAFFE, counting(9)));
  // serialSize is computed from the list before serializing: 0 data bytes give 8, 8 give 16, and 9
  // give 17, padded to 24, for 64 bytes in all.
  EXPECT_EQ(map.serialSize(), 16u + 8u + 16u + 24u);
  map.serializeRegContents();
  const std::vector<uint8_t>& d = map.serialData();
  ASSERT_EQ(d.size(), 64u);
  EXPECT_EQ(hexBytes({d.begin() + 16, d.begin() + 24}), "78 56 34 12 00 00 00 00");
  EXPECT_EQ(hexBytes({d.begin() + 24, d.begin() + 40}), "03 42 00 00 08 00 00 00 00 01 02 03 04 05 06 07");
  EXPECT_EQ(hexBytes({d.begin() + 40, d.end()}),
            "FE AF 00 00 09 00 00 00 00 01 02 03 04 05 06 07 08 00 00 00 00 00 00 00");

  // Serializing again after more entries rebuilds the whole blob.
  map.appendRegContent(content(1, {0xFF}));
  // The one-byte entry adds 8 + 1 padded to 16, so the blob grows from 64 to 80, and the first
  // record is written again from the start.
  map.serializeRegContents();
  EXPECT_EQ(map.serialData().size(), 80u);
  EXPECT_EQ(hexBytes({map.serialData().begin(), map.serialData().begin() + 16}),
            "02 CC 00 00 02 00 00 00 34 12 00 00 00 00 00 00");

  // clearContents empties the list, the blob and the computed size together.
  map.clearContents();
  EXPECT_EQ(map.serialSize(), 0u);
  EXPECT_TRUE(map.serialData().empty());
  EXPECT_TRUE(map.regContents().empty());
}

// The stored entry is a copy: changing the address and data of c afterwards leaves the first
// stored entry as it was.
TEST(Xpx4RegMap, AppendingCopiesTheEntry) {
  Xpx4RegMap map(false);
  Content c = content(0x8000, {1, 2});
  map.appendRegContent(c);
  c.addr = 0x8001;
  c.data.push_back(3);
  map.appendRegContent(c);
  ASSERT_EQ(map.regContents().size(), 2u);
  EXPECT_EQ(map.regContents()[0].addr, 0x8000u);
  EXPECT_EQ(map.regContents()[0].data, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(map.regContents()[1].data, (std::vector<uint8_t>{1, 2, 3}));
}

// ---------------------------------------------------------------- displays

// A stream in a state the displays must not depend on.
void spoil(std::ostringstream& os) { os << std::left << std::dec << std::nouppercase << std::setfill('*'); }

// The state the displays leave behind: upper-case hexadecimal, '0' fill.
void expectHexState(std::ostringstream& os) {
  // Writes 255 and a width-4 10 after the display: "FF 000A" shows hex, upper case, '0' fill, and
  // that the left adjustment set by spoil did not survive, since with it the output would be
  // "A000".
  std::size_t at = os.str().size();
  os << 255 << ' ' << std::setw(4) << 10;
  EXPECT_EQ(os.str().substr(at), "FF 000A");
}

struct RawCase {
  // A negative count means all entries; a negative byte limit means all bytes of each entry.
  int entries;
  int bytes;
  const char* expected;
};

TEST(Xpx4RegMap, DisplayRegContentsLimitsEntriesAndBytes) {
  Xpx4RegMap map(false);
  map.appendRegContent(content(0x42, {0xAB, 0x0C, 0xFF}));
  map.appendRegContent(content(0xCC02, {0x34, 0x12}));
  // Eight empty entries at addresses above 0xFFFF print as five hex digits followed by just a
  // colon.
  for (int i = 0; i < 8; ++i) map.appendRegContent(content(0x10000u + static_cast<unsigned>(i), {}));
  const std::string tail = "10000:\n10001:\n10002:\n10003:\n10004:\n10005:\n10006:\n10007:\n";
  const RawCase cases[] = {
      {-1, -1, "0042: AB 0C FF\nCC02: 34 12\n"},
      {2, 2, "0042: AB 0C\nCC02: 34 12\n"},
      {1, -5, "0042: AB 0C FF\n"},
      {0, -1, ""},
      {2, 0, "0042:\nCC02:\n"},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + "/" + std::to_string(c.bytes));
    std::ostringstream os;
    spoil(os);
    // The stream is in hex, yet "size=10" (2 + 8 entries) is expected in decimal.
    os << std::hex;  // the entry count is decimal all the same
    map.displayRegContents(c.entries, c.bytes, os);
    std::string expected = std::string("Reg Contents (size=10)\n") + c.expected;
    // Only the unlimited cases reach the eight empty entries at the end.
    if (c.entries < 0) expected += tail;
    EXPECT_EQ(os.str(), expected);
    expectHexState(os);
  }
}

// Values are printed with the last byte first, so {0x34, 0x12} shows as 0x1234; values of up to 8
// bytes stay on the register's line, longer ones move to rows of bytes beneath it.
TEST(Xpx4RegMap, DisplayAllRegsShowsValuesMostSignificantFirst) {
  Xpx4RegMap map(false);
  map.appendRegContent(content(0xCC02, {0x34, 0x12}));
  map.appendRegContent(content(0xAFFE, counting(48)));
  map.appendRegContent(content(0x4203, counting(8)));
  map.appendRegContent(content(0x4D00, {0x00, 0x00}));
  map.appendRegContent(content(0x4D05, {0x05, 0xF0}));
  map.appendRegContent(content(0xCC02, {0x99, 0x99}));  // only the first entry of an address counts

  std::ostringstream os;
  spoil(os);
  map.displayAllRegs(5, os);
  const std::string out = os.str();
  // The value length comes from the content and not the register: the 32-byte REG_PACKETREADBOTTOM
  // with 8 bytes of content shows 0x0706050403020100 on one line.
  EXPECT_EQ(lineOf(out, "REG_STATUS_MON_TOP"), "REG_STATUS_MON_TOP" + blanks(6) + " 0xCC02   2B" + blanks(8) + " 0x1234");
  EXPECT_EQ(lineOf(out, "REG_SP_BROADCAST", 2),
            "REG_SP_BROADCAST" + blanks(8) + " 0xAFFE  48B" + blanks(8) +
                "\n 2F 2E 2D 2C 2B 2A 29 28 27 26 25 24 23 22 21 20 1F 1E 1D 1C 1B 1A 19 18 17 16 15 14 13 12 11 10"
                "\n 0F 0E 0D 0C 0B 0A 09 08 07 06 05 04 03 02 01 00");
  EXPECT_EQ(lineOf(out, "REG_PACKETREADBOTTOM"),
            "REG_PACKETREADBOTTOM" + blanks(4) + " 0x4203  32B" + blanks(8) + " 0x0706050403020100");
  // Instance 5 where the register has it, else instance 0.
  EXPECT_EQ(lineOf(out, "REG_COL_MASK_BOT"), "REG_COL_MASK_BOT" + blanks(8) + " 0x4D05   2B (14x)   0xF005");
  // REG_ROUTER_BOT has only 4 instances, so index 5 falls back to its base 0x4000, which has no
  // content entry.
  EXPECT_EQ(lineOf(out, "REG_ROUTER_BOT"), "REG_ROUTER_BOT" + blanks(10) + " 0x4000   2B (4x)    <<not read>>");
  EXPECT_EQ(lineOf(out, "REG_CHIP_ID"), "REG_CHIP_ID" + blanks(13) + " 0x9000   4B" + blanks(8) + " <<not read>>");
  // 125 register lines plus the two byte rows of the 48-byte REG_SP_BROADCAST value.
  EXPECT_EQ(lines(out).size(), 125u + 2u);
  EXPECT_EQ(out.back(), '\n');
  expectHexState(os);

  // A negative instance index shows instance 0.
  std::ostringstream neg;
  // Index -1 gives instance 0, so REG_COL_MASK_BOT reads the entry at 0x4D00, which holds {0, 0}.
  map.displayAllRegs(-1, neg);
  EXPECT_EQ(lineOf(neg.str(), "REG_COL_MASK_BOT"), "REG_COL_MASK_BOT" + blanks(8) + " 0x4D00   2B (14x)   0x0000");
}

TEST(Xpx4RegMap, DisplayAllRegsBreaksLongValuesEvery32Bytes) {
  Xpx4RegMap map(false);
  // 9 bytes are already more than the 8 that fit on the register's line, so 0xC203 gets a byte row
  // of its own.
  map.appendRegContent(content(0xAFFF, counting(32)));  // exactly one row: no empty line after it
  map.appendRegContent(content(0xC203, counting(9)));
  std::ostringstream os;
  map.displayAllRegs(0, os);
  std::string row;
  // Expected row for counting(32) printed last byte first: 1F down to 00.
  for (int i = 31; i >= 0; --i) {
    std::ostringstream b;
    b << std::uppercase << std::hex << std::setw(2) << std::setfill('0') << i;
    row += " " + b.str();
  }
  EXPECT_EQ(lineOf(os.str(), "REG_PIXEL_BROADCAST", 2),
            "REG_PIXEL_BROADCAST" + blanks(5) + " 0xAFFF  32B" + blanks(8) + "\n" + row + "\nREG_PIXEL_TOP" +
                blanks(11) + " 0xE000 512B (224x)  <<not read>>");
  EXPECT_EQ(lineOf(os.str(), "REG_PACKETREADTOP", 1),
            "REG_PACKETREADTOP" + blanks(7) + " 0xC203  32B" + blanks(8) + "\n 08 07 06 05 04 03 02 01 00");
}

// Fields take their bits from the register value read with the last byte most significant: {0x30,
// 0x09} is 0x0930, so bits 9:5 give (0x930 >> 5) & 0x1F = 9 and bits 11:10 give 2.
TEST(Xpx4RegMap, DisplayAllFieldsExtractsEachFieldsBits) {
  Xpx4RegMap map(false);
  // Status monitor top: heartbeat period 9 (bits 9:5), heartbeat on (bit 4), signal 2 (bits 11:10).
  map.appendRegContent(content(0xCC02, {0x30, 0x09}));
  map.appendRegContent(content(0x4203, counting(32)));
  map.appendRegContent(content(0xAFFE, counting(48)));
  map.appendRegContent(content(0x9000, {0x78, 0x56, 0x34, 0x12}));
  map.appendRegContent(content(0xC203, counting(8)));  // shorter than the register: packets 1 to 3 missing

  std::ostringstream os;
  spoil(os);
  map.displayAllFields(0, os);
  const std::string out = os.str();
  // Hex digits follow the field width: 5 bits print as 0x09, 2 bits as 0x2, 16 bits as 0x1234,
  // each followed by the decimal value.
  const std::string sm = " 0xCC02 RW ";
  EXPECT_EQ(lineOf(out, "STATUS_MON_TOP_HEARTBEAT_PERIOD_SHIFT"),
            "STATUS_MON_TOP_HEARTBEAT_PERIOD_SHIFT" + blanks(3) + sm + "   5b     [9:5]  0x09 (9)");
  EXPECT_EQ(lineOf(out, "STATUS_MON_TOP_SIGNAL_SELECT"),
            "STATUS_MON_TOP_SIGNAL_SELECT" + blanks(12) + sm + "   2b   [11:10]  0x2 (2)");
  EXPECT_EQ(lineOf(out, "STATUS_MON_TOP_ENABLE_HEARTBEAT"),
            "STATUS_MON_TOP_ENABLE_HEARTBEAT" + blanks(9) + sm + "   1b       [4]  0x1 (1)");
  EXPECT_EQ(lineOf(out, "STATUS_MON_TOP_ENABLE_STATUS_PROC"),
            "STATUS_MON_TOP_ENABLE_STATUS_PROC" + blanks(7) + sm + "   1b       [0]  0x0 (0)");
  EXPECT_EQ(lineOf(out, "STATUS_MON_BOT_ENABLE_STATUS_PROC"),
            "STATUS_MON_BOT_ENABLE_STATUS_PROC" + blanks(7) + " 0x4C02 RW    1b       [0]  <<not read>>");
  // {0x78, 0x56, 0x34, 0x12} is 0x12345678, and bits 31:16 give 0x1234 = 4660.
  EXPECT_EQ(lineOf(out, "CHIP_ID_CHIP_ID_HIGH"),
            "CHIP_ID_CHIP_ID_HIGH" + blanks(20) + " 0x9000 RW   16b   [31:16]  0x1234 (4660)");
  // 64-bit fields.
  EXPECT_EQ(lineOf(out, "PACKETREADBOTTOM_PACKET3"),
            "PACKETREADBOTTOM_PACKET3" + blanks(16) + " 0x4203 R    64b [255:192]  0x1F1E1D1C1B1A1918 (2242261671028070680)");
  // Bits 255:192 of counting(32) are bytes 24 to 31, read last byte first: 0x1F1E1D1C1B1A1918.
  EXPECT_EQ(lineOf(out, "PACKETREADTOP_PACKET0"),
            "PACKETREADTOP_PACKET0" + blanks(19) + " 0xC203 R    64b    [63:0]  0x0706050403020100 (506097522914230528)");
  // Bits 127:64 lie past the 8 bytes stored for 0xC203, so the field shows as not read, not as
  // zero.
  EXPECT_EQ(lineOf(out, "PACKETREADTOP_PACKET1"),
            "PACKETREADTOP_PACKET1" + blanks(19) + " 0xC203 R    64b  [127:64]  <<not read>>");
  // Wider fields: least significant byte first, 32 to a row.
  EXPECT_EQ(lineOf(out, "SP_BROADCAST_SP_CONFIG_DATA", 2),
            "SP_BROADCAST_SP_CONFIG_DATA" + blanks(13) + " 0xAFFE RW  384b   [383:0]" +
                "\n 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F"
                "\n 20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F");
  // 328 field lines plus the two byte rows of SP_BROADCAST_SP_CONFIG_DATA shown above.
  EXPECT_EQ(lines(out).size(), 328u + 2u);
  expectHexState(os);
}

TEST(Xpx4RegMap, DisplayAllFieldsEndsInHexadecimal) {
  Xpx4RegMap map(false);
  // With one field read, the line ends in a decimal number; the display must still leave the
  // stream in upper-case hex with '0' fill.
  map.appendRegContent(content(0xCC02, {0x30, 0x09}));  // the last value written is a decimal one
  std::ostringstream os;
  spoil(os);
  map.displayAllFields(0, os);
  expectHexState(os);
}

TEST(Xpx4RegMap, DisplayAllFieldsOfMedipix4) {
  Xpx4RegMap map(true);
  // Matrix configuration: bit 18 set, counter mode (bits 5:4) 3.
  map.appendRegContent(content(0x8000, {0x30, 0x00, 0x04, 0x00}));
  // Instance 5 of the column configuration at 0xA000; its 3840 bits are 480 bytes, which print as
  // 15 rows of 32.
  map.appendRegContent(content(0xA005, std::vector<uint8_t>(480, 0xA5)));
  std::ostringstream os;
  map.displayAllFields(5, os);
  const std::string out = os.str();
  EXPECT_EQ(lineOf(out, "MATRIX_CONF_SELECT_SM8THR_FPM2THR"),
            "MATRIX_CONF_SELECT_SM8THR_FPM2THR" + blanks(7) + " 0x8000 RW    1b      [18]  0x1 (1)");
  EXPECT_EQ(lineOf(out, "MATRIX_CONF_SELECT_COUNTER_MODE"),
            "MATRIX_CONF_SELECT_COUNTER_MODE" + blanks(9) + " 0x8000 RW    2b     [5:4]  0x3 (3)");
  std::vector<std::string> all = lines(out);
  std::size_t at = 0;
  while (at < all.size() && all[at].rfind("PIXEL_CNTAL_BOT_PIXEL_COLUMN_CONFIG ", 0) != 0) ++at;
  ASSERT_LT(at + 15, all.size());
  EXPECT_EQ(all[at], "PIXEL_CNTAL_BOT_PIXEL_COLUMN_CONFIG" + blanks(5) + " 0xA005 RW 3840b  [3839:0] (160x)");
  std::string row;
  for (int i = 0; i < 32; ++i) row += " A5";
  for (std::size_t k = 1; k <= 15; ++k) EXPECT_EQ(all[at + k], row);
  // The next field's line follows the 15 byte rows directly, with no empty line between.
  EXPECT_EQ(all[at + 16].rfind("PIXEL_CNTAH_BOT_PIXEL_COLUMN_CONFIG ", 0), 0u);
  // The 185 field lines plus the 15 byte rows of the one wide field that has content.
  EXPECT_EQ(all.size(), 185u + 15u);
}

}  // namespace
