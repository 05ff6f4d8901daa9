// Checks the Timepix4 and Medipix4 register and field tables: their size,
// the rows that the rest of the system names, and the structural rules that
// the lookups, the item access and the dumps rely on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Xpx4RegMap.h"

namespace {

using kavro4::Xpx4RegMap;

// Row pointers of one chip's register and field tables in table order, plus the terminator rows
// that ended each scan, so the terminators' own contents can be checked.
struct Tables {
  const char* chip;
  std::vector<const tpx4reg_s*> regs;
  std::vector<const tpx4field_s*> fields;
  const tpx4reg_s* regEnd;
  const tpx4field_s* fieldEnd;
};

// Each scan stops at the first row whose name is empty; that row is kept as the end marker and not
// added to the list.
Tables load(bool medipix4) {
  Xpx4RegMap map(medipix4);
  Tables t{medipix4 ? "Medipix4" : "Timepix4", {}, {}, nullptr, nullptr};
  const tpx4reg_s* r = map.regList();
  for (; r->name[0] != '\0'; ++r) t.regs.push_back(r);
  t.regEnd = r;
  const tpx4field_s* f = map.fieldList();
  for (; f->name[0] != '\0'; ++f) t.fields.push_back(f);
  t.fieldEnd = f;
  return t;
}

// Each chip's tables are loaded once, on first use, into a function-local static that all tests
// share.
const Tables& tpx4() {
  static const Tables t = load(false);
  return t;
}
const Tables& mpx4() {
  static const Tables t = load(true);
  return t;
}

// Linear search by exact name that returns the first match in table order, or nullptr when nothing
// matches; a repeated field name therefore yields its first row.
const tpx4reg_s* reg(const Tables& t, const std::string& name) {
  for (const tpx4reg_s* r : t.regs)
    if (name == r->name) return r;
  return nullptr;
}
const tpx4field_s* field(const Tables& t, const std::string& name) {
  for (const tpx4field_s* f : t.fields)
    if (name == f->name) return f;
  return nullptr;
}
// Matches on the register's base address. Field rows carry that one address together with the
// register's count, so a single field row stands for every instance.
std::vector<const tpx4field_s*> fieldsOf(const Tables& t, const tpx4reg_s* r) {
  std::vector<const tpx4field_s*> out;
  for (const tpx4field_s* f : t.fields)
    if (f->addr == r->addr) out.push_back(f);
  return out;
}
bool startsWith(const std::string& s, const std::string& prefix) {
  // Compares the first prefix.size() characters of s; a shorter s compares unequal.
  return s.compare(0, prefix.size(), prefix) == 0;
}
// Bottom-half name -> top-half name ("BOT" or "BOTTOM" as a word becomes "TOP").
std::string toTop(std::string name) {
  // Only the word PACKETREADBOTTOM is rewritten whole. Otherwise each "BOT" preceded by '_' and
  // followed by '_' or the end becomes "TOP", so REG_GWT_CONF_BOT_DLL gives REG_GWT_CONF_TOP_DLL.
  // A name with no such word comes back unchanged, which the mirror test uses to tell centre names
  // from bottom ones. The replacement keeps the length, so stepping i by 3 stays aligned.
  const std::string bottom = "PACKETREADBOTTOM";
  std::size_t p = name.find(bottom);
  if (p != std::string::npos) return name.replace(p, bottom.size(), "PACKETREADTOP");
  for (std::size_t i = 0; (i = name.find("BOT", i)) != std::string::npos; i += 3) {
    bool startOk = i > 0 && name[i - 1] == '_';
    bool endOk = i + 3 == name.size() || name[i + 3] == '_';
    if (startOk && endOk) name.replace(i, 3, "TOP");
  }
  return name;
}

// ---------------------------------------------------------------- sizes

TEST(Xpx4Tables, ScansMeetTheTerminatorAfterTheDocumentedRowCounts) {
  EXPECT_EQ(tpx4().regs.size(), 125u);
  EXPECT_EQ(tpx4().fields.size(), 328u);
  EXPECT_EQ(mpx4().regs.size(), 94u);
  EXPECT_EQ(mpx4().fields.size(), 185u);
  // Every member of both terminator rows is checked, not only the name the scans stop on.
  for (const Tables* t : {&tpx4(), &mpx4()}) {
    SCOPED_TRACE(t->chip);
    EXPECT_STREQ(t->regEnd->name, "");
    EXPECT_STREQ(t->regEnd->descr, "");
    EXPECT_EQ(t->regEnd->addr, 0);
    EXPECT_EQ(t->regEnd->count, 0);
    EXPECT_EQ(t->regEnd->bytes, 0);
    EXPECT_STREQ(t->fieldEnd->name, "");
    EXPECT_STREQ(t->fieldEnd->descr, "");
    EXPECT_EQ(t->fieldEnd->addr, 0);
    EXPECT_EQ(t->fieldEnd->count, 0);
    EXPECT_EQ(t->fieldEnd->bitpos, 0);
    EXPECT_EQ(t->fieldEnd->bits, 0);
    EXPECT_FALSE(t->fieldEnd->readonly);
  }
}

// ---------------------------------------------------------------- invariants

TEST(Xpx4Tables, RegisterNamesAreUniqueAndAddressRangesDoNotOverlap) {
  for (const Tables* t : {&tpx4(), &mpx4()}) {
    SCOPED_TRACE(t->chip);
    std::set<std::string> names;
    std::map<int, const tpx4reg_s*> byAddr;
    // Names start with "REG_" and are unique, each row has at least one instance and 1 to 512
    // bytes, and each description is non-empty. byAddr is keyed by base address, so a map the size
    // of the table means no two registers share a base.
    for (const tpx4reg_s* r : t->regs) {
      EXPECT_TRUE(startsWith(r->name, "REG_")) << r->name;
      EXPECT_TRUE(names.insert(r->name).second) << "duplicate " << r->name;
      EXPECT_GE(r->count, 1) << r->name;
      EXPECT_GE(r->bytes, 1) << r->name;
      EXPECT_LE(r->bytes, 512) << r->name;
      EXPECT_NE(r->descr, nullptr);
      EXPECT_GT(std::strlen(r->descr), 0u) << r->name;
      byAddr[r->addr] = r;
    }
    ASSERT_EQ(byAddr.size(), t->regs.size());
    const tpx4reg_s* prev = nullptr;
    // Instances take consecutive addresses from addr to addr + count - 1, so in address order each
    // register must end before the next one's base. REG_ROUTER_BOT at 0x4000 with 4 instances
    // needs the next base at 0x4004 or above.
    for (const auto& entry : byAddr) {
      if (prev != nullptr) {
        EXPECT_LE(prev->addr + prev->count, entry.first) << prev->name << " overlaps " << entry.second->name;
      }
      prev = entry.second;
    }
  }
}

TEST(Xpx4Tables, FieldGroupsFollowTheirRegistersInTableOrder) {
  for (const Tables* t : {&tpx4(), &mpx4()}) {
    SCOPED_TRACE(t->chip);
    // The field table must be the register table's groups laid end to end. fi walks both in step,
    // each register must find its group starting at fi, and no field row may remain after the last
    // group. Within a group every field repeats the register's count and fits in 8 * bytes bits.
    // Rows run from high bits to low without sharing a bit, e.g. bits 11..10 before bits 9..5.
    std::size_t fi = 0;
    for (const tpx4reg_s* r : t->regs) {
      SCOPED_TRACE(r->name);
      ASSERT_LT(fi, t->fields.size());
      ASSERT_EQ(t->fields[fi]->addr, r->addr) << "register has no field group here";
      const tpx4field_s* prev = nullptr;
      for (; fi < t->fields.size() && t->fields[fi]->addr == r->addr; ++fi) {
        const tpx4field_s* f = t->fields[fi];
        SCOPED_TRACE(f->name);
        EXPECT_EQ(f->count, r->count);
        EXPECT_GE(f->bitpos, 0);
        EXPECT_GE(f->bits, 1);
        EXPECT_LE(f->bits, 4096);
        EXPECT_LE(f->bitpos + f->bits, 8 * r->bytes);
        EXPECT_NE(f->descr, nullptr);
        EXPECT_GT(std::strlen(f->descr), 0u);
        if (prev != nullptr) {
          // Highest bit position first, and no two fields share a bit.
          EXPECT_GE(prev->bitpos, f->bitpos + f->bits) << "after " << prev->name;
        }
        prev = f;
      }
    }
    EXPECT_EQ(fi, t->fields.size()) << "field rows left after the last register's group";
  }
}

TEST(Xpx4Tables, FieldNamesAreUniqueAndNeverARegisterName) {
  for (const Tables* t : {&tpx4(), &mpx4()}) {
    SCOPED_TRACE(t->chip);
    // Counts each field name. Only MATRIX_CONF_RESERVED may repeat: three times in the Timepix4
    // table and not at all in the Medipix4 one. No field may take a register's name, so a name
    // can't match in both tables of a chip.
    std::map<std::string, int> seen;
    for (const tpx4field_s* f : t->fields) {
      ++seen[f->name];
      EXPECT_EQ(reg(*t, f->name), nullptr) << f->name;
    }
    for (const auto& entry : seen) {
      int expected = (t == &tpx4() && entry.first == "MATRIX_CONF_RESERVED") ? 3 : 1;
      EXPECT_EQ(entry.second, expected) << entry.first;
    }
  }
  EXPECT_EQ(field(mpx4(), "MATRIX_CONF_RESERVED"), nullptr);
}

TEST(Xpx4Tables, FieldNamesBeginWithTheirRegisterName) {
  const std::set<std::string> adcConf = {"REG_CLOCKREF", "REG_NPERIODS", "REG_OPMODE"};
  int dacs = 0, gains = 0, adcs = 0;
  for (const Tables* t : {&tpx4(), &mpx4()}) {
    SCOPED_TRACE(t->chip);
    for (const tpx4reg_s* r : t->regs) {
      const std::string rn = r->name;
      // A field starts with its register's name minus "REG_", plus "_", e.g. STATUS_MON_TOP_ for
      // REG_STATUS_MON_TOP. Three Timepix4 groups use other prefixes. DACs at 0xA000..0xA00E take
      // "DAC_" with no trailing underscore (REG_VBIASADC gives DAC_VBIASADC), gains at
      // 0xA010..0xA016 take "VDAC_GAIN_", and the three ADC configuration rows take "ADC_CONF_".
      // The counts 15, 7 and 3 check each group is complete.
      std::string prefix = rn.substr(4) + "_";
      if (t == &tpx4()) {
        if (r->addr >= 0xA000 && r->addr <= 0xA00E) {
          prefix = "DAC_" + rn.substr(4);
          ++dacs;
        } else if (r->addr >= 0xA010 && r->addr <= 0xA016) {
          prefix = "VDAC_GAIN_" + rn.substr(4);
          ++gains;
        } else if (adcConf.count(rn) != 0) {
          prefix = "ADC_CONF_" + rn.substr(4);
          ++adcs;
        }
      }
      for (const tpx4field_s* f : fieldsOf(*t, r)) EXPECT_TRUE(startsWith(f->name, prefix)) << f->name << " in " << rn;
    }
  }
  EXPECT_EQ(dacs, 15);
  EXPECT_EQ(gains, 7);
  EXPECT_EQ(adcs, 3);
}

// A bottom-half register and its top-half twin agree in everything but the
// half's name (and the address, where the twin lies at a fixed distance).
void expectTwins(const Tables& t, const tpx4reg_s* bot, const tpx4reg_s* top, int distance) {
  // The twin must exist, lie at bot->addr + distance and have the same count and bytes. Its fields
  // must match the bottom ones in table order: name after toTop, bit position, width, read-only
  // flag and description.
  SCOPED_TRACE(bot->name);
  ASSERT_NE(top, nullptr) << "no twin";
  EXPECT_EQ(top->addr, bot->addr + distance);
  EXPECT_EQ(top->count, bot->count);
  EXPECT_EQ(top->bytes, bot->bytes);
  std::vector<const tpx4field_s*> bf = fieldsOf(t, bot), tf = fieldsOf(t, top);
  ASSERT_EQ(bf.size(), tf.size());
  for (std::size_t i = 0; i < bf.size(); ++i) {
    EXPECT_EQ(toTop(bf[i]->name), tf[i]->name);
    EXPECT_EQ(bf[i]->bitpos, tf[i]->bitpos) << bf[i]->name;
    EXPECT_EQ(bf[i]->bits, tf[i]->bits) << bf[i]->name;
    EXPECT_EQ(bf[i]->readonly, tf[i]->readonly) << bf[i]->name;
    EXPECT_STREQ(bf[i]->descr, tf[i]->descr) << bf[i]->name;
  }
}

TEST(Xpx4Tables, BottomAndTopHalvesMirrorEachOther) {
  int pairs = 0;
  for (const Tables* t : {&tpx4(), &mpx4()}) {
    SCOPED_TRACE(t->chip);
    std::set<const tpx4reg_s*> matched;
    for (const tpx4reg_s* r : t->regs) {
      // Registers below 0x8000 belong to the bottom half, and their twin lies 0x8000 higher:
      // REG_ROUTER_BOT at 0x4000 pairs with REG_ROUTER_TOP at 0xC000. From 0x8000 to 0xAFFF, a
      // name with a bottom-half word is a centre pair. The Medipix4 pixel counters must lie 0x1000
      // apart; other centre pairs are checked at the distance the table gives. Top names map to
      // themselves and are skipped.
      if (r->addr < 0x8000) {
        expectTwins(*t, r, reg(*t, toTop(r->name)), 0x8000);
        matched.insert(r);
        matched.insert(reg(*t, toTop(r->name)));
        ++pairs;
      } else if (r->addr >= 0x8000 && r->addr < 0xB000 && toTop(r->name) != r->name) {
        // Centre registers for the two halves and the Medipix4 pixel counters.
        int distance = startsWith(r->name, "REG_PIXEL_CNT") ? 0x1000 : 0;
        const tpx4reg_s* top = reg(*t, toTop(r->name));
        ASSERT_NE(top, nullptr) << r->name;
        if (distance == 0) distance = top->addr - r->addr;
        expectTwins(*t, r, top, distance);
        matched.insert(r);
        matched.insert(top);
        ++pairs;
      }
    }
    // Every register above 0xC000 (and every name with a half) has been paired.
    for (const tpx4reg_s* r : t->regs) {
      // Every register from 0xB000 up, and every name containing "_TOP", must have been paired
      // above. Over both chips the total is 52 pairs.
      std::string n = r->name;
      if (r->addr >= 0xB000 || n.find("_TOP") != std::string::npos) {
        EXPECT_EQ(matched.count(r), 1u) << n;
      }
    }
  }
  EXPECT_EQ(pairs, 29 + 4 + 3 + 11 + 1 + 4);
}

// ---------------------------------------------------------------- order and addresses

TEST(Xpx4Tables, TableOrderFollowsTheAddressPlan) {
  const Tables& t = tpx4();
  // Checks positions in the Timepix4 table rather than addresses. pos gives -1 for a missing name,
  // which makes the comparisons fail.
  EXPECT_STREQ(t.regs.front()->name, "REG_ROUTER_BOT");
  EXPECT_STREQ(t.regs[1]->name, "REG_ROUTER_TOP");
  EXPECT_STREQ(t.regs.back()->name, "REG_SP_TOP");
  // The PLL registers stand out of the mirrored order.
  auto pos = [&](const char* name) {
    for (std::size_t i = 0; i < t.regs.size(); ++i)
      if (std::strcmp(t.regs[i]->name, name) == 0) return static_cast<int>(i);
    return -1;
  };
  EXPECT_EQ(pos("REG_PLL_BOT_CONF"), pos("REG_GWT_CONF_BOT_DLL") + 1);
  EXPECT_EQ(pos("REG_PLL_TOP_CONF"), pos("REG_MATRIX_CRW_TOP") + 1);
  EXPECT_EQ(pos("REG_GWT_CONF_TOP"), pos("REG_PLL_TOP_CONF") + 1);
  // The bottom periphery, the top periphery, the bottom matrix, the centre, the top matrix.
  EXPECT_EQ(pos("REG_FRAME_WAIT_TIME_TOP"), pos("REG_GWT_SNAPSHOT_BOT") + 1);
  EXPECT_EQ(pos("REG_PIXEL_BOT"), pos("REG_GWT_SNAPSHOT_TOP") + 1);
  EXPECT_EQ(pos("REG_MATRIX_CONF"), pos("REG_SP_BOT") + 1);
  EXPECT_EQ(pos("REG_PIXEL_TOP"), pos("REG_PIXEL_BROADCAST") + 1);

  const Tables& m = mpx4();
  EXPECT_STREQ(m.regs.front()->name, "REG_READOUT_CONF_BOT");
  EXPECT_STREQ(m.regs[11]->name, "REG_READOUT_CONF_TOP");
  EXPECT_STREQ(m.regs[22]->name, "REG_MATRIX_CONF");
  EXPECT_STREQ(m.regs[86]->name, "REG_PIXEL_CNTAL_BOT");
  EXPECT_STREQ(m.regs.back()->name, "REG_PIXEL_CNTBH_TOP");

  // The DAC and VDAC-gain registers lie at the addresses the DAC numbers use.
  const char* dacs[] = {"REG_VBIASADC",   "REG_VBIASDAC",        "REG_VBIASDISCPMOS", "REG_VBIASDISCTRAFF",
                        "REG_VBIASDISCTAILNMOS", "REG_VBIASIKRUM", "REG_VBIASLEVELSHIFT", "REG_VBIASPREAMP",
                        "REG_VCASCDISC",  "REG_VCASCPREAMP",     "REG_VCONTROLVCO",   "REG_VFBK",
                        "REG_VTHRESHOLD", "REG_VTPULSECOARSE",   "REG_VTPULSEFINE"};
  // DAC i lies at 0xA000 + i. The seven from REG_VCASCDISC (i = 8) on also have a gain row named
  // REG_VDAC_ plus the DAC name without "REG_", at 0xA010 + i - 8. So REG_VCASCDISC pairs with
  // REG_VDAC_VCASCDISC at 0xA010.
  for (int i = 0; i < 15; ++i) {
    ASSERT_NE(reg(t, dacs[i]), nullptr) << dacs[i];
    EXPECT_EQ(reg(t, dacs[i])->addr, 0xA000 + i) << dacs[i];
    EXPECT_STREQ(reg(t, dacs[i])->descr, "DAC Register");
    if (i >= 8) {
      std::string gain = std::string("REG_VDAC_") + (dacs[i] + 4);
      ASSERT_NE(reg(t, gain), nullptr) << gain;
      EXPECT_EQ(reg(t, gain)->addr, 0xA010 + i - 8) << gain;
      EXPECT_STREQ(reg(t, gain)->descr, "Voltage DACs Gain Register");
    }
  }
}

struct SizeCase {
  const char* name;
  int count;
  int bytes;
};

TEST(Xpx4Tables, RegisterSizes) {
  const SizeCase tpx4Sizes[] = {
      {"REG_FRAME_WAIT_TIME_BOT", 1, 4}, {"REG_GWT_CONF_BOT", 1, 4},   {"REG_GWT_CONF_BOT_PLL", 1, 4},
      {"REG_GWT_CONF_BOT_DLL", 1, 4},    {"REG_PLL_BOT_CONF", 1, 4},   {"REG_PRBS_BOT", 1, 4},
      {"REG_FUSEBLOW_DATA_BOT", 1, 4},   {"REG_CHIP_ID_BOT", 1, 4},    {"REG_CHIP_ID", 1, 4},
      {"REG_DACOUT_SEL", 1, 4},          {"REG_PLL_CENTER_CONF", 1, 4}, {"REG_ADC_FILTER", 1, 4},
      {"REG_PACKETREADBOTTOM", 1, 32},   {"REG_PIXEL_BROADCAST", 1, 32}, {"REG_SP_BROADCAST", 1, 48},
      {"REG_SQR_WAVE_BOT", 2, 4},        {"REG_PRTP_DATA_BOT", 2, 4},  {"REG_PRTP_SEED_A_BOT", 2, 4},
      {"REG_PRTP_SEED_B_BOT", 2, 4},     {"REG_ROUTER_BOT", 4, 2},     {"REG_COL_MASK_BOT", 14, 2},
      {"REG_BROADCAST_BOT", 14, 2},      {"REG_CTPR_BOT", 14, 2},      {"REG_DLL_CLK_EN_BOT", 14, 2},
      {"REG_EOC_MON_BOT", 224, 2},       {"REG_PIXEL_BOT", 224, 512},  {"REG_PIXEL_GR_BOT", 3584, 32},
      {"REG_SP_BOT", 224, 48},
  };
  const SizeCase mpx4Sizes[] = {
      {"REG_CRW_WAIT_TIME_BOT", 1, 4}, {"REG_SLVS_BOT", 1, 4}, {"REG_CHIP_ID_BOT", 1, 4},
      {"REG_MATRIX_CONF", 1, 4},       {"REG_DACOUT_SEL_CENTER", 1, 4}, {"REG_DACOUT_AEOC", 1, 4},
      {"REG_CTPR_BOT", 10, 2},         {"REG_PIXEL_CNTAL_BOT", 160, 480}, {"REG_PIXEL_CNTAH_BOT", 160, 480},
      {"REG_PIXEL_CNTBL_BOT", 160, 480}, {"REG_PIXEL_CNTBH_BOT", 160, 480},
  };
  // Rows not listed must have one 2-byte instance. Each listed row also sets its top twin through
  // toTop; a centre name maps to itself, so its entry is rewritten with the same values.
  auto check = [](const Tables& t, const SizeCase* begin, const SizeCase* end) {
    SCOPED_TRACE(t.chip);
    std::map<std::string, SizeCase> special;
    for (const SizeCase* c = begin; c != end; ++c) {
      special[c->name] = *c;
      // The twins of the other half (the bottom-to-top mapping leaves centre names alone).
      std::string top = toTop(c->name);
      special[top] = {c->name, c->count, c->bytes};
    }
    for (const tpx4reg_s* r : t.regs) {
      auto it = special.find(r->name);
      int count = it == special.end() ? 1 : it->second.count;
      int bytes = it == special.end() ? 2 : it->second.bytes;
      EXPECT_EQ(r->count, count) << r->name;
      EXPECT_EQ(r->bytes, bytes) << r->name;
    }
  };
  check(tpx4(), std::begin(tpx4Sizes), std::end(tpx4Sizes));
  check(mpx4(), std::begin(mpx4Sizes), std::end(mpx4Sizes));
  // The largest instance of either chip is 512 bytes, the upper bound the register invariants test
  // allows.
  int largest = 0;
  for (const Tables* t : {&tpx4(), &mpx4()})
    for (const tpx4reg_s* r : t->regs) largest = std::max(largest, static_cast<int>(r->bytes));
  EXPECT_EQ(largest, 512);
}

// ---------------------------------------------------------------- telling rows

struct RegRow {
  int addr;
  const char* name;
  int count;
  int bytes;
  const char* descr;
};

TEST(Xpx4Tables, TellingRegisterRows) {
  const RegRow tpx4Rows[] = {
      {0x4000, "REG_ROUTER_BOT", 4, 2, "Router bottom"},
      {0x4203, "REG_PACKETREADBOTTOM", 1, 32, "Packet readout bottom"},
      {0x4C02, "REG_STATUS_MON_BOT", 1, 2, "Status monitor config bottom"},
      {0x4D00, "REG_COL_MASK_BOT", 14, 2, "Column data mask bottom"},
      {0xC203, "REG_PACKETREADTOP", 1, 32, "Packet readout top"},
      {0xC300, "REG_PLL_TOP_CONF", 1, 4, "PLL_Top_Conf"},
      {0xCC00, "REG_PCSTX_TESTMODE_TOP", 1, 2, "OutputStagetestMode top"},
      {0xCC02, "REG_STATUS_MON_TOP", 1, 2, "Status monitor config top"},
      {0x6000, "REG_PIXEL_BOT", 224, 512, "PixelConfigBottom"},
      {0x6100, "REG_PIXEL_GR_BOT", 3584, 32, "PixelGroupBottom"},
      {0x7000, "REG_SP_BOT", 224, 48, "SPConfigBottom"},
      {0x8000, "REG_MATRIX_CONF", 1, 2, "Pixel matrix configuration"},
      {0x8001, "REG_PC24B", 1, 2, "PC24b threshold"},
      {0x8100, "REG_EOC_MON_BOT", 224, 2, "EoC Monitor register bottom"},
      {0x9000, "REG_CHIP_ID", 1, 4, "ChipIDRegister"},
      {0xA000, "REG_VBIASADC", 1, 2, "DAC Register"},
      {0xA010, "REG_VDAC_VCASCDISC", 1, 2, "Voltage DACs Gain Register"},
      {0xA034, "REG_ADC_FILTER", 1, 4, "ADC filter value register"},
      {0xAFFE, "REG_SP_BROADCAST", 1, 48, "SP broadcast write register"},
      {0xAFFF, "REG_PIXEL_BROADCAST", 1, 32, "Pixel broadcast write register"},
      {0xE100, "REG_PIXEL_GR_TOP", 3584, 32, "PixelGroupTop"},
      {0xF000, "REG_SP_TOP", 224, 48, "SPConfigTop"},
  };
  const RegRow mpx4Rows[] = {
      {0x4000, "REG_READOUT_CONF_BOT", 1, 2, "Readout configuration bottom"},
      {0x8000, "REG_MATRIX_CONF", 1, 4, "Pixel matrix configuration"},
      {0x8030, "REG_CTPR_BOT", 10, 2, "TestPulseEnBottom"},
      {0x8230, "REG_VDAC_GAIN16", 1, 2, "Voltage DACs Gain Register10"},
      {0x8242, "REG_DAC_V8_7", 1, 2, "DAC VSPECIAL1"},
      {0xA000, "REG_PIXEL_CNTAL_BOT", 160, 480, "PixelCounterAL_bottom"},
      {0xB300, "REG_PIXEL_CNTBH_TOP", 160, 480, "PixelCounterBH_top"},
  };
  auto check = [](const Tables& t, const RegRow* begin, const RegRow* end) {
    // Each row is looked up by name and must match in address, count, bytes and description.
    for (const RegRow* row = begin; row != end; ++row) {
      SCOPED_TRACE(std::string(t.chip) + " " + row->name);
      const tpx4reg_s* r = reg(t, row->name);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->addr, row->addr);
      EXPECT_EQ(r->count, row->count);
      EXPECT_EQ(r->bytes, row->bytes);
      EXPECT_STREQ(r->descr, row->descr);
    }
  };
  check(tpx4(), std::begin(tpx4Rows), std::end(tpx4Rows));
  check(mpx4(), std::begin(mpx4Rows), std::end(mpx4Rows));
}

struct FieldRow {
  int addr;
  std::string name;
  int count;
  int bitpos;
  int bits;
  bool readonly;
  std::string descr;
};

void checkFieldRows(const Tables& t, const std::vector<FieldRow>& rows) {
  // Looks each expected row up by name and compares every column; the description is compared as a
  // std::string.
  for (const FieldRow& row : rows) {
    SCOPED_TRACE(std::string(t.chip) + " " + row.name);
    const tpx4field_s* f = field(t, row.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->addr, row.addr);
    EXPECT_EQ(f->count, row.count);
    EXPECT_EQ(f->bitpos, row.bitpos);
    EXPECT_EQ(f->bits, row.bits);
    EXPECT_EQ(f->readonly, row.readonly);
    EXPECT_EQ(std::string(f->descr), row.descr);
  }
}

TEST(Xpx4Tables, TellingTimepix4FieldRows) {
  std::vector<FieldRow> rows = {
      {0x4000, "ROUTER_BOT_CHAN_ENABLE", 4, 0, 16, false,
       "Selects which outputs are enabled. 1: Channel enabled. 0: Channel disabled."},
      {0x4D00, "COL_MASK_BOT_COLUMN_MASK", 14, 0, 16, false, "If set to 1, masks corresponding column"},
      {0xC300, "PLL_TOP_CONF_RES", 1, 23, 4, false, "Adjust LP-filter resistance"},
      {0x6000, "PIXEL_BOT_PIXEL_COLUMN_CONFIG", 224, 0, 4096, false, "Pixel configuration data"},
      {0x6100, "PIXEL_GR_BOT_PIXEL_GROUP_CONFIG", 3584, 0, 256, false, "Pixel configuration data"},
      {0x7000, "SP_BOT_SP_CONFIG", 224, 0, 384, false, "Super pixel configuration data"},
      {0xA000, "DAC_VBIASADC", 1, 0, 8, false, "DAC_code8_I[7]"},
      {0xA010, "VDAC_GAIN_VDAC_VCASCDISC", 1, 0, 4, false, "Gain VDAC control default Av=2"},
      {0xA032, "ADC_CONF_OPMODE", 1, 0, 2, false, "Simple conversion with modulator reset"},
      {0xA034, "ADC_FILTER_ADC_FILTER_VALUE", 1, 0, 32, true, "Output of ADC."},
      {0xAFFE, "SP_BROADCAST_SP_CONFIG_DATA", 1, 0, 384, false, "Configuration data for SPs"},
      {0xAFFF, "PIXEL_BROADCAST_PIXEL_CONFIG_DATA", 1, 0, 256, false, "Configuration data for pixels"},
      {0xE000, "PIXEL_TOP_PIXEL_COLUMN_CONFIG", 224, 0, 4096, false, "Pixel configuration data"},
      {0xE100, "PIXEL_GR_TOP_PIXEL_GROUP_CONFIG", 3584, 0, 256, false, "Pixel configuration data"},
      {0xF000, "SP_TOP_SP_CONFIG", 224, 0, 384, false, "Super pixel configuration data"},
      // Descriptions with characters beyond ASCII, in UTF-8.
      {0x4C05, "SLVS_BOT_CSET_TX_SLVS", 1, 0, 3, false, "SLVS TX current settings: 000 OFF \xE2\x86\x92 111 4mA"},
      {0xCC05, "SLVS_TOP_CSET_TX_SLVS", 1, 0, 3, false, "SLVS TX current settings: 000 OFF \xE2\x86\x92 111 4mA"},
      {0xAC05, "SLVS_CENTER_CSET_TX_SLVS", 1, 0, 3, false, "SLVS TX current settings: 000 OFF \xE2\x86\x92 111 4mA"},
  };
  // Both status monitors have one layout: SIGNAL_SELECT at bits 11..10, HEARTBEAT_PERIOD_SHIFT at
  // 9..5, then one-bit flags at 4..0. The four read-only EOC monitor fields of each half cover
  // bits 15..0 (9+7, 5..8, 1..4, 0) of all 224 instances.
  for (const char* half : {"BOT", "TOP"}) {
    int a = std::string(half) == "BOT" ? 0x4C02 : 0xCC02;
    std::string p = std::string("STATUS_MON_") + half + "_";
    rows.push_back({a, p + "SIGNAL_SELECT", 1, 10, 2, false, "Selects a signal for monitoring"});
    rows.push_back({a, p + "HEARTBEAT_PERIOD_SHIFT", 1, 5, 5, false,
                    "Determines period for sending the heartbat packet (1 << period)"});
    rows.push_back({a, p + "ENABLE_HEARTBEAT", 1, 4, 1, false, "Enable sending periodical status packets"});
    rows.push_back({a, p + "ENABLE_CTRL_DATA_TEST", 1, 3, 1, false,
                    "Enable sending constant data-test packets"});
    rows.push_back({a, p + "ENABLE_GLOBAL_TIME_RESET", 1, 2, 1, false,
                    "Enables resetting of global time on T0 sync"});
    rows.push_back({a, p + "ENABLE_GLOBAL_TIME", 1, 1, 1, false, "Enable 48-bit global time counter"});
    rows.push_back({a, p + "ENABLE_STATUS_PROC", 1, 0, 1, false,
                    "Enables sending output status packets in the data stream"});
    int eoc = std::string(half) == "BOT" ? 0x8100 : 0x8200;
    std::string e = std::string("EOC_MON_") + half + "_";
    rows.push_back({eoc, e + "RESERVED", 224, 9, 7, true, "Fixed pattern for testing"});
    rows.push_back({eoc, e + "DLL_OUT_FINE", 224, 5, 4, true, "Fine code from DLL controller"});
    rows.push_back({eoc, e + "DLL_OUT_COARSE", 224, 1, 4, true, "Coarse code from DLL controller"});
    rows.push_back({eoc, e + "DLL_IS_LOCKED", 224, 0, 1, true, "DLL lock status from the controller"});
  }
  // Packet k occupies bits 64k to 64k + 63, so the four read-only packets fill the 32-byte
  // (256-bit) packet-read register. They are added from k = 3 down, the high-bits-first order the
  // table keeps.
  for (int k = 3; k >= 0; --k) {
    std::string d = "Packet " + std::to_string(k) + " read out via slow control.";
    rows.push_back({0x4203, "PACKETREADBOTTOM_PACKET" + std::to_string(k), 1, 64 * k, 64, true,
                    d});
    rows.push_back({0xC203, "PACKETREADTOP_PACKET" + std::to_string(k), 1, 64 * k, 64, true,
                    d});
  }
  checkFieldRows(tpx4(), rows);

  const tpx4field_s* clk = field(tpx4(), "CLK_GEN_CENTER_CLK_DLL_FREQ_SEL");
  ASSERT_NE(clk, nullptr);
  EXPECT_STREQ(clk->descr, "Selection of the clock divider from 640MHz: 40MHz, 20MHz \xEF\xBF\xBD to 313 KHz");
  const tpx4field_s* ref = field(tpx4(), "ADC_CONF_CLOCKREF");
  ASSERT_NE(ref, nullptr);
  EXPECT_STREQ(ref->descr,
               "set the operating frequency of the modulator. Tclkadc = 2*(CLOCKREF+1)*25ns. Range: 305Hz "
               "\xEF\xBF\xBD 20MHz");

  // The first and last field rows must match the first and last register rows' groups.
  EXPECT_STREQ(tpx4().fields.front()->name, "ROUTER_BOT_CHAN_ENABLE");
  EXPECT_STREQ(tpx4().fields.back()->name, "SP_TOP_SP_CONFIG");
}

TEST(Xpx4Tables, TellingMedipix4FieldRows) {
  checkFieldRows(
      mpx4(),
      {
          {0x4000, "READOUT_CONF_BOT_RESET_DATAPATH", 1, 9, 1, false,
           "Datapath reset control: 0: Datapath is reset; 1: Datapath readout is enabled"},
          {0x4D21, "CHIP_ID_BOT_CHIP_ID", 1, 0, 32, true, "Chip ID"},
          {0xCD21, "CHIP_ID_TOP_CHIP_ID", 1, 0, 32, true, "Chip ID"},
          {0x8000, "MATRIX_CONF_SELECT_SM8THR_FPM2THR", 1, 18, 1, false,
           "1:8 individual thresholds (SM); 0: P0 thresholds are copied to P1, P2 and P3 (FPM)"},
          {0x8242, "DAC_V8_7_RES_REPLICA", 1, 0, 8, false, "Vbias_RES_Replica"},
          {0xA000, "PIXEL_CNTAL_BOT_PIXEL_COLUMN_CONFIG", 160, 0, 3840, false,
           "Pixel CounterAL data. This counter is used to program the pixel configuration. Allows counter "
           "readout through SC."},
          {0xB300, "PIXEL_CNTBH_TOP_PIXEL_COLUMN_CONFIG", 160, 0, 3840, false,
           "Pixel CounterBH data. Allows counter readout through SC."},
      });
  EXPECT_STREQ(mpx4().fields.front()->name, "READOUT_CONF_BOT_RESET_DATAPATH");
  EXPECT_STREQ(mpx4().fields.back()->name, "PIXEL_CNTBH_TOP_PIXEL_COLUMN_CONFIG");
  // The Medipix4 SLVS ranges are written with a semicolon.
  for (const tpx4field_s* f : mpx4().fields) {
    if (startsWith(f->name, "SLVS_")) {
      EXPECT_NE(std::strstr(f->descr, "000 OFF ; 111 4mA"), nullptr) << f->name;
    }
  }
}

TEST(Xpx4Tables, ReadOnlyAndWideFieldsAreExactlyTheDocumentedOnes) {
  // Expected sets of read-only fields, fields over 64 bits and fields over 32 bits. For Timepix4,
  // the over-32 set is the wide set plus the eight 64-bit packet fields. For Medipix4 the over-32
  // set equals the wide set, so it has no field of 33 to 64 bits, and all its wide fields start at
  // bit 0.
  std::set<std::string> tpx4ReadOnly = {"ADC_FILTER_ADC_FILTER_VALUE"}, tpx4Wide, tpx4Over32;
  for (const char* half : {"BOT", "TOP"}) {
    for (const char* s : {"RESERVED", "DLL_OUT_FINE", "DLL_OUT_COARSE", "DLL_IS_LOCKED"})
      tpx4ReadOnly.insert(std::string("EOC_MON_") + half + "_" + s);
    for (int k = 0; k < 4; ++k) {
      std::string packet = std::string(std::string(half) == "BOT" ? "PACKETREADBOTTOM" : "PACKETREADTOP") +
                           "_PACKET" + std::to_string(k);
      tpx4ReadOnly.insert(packet);
      tpx4Over32.insert(packet);
    }
    tpx4Wide.insert(std::string("PIXEL_") + half + "_PIXEL_COLUMN_CONFIG");
    tpx4Wide.insert(std::string("PIXEL_GR_") + half + "_PIXEL_GROUP_CONFIG");
    tpx4Wide.insert(std::string("SP_") + half + "_SP_CONFIG");
  }
  tpx4Wide.insert("SP_BROADCAST_SP_CONFIG_DATA");
  tpx4Wide.insert("PIXEL_BROADCAST_PIXEL_CONFIG_DATA");
  for (const std::string& w : tpx4Wide) tpx4Over32.insert(w);

  std::set<std::string> mpx4ReadOnly = {"CHIP_ID_BOT_CHIP_ID", "CHIP_ID_TOP_CHIP_ID"}, mpx4Wide;
  for (const char* c : {"AL", "AH", "BL", "BH"})
    for (const char* half : {"BOT", "TOP"})
      mpx4Wide.insert(std::string("PIXEL_CNT") + c + "_" + half + "_PIXEL_COLUMN_CONFIG");

  auto collect = [](const Tables& t, std::set<std::string>& ro, std::set<std::string>& wide,
                    std::set<std::string>& over32) {
    for (const tpx4field_s* f : t.fields) {
      if (f->readonly) ro.insert(f->name);
      if (f->bits > 64) wide.insert(f->name);
      if (f->bits > 32) over32.insert(f->name);
    }
  };
  std::set<std::string> ro, wide, over32;
  collect(tpx4(), ro, wide, over32);
  EXPECT_EQ(ro, tpx4ReadOnly);
  EXPECT_EQ(wide, tpx4Wide);
  EXPECT_EQ(over32, tpx4Over32);
  ro.clear();
  wide.clear();
  over32.clear();
  collect(mpx4(), ro, wide, over32);
  EXPECT_EQ(ro, mpx4ReadOnly);
  EXPECT_EQ(wide, mpx4Wide);
  EXPECT_EQ(over32, mpx4Wide);
  for (const tpx4field_s* f : mpx4().fields) {
    if (f->bits > 64) {
      EXPECT_EQ(f->bitpos, 0) << f->name;
    }
  }
}

// ---------------------------------------------------------------- lookups the rest relies on

TEST(Xpx4Tables, FirstMatrixConfReservedIsTheTopmostOne) {
  Xpx4RegMap map(false);
  // selectField returns the first row of a repeated name, the one at bits 15..14; the table holds
  // three rows, at (14, 2), (9, 1) and (5, 2).
  const tpx4field_s* f = map.selectField("MATRIX_CONF_RESERVED");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->bitpos, 14);
  EXPECT_EQ(f->bits, 2);
  std::vector<std::pair<int, int>> all;
  for (const tpx4field_s* r : tpx4().fields)
    if (std::string(r->name) == "MATRIX_CONF_RESERVED") all.emplace_back(r->bitpos, r->bits);
  EXPECT_EQ(all, (std::vector<std::pair<int, int>>{{14, 2}, {9, 1}, {5, 2}}));
}

struct AddrCase {
  int addr;
  const char* reg;  // nullptr: in no register
};

TEST(Xpx4Tables, AddressLookupFindsTheRegisterHoldingTheAddress) {
  Xpx4RegMap map(false);
  // Lookup by address finds the register whose instances cover it. 0x4D00 to 0x4D0D are
  // REG_COL_MASK_BOT's 14 instances, and 0x4D0E lies in none. 0x60DF is the last of 224
  // REG_PIXEL_BOT instances. REG_PIXEL_GR_BOT at 0x6100 with 3584 = 0xE00 instances ends at
  // 0x6EFF. Gaps, 0 and -1 give nullptr.
  const AddrCase cases[] = {
      {0x4D05, "REG_COL_MASK_BOT"}, {0x4D00, "REG_COL_MASK_BOT"}, {0x4D0D, "REG_COL_MASK_BOT"},
      {0x4D0E, nullptr},            {0x8004, nullptr},            {0xA00F, nullptr},
      {0x4003, "REG_ROUTER_BOT"},   {0x4004, nullptr},            {0x6EFF, "REG_PIXEL_GR_BOT"},
      {0x60DF, "REG_PIXEL_BOT"},    {0x60E0, nullptr},            {0xF0DF, "REG_SP_TOP"},
      {0xF0E0, nullptr},            {0x0000, nullptr},            {-1, nullptr},
      {0xCC02, "REG_STATUS_MON_TOP"},
  };
  for (const AddrCase& c : cases) {
    const tpx4reg_s* r = map.selectRegister(c.addr);
    if (c.reg == nullptr) {
      EXPECT_EQ(r, nullptr) << std::hex << c.addr << " in " << (r ? r->name : "");
    } else {
      ASSERT_NE(r, nullptr) << std::hex << c.addr;
      EXPECT_STREQ(r->name, c.reg) << std::hex << c.addr;
    }
  }
}

TEST(Xpx4Tables, HeartbeatPeriodIsBitsNineToFiveOfTheTopStatusMonitor) {
  Xpx4RegMap map(false);
  const tpx4field_s* f = map.selectField("STATUS_MON_TOP_HEARTBEAT_PERIOD_SHIFT");
  ASSERT_NE(f, nullptr);
  // The field is resolved to its register through its address. (1 << 5) - 1 = 0x1F, so extracting
  // with the table's position must equal the fixed bits 9..5 of 0xA5A5.
  const tpx4reg_s* r = map.selectRegister(f->addr);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->name, "REG_STATUS_MON_TOP");
  EXPECT_EQ(r->addr, 0xCC02);
  EXPECT_EQ(r->bytes, 2);
  const unsigned value = 0xA5A5;
  unsigned mask = (1u << f->bits) - 1u;
  EXPECT_EQ((value >> f->bitpos) & mask, (value >> 5) & 0x1Fu);
}

TEST(Xpx4Tables, Medipix4HasNoStatusMonitor) {
  // No Medipix4 field starts with STATUS_MON_, and both name lookups return nullptr on the
  // Medipix4 tables.
  for (const tpx4field_s* f : mpx4().fields) EXPECT_FALSE(startsWith(f->name, "STATUS_MON_")) << f->name;
  Xpx4RegMap map(true);
  EXPECT_EQ(map.selectField("STATUS_MON_BOT_ENABLE_HEARTBEAT"), nullptr);
  EXPECT_EQ(map.selectRegister("REG_STATUS_MON_BOT"), nullptr);
}

}  // namespace
