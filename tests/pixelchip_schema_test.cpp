// Wire format and services of the pixel-chip schema.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "loopback.h"
#include "pixelchip.grpc.pb.h"
#include "pixelchip.pb.h"
#include "rpc_case.h"
#include "schema_cases.h"
#include "wire_hex.h"

namespace {

using namespace kavro4::rpc;
using kavro4test::LoopbackServer;
using kavro4test::MethodRecorder;
using schemacases::encoded;
using schemacases::expectEncodings;
using schemacases::expectRoundTrips;
using schemacases::parsedAs;
using schemacases::reparsed;
using wirehex::hex;
using wirehex::unhex;

TEST(PixelChipSchema, EncodesMessagesAsTheControllerExpects) {
  // Each entry pairs a label, a callable that yields serialized bytes, and the expected bytes as
  // spaced hex. Proto3 omits fields left at zero, false or empty, so an all-default message gives
  // "". A tag byte is the field number times 8 plus the wire type: 0x10 is field 2 as a varint,
  // and 0x2A is field 5 length-delimited.
  expectEncodings({
      {"ReadRegRequest of the chip id register", encoded<ReadRegRequest>([](ReadRegRequest& m) {
         // 0x9000 is 36864. Its low seven bits are 0, giving 80 with the continuation bit. The
         // next seven bits are 32, giving A0. The remaining 2 gives 02. Hence "80 A0 02" after tag
         // 10.
         m.set_addr(0x9000);
         m.set_count(1);
         m.set_stride(1);
       }),
       "10 80 A0 02 18 01 20 01"},
      {"WriteRegRequest with two data octets", encoded<WriteRegRequest>([](WriteRegRequest& m) {
         // 0x4C02 is 19458. The low seven bits 2 give 82, the next seven bits 24 give 98, and the
         // rest 1 gives 01.
         m.set_addr(0x4C02);
         m.set_count(1);
         m.set_stride(1);
         // The explicit length 2 keeps the leading zero octet, so field 5 is written as tag 2A,
         // length 02, then 00 15.
         m.set_data(std::string("\x00\x15", 2));
       }),
       "10 82 98 01 18 01 20 01 2A 02 00 15"},
      {"ReadRegRequest with a negative address", encoded<ReadRegRequest>([](ReadRegRequest& m) { m.set_addr(-1); }),
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"ReadRegRequest length is field 5", encoded<ReadRegRequest>([](ReadRegRequest& m) {
         // Only tags 08 and 28 appear, so idx is field 1 and length is field 5. addr, count and
         // stride stay at zero and are left out.
         m.set_idx(2);
         m.set_length(4);
       }),
       "08 02 28 04"},
      {"ReadRegReply data is field 5", encoded<ReadRegReply>([](ReadRegReply& m) {
         // The reply reuses the request's field numbers 1 to 4 and carries data as bytes in field
         // 5. The trailing 00 is kept because the length prefix counts it.
         m.set_idx(1);
         m.set_addr(3);
         m.set_count(4);
         m.set_stride(5);
         m.set_data(std::string("\x12\x00", 2));
       }),
       "08 01 10 03 18 04 20 05 2A 02 12 00"},
      {"WriteRegReply for chip 0", encoded<WriteRegReply>([](WriteRegReply&) {}), ""},
      {"WriteRegReply for chip 3", encoded<WriteRegReply>([](WriteRegReply& m) { m.set_idx(3); }), "08 03"},
      {"SimpleReadRequest with both fields 0", encoded<SimpleReadRequest>([](SimpleReadRequest&) {}), ""},
      {"SimpleWriteRequest", encoded<SimpleWriteRequest>([](SimpleWriteRequest& m) {
         m.set_idx(1);
         m.set_addr(2);
         m.set_val(3);
         // 0xFFFFFFFF needs 32 bits, so it takes five varint bytes: four FF carry 28 ones, and 0F
         // carries the last four.
         m.set_mask(0xFFFFFFFFu);
       }),
       "08 01 10 02 18 03 20 FF FF FF FF 0F"},
      {"SimpleReadReply", encoded<SimpleReadReply>([](SimpleReadReply& m) {
         m.set_idx(1);
         m.set_addr(2);
         m.set_val(3);
       }),
       "08 01 10 02 18 03"},
      {"DacValueList for chip 0 without items", encoded<DacValueList>([](DacValueList&) {}), ""},
      {"DacValueList with one item at its defaults", encoded<DacValueList>([](DacValueList& m) { m.add_items(); }),
       "12 00"},
      {"DacValueList with two DACs", encoded<DacValueList>([](DacValueList& m) {
         m.set_idx(1);
         // Each item is a nested record under tag 12 with its own length. 0xA000 encodes as 80 C0
         // 02, so the first item, 08 80 C0 02 10 07, is six bytes long.
         DacValue* a = m.add_items();
         a->set_dac(TPX4_DAC_VBIASADC);
         a->set_value(7);
         // add_items() returns the new element, so this dac lands on a second item. Its value
         // stays 0 and is omitted, leaving a four-byte record.
         m.add_items()->set_dac(TPX4_VDAC_GAIN_VDAC_VTPULSEFINE);
       }),
       "08 01 12 06 08 80 C0 02 10 07 12 04 08 96 C0 02"},
      {"Tpx4AdcConfig", encoded<Tpx4AdcConfig>([](Tpx4AdcConfig& m) {
         // As the bytes show, a negative idx is sign-extended to 64 bits on the wire, which takes
         // ten bytes ending in 01.
         m.set_idx(-1);
         m.set_nperiods(2);
         m.set_clock_ref(3);
       }),
       "08 FF FF FF FF FF FF FF FF FF 01 10 02 18 03"},
      {"Tpx4AdcRequest of a top periphery signal", encoded<Tpx4AdcRequest>([](Tpx4AdcRequest& m) {
         m.set_idx(1);
         // The number 0x10000000 is 2 to the 28th, so four continuation bytes of 80 precede the
         // final 01.
         m.set_dac_out(TPX4_OUT_VBIASDISCTRAFF_TOP);
         m.set_external(true);
       }),
       "08 01 10 80 80 80 80 01 18 01"},
      {"Tpx4AdcRequest of the bottom analog input",
       encoded<Tpx4AdcRequest>([](Tpx4AdcRequest& m) { m.set_dac_out(TPX4_OUT_BOT_ANALOG_IN); }), "10 80 80 80 80 06"},
      {"Tpx4PixelConfig skips number 2", encoded<Tpx4PixelConfig>([](Tpx4PixelConfig& m) {
         // Field 2 is unused, so config is tag 1A (field 3) and settpcolumns is tag 20 (field 4).
         m.set_idx(1);
         m.set_config(std::string("\x00\x00", 2));
         m.set_settpcolumns(true);
       }),
       "08 01 1A 02 00 00 20 01"},
      {"Tpx4BroadcastPixelConfig", encoded<Tpx4BroadcastPixelConfig>([](Tpx4BroadcastPixelConfig& m) {
         // TPX4_TOP is written as 2 inside the column record. The second column is added but left
         // at defaults, so it is still sent, as the empty element 12 00.
         Tpx4ColumnAddress* c = m.add_columns();
         c->set_half(TPX4_TOP);
         c->set_column(5);
         m.add_columns();
         m.set_config("\x01");
       }),
       "12 04 08 02 10 05 12 00 1A 01 01"},
      {"Tpx4PartialPixelConfig with one part", encoded<Tpx4PartialPixelConfig>([](Tpx4PartialPixelConfig& m) {
         m.set_idx(2);
         // Each part is a nested record under tag 12. Its nine bytes cover half 1, column 3,
         // sp_group 4 and a one-octet config.
         Tpx4PartialPixelConfig::Tpx4PixelPart* p = m.add_parts();
         p->set_half(TPX4_BOTTOM);
         p->set_column(3);
         p->set_sp_group(4);
         p->set_config(std::string("\x00", 1));
       }),
       "08 02 12 09 08 01 10 03 18 04 22 01 00"},
      {"Tpx4SPGroupConfig packs its words", encoded<Tpx4SPGroupConfig>([](Tpx4SPGroupConfig& m) {
         // These repeated scalars are packed: one tag 12, length 02, then the varints 05 06,
         // instead of one tag per value.
         m.add_config(5);
         m.add_config(6);
       }),
       "12 02 05 06"},
      {"Tpx4BroadcastSPGroupConfig with a single word",
       encoded<Tpx4BroadcastSPGroupConfig>([](Tpx4BroadcastSPGroupConfig& m) { m.add_config(5); }), "1A 01 05"},
      {"Tpx4PartialSPGroupConfig with a word in its part",
       encoded<Tpx4PartialSPGroupConfig>([](Tpx4PartialSPGroupConfig& m) {
         // TPX4_UNKNOWN is written as 03. config 300 needs two varint bytes, AC 02, because 300 is
         // 44 plus 2 times 128.
         Tpx4PartialSPGroupConfig::Tpx4SPGroupPart* p = m.add_parts();
         p->set_half(TPX4_UNKNOWN);
         p->set_column(1);
         p->set_sp_group(2);
         p->set_config(300);
       }),
       "12 09 08 03 10 01 18 02 20 AC 02"},
      {"Tpx4ShutterConfig", encoded<Tpx4ShutterConfig>([](Tpx4ShutterConfig& m) {
         m.set_idx(1);
         m.set_mode(TPX4_SHUTTER_MODE_MANUAL);
         m.set_input(TPX4_SHUTTER_INPUT_SLOW_CONTROL);
         m.set_prog_open_duration(4);
         m.set_prog_close_duration(5);
         // Floats use wire type 5 with four little-endian bytes. 1.0f is 0x3F800000, written 00 00
         // 80 3F, and -2.0f is 0xC0000000, written 00 00 00 C0.
         m.set_prog_open_us(1.0f);
         m.set_prog_close_us(-2.0f);
       }),
       "08 01 10 02 18 01 20 04 28 05 35 00 00 80 3F 3D 00 00 00 C0"},
      {"Tpx4TestPulseConfig in field number order", encoded<Tpx4TestPulseConfig>([](Tpx4TestPulseConfig& m) {
         // Fields come out ordered by number, not by setter order. columns is set last, but it is
         // field 9 (4A), so it comes before period_on_us (55, field 10) and period_off_us (5D,
         // field 11). The zero entries below show that a float is omitted only at +0.0; -0.0 has
         // its sign bit set and is written 00 00 00 80.
         m.set_idx(1);
         m.set_count(2);
         m.set_period_on(3);
         m.set_period_off(4);
         m.set_period_on_us(1.0f);
         m.set_period_off_us(2.0f);
         m.set_link_shutter(true);
         m.set_digital(true);
         m.set_shutter2tp_latency(7);
         m.set_phase(8);
         m.add_columns()->set_column(9);
       }),
       "08 01 10 02 18 03 20 04 28 01 30 01 38 07 40 08 4A 02 10 09 55 00 00 80 3F 5D 00 00 00 40"},
      {"Tpx4TestPulseConfig with only period_off_us",
       encoded<Tpx4TestPulseConfig>([](Tpx4TestPulseConfig& m) { m.set_period_off_us(1.0f); }), "5D 00 00 80 3F"},
      {"Tpx4TestPulseConfig with period_on_us minus zero",
       encoded<Tpx4TestPulseConfig>([](Tpx4TestPulseConfig& m) { m.set_period_on_us(-0.0f); }), "55 00 00 00 80"},
      {"Tpx4TestPulseConfig with period_on_us plus zero",
       encoded<Tpx4TestPulseConfig>([](Tpx4TestPulseConfig& m) { m.set_period_on_us(0.0f); }), ""},
      {"Tpx4TestPulseColumnEnable", encoded<Tpx4TestPulseColumnEnable>([](Tpx4TestPulseColumnEnable& m) {
         m.set_idx(1);
         // The column record holds only half BOTTOM, as 08 01; column 0 is omitted.
         m.add_columns()->set_half(TPX4_BOTTOM);
       }),
       "08 01 12 02 08 01"},
      {"Tpx4StatusMonConfig with the invalid signal", encoded<Tpx4StatusMonConfig>([](Tpx4StatusMonConfig& m) {
         m.set_idx(1);
         m.set_enable(true);
         m.set_heartbeat(true);
         // heartbeat_shift -1 takes ten bytes like the other negative values. INVALID is
         // enumerator 15 and is written 40 0F.
         m.set_heartbeat_shift(-1);
         m.set_global_time_reset(true);
         m.set_global_time(true);
         m.set_ctrl_data_test(true);
         m.set_signal_select(TPX4_SIGNAL_SELECT_INVALID);
       }),
       "08 01 10 01 18 01 20 FF FF FF FF FF FF FF FF FF 01 28 01 30 01 38 01 40 0F"},
      {"Tpx4ReadoutConfig with an empty present toa_config", encoded<Tpx4ReadoutConfig>([](Tpx4ReadoutConfig& m) {
         // Calling mutable_toa_config() alone makes the sub-message present, so it is written as
         // 3A 00 even though every field inside is zero.
         m.set_mode(TPX4_READOUT_FRAME16);
         m.mutable_toa_config();
       }),
       "10 03 3A 00"},
      {"Tpx4ReadoutConfig with every field", encoded<Tpx4ReadoutConfig>([](Tpx4ReadoutConfig& m) {
         m.set_idx(1);
         m.set_mode(TPX4_READOUT_PC24);
         m.set_pc24b_thr(3);
         m.set_gain(TPX4_LOW_LOG_GAIN);
         m.set_polarity(true);
         m.set_toa_enable(true);
         // The nested ToA config holds five fields of two bytes each, so its length is 0A.
         Tpx4ToAConfig* t = m.mutable_toa_config();
         t->set_preset(1);
         t->set_maximum(2);
         t->set_falling_edge(true);
         t->set_stop_on_overflow(true);
         t->set_gray_counter(true);
         m.set_analog_frontend_mode(TPX4_AFEM_LOG_GAIN_HOLE_COLLECTION);
       }),
       "08 01 10 01 18 03 20 03 28 01 30 01 3A 0A 08 01 10 02 18 01 20 01 28 01 40 05"},
      {"Tpx4ReadoutOptions", encoded<Tpx4ReadoutOptions>([](Tpx4ReadoutOptions& m) {
         m.set_idx(1);
         m.set_half(TPX4_TOP);
         m.set_forward_empty(true);
       }),
       "08 01 10 02 18 01"},
      {"Tpx4Packets with two packets of the top half", encoded<Tpx4Packets>([](Tpx4Packets& m) {
         // Packed uint64 values take three bytes in all: 1 is 01 and 300 is AC 02. half TOP
         // follows as tag 18 with value 02.
         m.add_packets(1);
         m.add_packets(300);
         m.set_half(TPX4_TOP);
       }),
       "12 03 01 AC 02 18 02"},
      {"Tpx4Packets without packets", encoded<Tpx4Packets>([](Tpx4Packets&) {}), ""},
      {"Tpx4Packets with the largest packet",
       encoded<Tpx4Packets>([](Tpx4Packets& m) { m.add_packets(std::numeric_limits<std::uint64_t>::max()); }),
       "12 0A FF FF FF FF FF FF FF FF FF 01"},
      {"Tpx4BurstReadoutOptions", encoded<Tpx4BurstReadoutOptions>([](Tpx4BurstReadoutOptions& m) {
         // count 100 fits in one varint byte, 64.
         m.set_idx(1);
         m.set_half(TPX4_BOTTOM);
         m.set_count(100);
       }),
       "08 01 10 01 18 64"},
      {"zero enumerators are not sent",
       [] {
         // The six serialized strings concatenate to "" only if every enumerator set here is
         // numbered 0, because a nonzero one would be written.
         Tpx4ReadoutConfig r;
         r.set_mode(TPX4_READOUT_TOA_TOT);
         r.set_gain(TPX4_NO_GAIN);
         r.set_analog_frontend_mode(TPX4_AFEM_USE_LEGACY);
         Tpx4ShutterConfig s;
         s.set_mode(TPX4_SHUTTER_MODE_PROG_SINGLE);
         s.set_input(TPX4_SHUTTER_INPUT_PAD);
         Tpx4StatusMonConfig st;
         st.set_signal_select(TPX4_SIGNAL_SELECT_NONE);
         Tpx4AdcRequest a;
         a.set_dac_out(TPX4_OUT_HIZ);
         DacValue d;
         d.set_dac(TPX4_DAC_UNKNOWN);
         Tpx4Packets p;
         p.set_half(TPX4_BOTH);
         return r.SerializeAsString() + s.SerializeAsString() + st.SerializeAsString() + a.SerializeAsString() +
                d.SerializeAsString() + p.SerializeAsString();
       },
       ""},
  });
}

TEST(PixelChipSchema, DacNumbersAreRegisterAddresses) {
  struct Case {
    Tpx4Dac dac;
    int number;
  };
  // The DAC enumerators take numbers 0xA000 to 0xA00E and 0xA010 to 0xA016, with UNKNOWN at 0.
  const Case cases[] = {
      {TPX4_DAC_UNKNOWN, 0},
      {TPX4_DAC_VBIASADC, 0xA000},
      {TPX4_DAC_VBIASDISCTAILNMOS, 0xA004},
      {TPX4_DAC_VFBK, 0xA00B},
      {TPX4_DAC_VTPULSEFINE, 0xA00E},
      {TPX4_VDAC_GAIN_VDAC_VCASCDISC, 0xA010},
      {TPX4_VDAC_GAIN_VDAC_VTHRESHOLD, 0xA014},
      {TPX4_VDAC_GAIN_VDAC_VTPULSEFINE, 0xA016},
  };
  for (const Case& c : cases) EXPECT_EQ(static_cast<int>(c.dac), c.number) << Tpx4Dac_Name(c.dac);
  // 23 counts UNKNOWN, the fifteen values 0xA000 to 0xA00E and the seven values 0xA010 to 0xA016.
  // 0xA00F is the only gap.
  EXPECT_EQ(Tpx4Dac_descriptor()->value_count(), 23);
  // Descriptor index 0 is skipped. Every other declared value must fall in one of the two ranges,
  // so a value added outside them fails here.
  for (int i = 1; i < Tpx4Dac_descriptor()->value_count(); ++i) {
    const int n = Tpx4Dac_descriptor()->value(i)->number();
    EXPECT_TRUE((n >= 0xA000 && n <= 0xA00E) || (n >= 0xA010 && n <= 0xA016)) << n;
  }
}

TEST(PixelChipSchema, DacOutNumbersFollowTheSelectionRegisterLayout) {
  struct Case {
    Tpx4DacOut out;
    std::uint32_t number;
  };
  const Case cases[] = {
      {TPX4_OUT_HIZ, 0},
      {TPX4_OUT_VBIASDISCTRAFF_TOP, 0x10000000},
      {TPX4_OUT_VBIASDISCPMOS_TOP, 0x10000800},
      {TPX4_OUT_PS_MONITOR_ANALOG_AEOC_32_TOP, 0x10004800},
      {TPX4_OUT_HIZ_CENTRE, 0x20000000},
      {TPX4_OUT_TEMP_SENSE, 0x20800000},
      {TPX4_OUT_VBFK_BOT, 0x23C00000},
      {TPX4_OUT_VBFK_TOP, 0x25800000},
      {TPX4_OUT_PS_MONTIOR_ANALOG_13_0, 0x27000000},
      {TPX4_OUT_PS_MONTIOR_DIGITAL_23_3, 0x2AC00000},
      {TPX4_OUT_VBIASDISCTRAFF_BOT, 0x30000000},
      {TPX4_OUT_PS_MONITOR_ANALOG_AEOC_32_BOT, 0x30000009},
      {TPX4_OUT_TOP_ANALOG_IN, 0x40000000},
      {TPX4_OUT_CENTRE_ANALOG_IN, 0x50000000},
      {TPX4_OUT_BOT_ANALOG_IN, 0x60000000},
  };
  for (const Case& c : cases) EXPECT_EQ(static_cast<std::uint32_t>(c.out), c.number) << Tpx4DacOut_Name(c.out);

  // Every declared number: the group in bits 28-30 and the index in the
  // field of that group, counted up from 0 without a gap.
  const google::protobuf::EnumDescriptor* d = Tpx4DacOut_descriptor();
  ASSERT_EQ(d->value_count(), 68);
  // The group sizes sum to 68, matching the count asserted above. Groups 0 and 4 to 6 hold one
  // value each, whose index stays 0 and whose low 28 bits must be zero.
  const int groupSize[7] = {1, 10, 44, 10, 1, 1, 1};
  // seen counts the values met so far in each group. Because each index must equal that count, a
  // group's indices must be declared in increasing order from 0 with no gap.
  int seen[7] = {0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < d->value_count(); ++i) {
    const auto n = static_cast<std::uint32_t>(d->value(i)->number());
    const std::uint32_t group = n >> 28;
    // The ASSERT ends the test here, so seen is never indexed by a group above 6.
    ASSERT_LT(group, 7u) << d->value(i)->name();
    std::uint32_t index = 0;
    std::uint32_t rest = n & 0x0FFFFFFFu;
    // Group 1 keeps its index in bits 11 to 21. For example, 0x10004800 gives 0x4800 >> 11 = 9,
    // the tenth and last value of the group.
    if (group == 1) {
      index = (n >> 11) & 0x7FF;
      rest &= ~(0x7FFu << 11);
    } else if (group == 2) {
      // Group 2 keeps its index in bits 22 to 27. 0x2AC00000 >> 22 is 0xAB, and masking with 0x3F
      // leaves 43, the last of 44.
      index = (n >> 22) & 0x3F;
      rest &= ~(0x3Fu << 22);
    } else if (group == 3) {
      // Group 3 keeps its index in the low 11 bits, so 0x30000009 is index 9.
      index = n & 0x7FF;
      rest &= ~0x7FFu;
    }
    // Any bit outside the group's index field fails here. For example, 0x20400800 has index 1 but
    // leaves 0x800 over.
    EXPECT_EQ(rest, 0u) << d->value(i)->name();
    EXPECT_EQ(index, static_cast<std::uint32_t>(seen[group])) << d->value(i)->name();
    ++seen[group];
  }
  for (int g = 0; g < 7; ++g) EXPECT_EQ(seen[g], groupSize[g]) << "group " << g;
}

TEST(PixelChipSchema, ValidityTestsAcceptExactlyTheDeclaredNumbers) {
  struct Case {
    const char* what;
    bool (*isValid)(int);
    int number;
    bool valid;
  };
  // Each row names an IsValid function, a number and whether it should be accepted. The DacOut
  // rows probe one past each group's last index, bits placed in another group's index field, and
  // group 7.
  const Case cases[] = {
      {"Tpx4Half", Tpx4Half_IsValid, 0, true},
      {"Tpx4Half", Tpx4Half_IsValid, 3, true},
      {"Tpx4Half", Tpx4Half_IsValid, 4, false},
      {"Tpx4Half", Tpx4Half_IsValid, -1, false},
      {"Tpx4Dac", Tpx4Dac_IsValid, 0, true},
      {"Tpx4Dac", Tpx4Dac_IsValid, 1, false},
      {"Tpx4Dac", Tpx4Dac_IsValid, 0x9FFF, false},
      {"Tpx4Dac", Tpx4Dac_IsValid, 0xA000, true},
      {"Tpx4Dac", Tpx4Dac_IsValid, 0xA00E, true},
      {"Tpx4Dac", Tpx4Dac_IsValid, 0xA00F, false},
      {"Tpx4Dac", Tpx4Dac_IsValid, 0xA010, true},
      {"Tpx4Dac", Tpx4Dac_IsValid, 0xA016, true},
      {"Tpx4Dac", Tpx4Dac_IsValid, 0xA017, false},
      {"Tpx4DacOut", Tpx4DacOut_IsValid, 0, true},
      {"Tpx4DacOut", Tpx4DacOut_IsValid, 0x10004800, true},
      {"Tpx4DacOut top index 10", Tpx4DacOut_IsValid, 0x10005000, false},
      {"Tpx4DacOut", Tpx4DacOut_IsValid, 0x2AC00000, true},
      {"Tpx4DacOut centre index 44", Tpx4DacOut_IsValid, 0x2B000000, false},
      {"Tpx4DacOut", Tpx4DacOut_IsValid, 0x30000009, true},
      {"Tpx4DacOut bottom index 10", Tpx4DacOut_IsValid, 0x3000000A, false},
      {"Tpx4DacOut top with a bottom bit", Tpx4DacOut_IsValid, 0x10000801, false},
      {"Tpx4DacOut bottom with a top bit", Tpx4DacOut_IsValid, 0x30000800, false},
      {"Tpx4DacOut centre with a top bit", Tpx4DacOut_IsValid, 0x20400800, false},
      {"Tpx4DacOut group 4 with an index", Tpx4DacOut_IsValid, 0x40000001, false},
      {"Tpx4DacOut", Tpx4DacOut_IsValid, 0x60000000, true},
      {"Tpx4DacOut group 7", Tpx4DacOut_IsValid, 0x70000000, false},
      {"Tpx4ShutterMode", Tpx4ShutterMode_IsValid, 2, true},
      {"Tpx4ShutterMode", Tpx4ShutterMode_IsValid, 3, false},
      {"Tpx4ShutterInput", Tpx4ShutterInput_IsValid, 1, true},
      {"Tpx4ShutterInput", Tpx4ShutterInput_IsValid, 2, false},
      {"Tpx4Gain", Tpx4Gain_IsValid, 3, true},
      {"Tpx4Gain", Tpx4Gain_IsValid, 4, false},
      {"Tpx4AnalogFrontEndMode", Tpx4AnalogFrontEndMode_IsValid, 5, true},
      {"Tpx4AnalogFrontEndMode", Tpx4AnalogFrontEndMode_IsValid, 6, false},
      {"Tpx4ReadoutOp", Tpx4ReadoutOp_IsValid, 3, true},
      {"Tpx4ReadoutOp", Tpx4ReadoutOp_IsValid, 4, false},
      {"Tpx4ReadoutOp", Tpx4ReadoutOp_IsValid, 99, false},
      {"Tpx4SignalSelect", Tpx4SignalSelect_IsValid, 0, true},
      {"Tpx4SignalSelect", Tpx4SignalSelect_IsValid, 1, true},
      {"Tpx4SignalSelect", Tpx4SignalSelect_IsValid, 15, true},
      {"Tpx4SignalSelect", Tpx4SignalSelect_IsValid, 16, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.isValid(c.number), c.valid) << c.what << " " << c.number;
  // Signal-select numbers are sparse: 0, 1 and 15 are declared, and every number between them is
  // rejected.
  for (int n = 2; n <= 14; ++n) EXPECT_FALSE(Tpx4SignalSelect_IsValid(n)) << n;
  // ARRAYSIZE is the largest declared number plus one. That gives 16 here and 0xA017 for Tpx4Dac,
  // even though neither enum declares that many values.
  EXPECT_EQ(Tpx4SignalSelect_ARRAYSIZE, 16);
  EXPECT_EQ(Tpx4Dac_ARRAYSIZE, 0xA017);
}

TEST(PixelChipSchema, KeepsUnknownFieldsAndUndeclaredEnumNumbers) {
  // Rows give a label, the input bytes, the bytes expected after parsing and reserializing, the
  // message type, and an optional check on the parsed message. The unknown field 2 survives but is
  // written after the known fields, so 10 05 moves to the end. Enum fields keep undeclared numbers
  // such as mode 7. A data field arriving as a varint does not fill data but is still written
  // back.
  expectRoundTrips({
      {"Tpx4PixelConfig with a field 2", "08 01 10 05 20 01", "08 01 20 01 10 05", reparsed<Tpx4PixelConfig>(),
       nullptr},
      {"Tpx4ReadoutConfig with mode 7", "10 07", "10 07", reparsed<Tpx4ReadoutConfig>(),
       parsedAs<Tpx4ReadoutConfig>([](const Tpx4ReadoutConfig& m) { EXPECT_EQ(static_cast<int>(m.mode()), 7); })},
      {"Tpx4StatusMonConfig with signal 2", "40 02", "40 02", reparsed<Tpx4StatusMonConfig>(),
       parsedAs<Tpx4StatusMonConfig>(
           [](const Tpx4StatusMonConfig& m) { EXPECT_EQ(static_cast<int>(m.signal_select()), 2); })},
      {"DacValue with 0xA00F", "08 8F C0 02", "08 8F C0 02", reparsed<DacValue>(), nullptr},
      {"ReadRegReply with a data field sent as a varint", "08 01 28 05", "08 01 28 05", reparsed<ReadRegReply>(),
       parsedAs<ReadRegReply>([](const ReadRegReply& m) { EXPECT_TRUE(m.data().empty()); })},
      {"Tpx4SPGroupConfig sent unpacked", "10 05 10 06", "12 02 05 06", reparsed<Tpx4SPGroupConfig>(),
       parsedAs<Tpx4SPGroupConfig>([](const Tpx4SPGroupConfig& m) {
         // The unpacked records 10 05 and 10 06 parse into the same list a packed record would
         // give, and reserializing packs them.
         EXPECT_EQ(std::vector<std::uint32_t>(m.config().begin(), m.config().end()),
                   (std::vector<std::uint32_t>{5, 6}));
       })},
      {"Tpx4BroadcastSPGroupConfig in two packed records", "1A 01 01 1A 02 02 03", "1A 03 01 02 03",
       reparsed<Tpx4BroadcastSPGroupConfig>(), nullptr},
      {"Tpx4Packets packed and unpacked mixed", "12 01 01 10 02 12 01 03", "12 03 01 02 03", reparsed<Tpx4Packets>(),
       parsedAs<Tpx4Packets>([](const Tpx4Packets& m) {
         // Packed and unpacked records of one field merge in arrival order into 1, 2, 3.
         EXPECT_EQ(std::vector<std::uint64_t>(m.packets().begin(), m.packets().end()),
                   (std::vector<std::uint64_t>{1, 2, 3}));
       })},
      {"empty bytes received for Tpx4Packets", "", "", reparsed<Tpx4Packets>(),
       parsedAs<Tpx4Packets>([](const Tpx4Packets& m) { EXPECT_EQ(m.packets_size(), 0); })},
      {"bytes field holding two zero octets", "2A 02 00 00", "2A 02 00 00", reparsed<WriteRegRequest>(),
       parsedAs<WriteRegRequest>([](const WriteRegRequest& m) { EXPECT_EQ(m.data(), std::string("\x00\x00", 2)); })},
  });
}

TEST(PixelChipSchema, ToaConfigHasExplicitPresence) {
  // A message field tracks presence. Reading an unset toa_config yields a default with zero
  // fields, has_toa_config stays false, and nothing is serialized.
  Tpx4ReadoutConfig m;
  EXPECT_FALSE(m.has_toa_config());
  EXPECT_EQ(m.toa_config().preset(), 0u);
  EXPECT_FALSE(m.toa_config().gray_counter());
  EXPECT_EQ(hex(m.SerializeAsString()), "");

  m.mutable_toa_config()->set_preset(9);
  // The copy holds its own sub-message, so setting preset to 1 on the original afterwards leaves
  // the copy at 9.
  Tpx4ReadoutConfig copy(m);
  m.mutable_toa_config()->set_preset(1);
  EXPECT_TRUE(copy.has_toa_config());
  EXPECT_EQ(copy.toa_config().preset(), 9u);

  // Clear drops the sub-message's presence as well as its values.
  m.Clear();
  EXPECT_FALSE(m.has_toa_config());
  EXPECT_EQ(hex(m.SerializeAsString()), "");
}

// Calls one method of a stub against the recorder; the recorder answers
// every call with ABORTED.
struct PathCase {
  // Full method path expected as the most recent recorded call.
  const char* path;
  // Makes one call through the given channel and returns the status it ends with.
  std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&)> call;
  // Expected request bytes as spaced hex, or "" when every request field is at its default.
  const char* request;
};

// Reads continue until Read returns false, and only then is Finish called, as ClientReader
// expects. The packets are discarded; only the final status is returned.
grpc::Status finishStream(std::unique_ptr<grpc::ClientReader<Tpx4Packets>> reader) {
  Tpx4Packets p;
  while (reader->Read(&p)) {
  }
  return reader->Finish();
}

TEST(PixelChipSchema, StubsCallTheirMethodPaths) {
  MethodRecorder recorder;
  LoopbackServer server(nullptr, &recorder);
  ASSERT_TRUE(server.started());

  // Each request sets only a few fields, so its expected bytes stay short. The ReadReg request
  // repeats the first entry of the encoding test.
  const std::vector<PathCase> cases = {
      {"/kavro4.rpc.Timepix4/Reset",
       [](const std::shared_ptr<grpc::Channel>& ch) {
         grpc::ClientContext ctx;
         Empty reply;
         return Timepix4::NewStub(ch)->Reset(&ctx, Empty(), &reply);
       },
       ""},
      {"/kavro4.rpc.Timepix4/ReadReg",
       [](const std::shared_ptr<grpc::Channel>& ch) {
         grpc::ClientContext ctx;
         ReadRegRequest req;
         req.set_addr(0x9000);
         req.set_count(1);
         req.set_stride(1);
         ReadRegReply reply;
         return Timepix4::NewStub(ch)->ReadReg(&ctx, req, &reply);
       },
       "10 80 A0 02 18 01 20 01"},
      {"/kavro4.rpc.Timepix4/WriteReg",
       [](const std::shared_ptr<grpc::Channel>& ch) {
         grpc::ClientContext ctx;
         WriteRegRequest req;
         req.set_idx(1);
         // A one-char literal gives the single data octet 15, written after idx as 08 01.
         req.set_data("\x15");
         WriteRegReply reply;
         return Timepix4::NewStub(ch)->WriteReg(&ctx, req, &reply);
       },
       "08 01 2A 01 15"},
      {"/kavro4.rpc.Timepix4/PixelMatrixReset",
       [](const std::shared_ptr<grpc::Channel>& ch) {
         grpc::ClientContext ctx;
         Empty reply;
         return Timepix4::NewStub(ch)->PixelMatrixReset(&ctx, ChipIndex(), &reply);
       },
       ""},
      {"/kavro4.rpc.Timepix4/PacketReadout",
       [](const std::shared_ptr<grpc::Channel>& ch) {
         grpc::ClientContext ctx;
         ChipIndex req;
         req.set_idx(2);
         // The streaming call returns a reader, which finishStream drains before returning its
         // status.
         return finishStream(Timepix4::NewStub(ch)->PacketReadout(&ctx, req));
       },
       "08 02"},
      {"/kavro4.rpc.Timepix4/PacketReadout2",
       [](const std::shared_ptr<grpc::Channel>& ch) {
         grpc::ClientContext ctx;
         Tpx4ReadoutOptions req;
         req.set_half(TPX4_TOP);
         return finishStream(Timepix4::NewStub(ch)->PacketReadout2(&ctx, req));
       },
       "10 02"},
      {"/kavro4.rpc.Timepix4/PacketReadoutBurst",
       [](const std::shared_ptr<grpc::Channel>& ch) {
         grpc::ClientContext ctx;
         Tpx4BurstReadoutOptions req;
         req.set_count(3);
         return finishStream(Timepix4::NewStub(ch)->PacketReadoutBurst(&ctx, req));
       },
       "18 03"},
      {"/kavro4.rpc.Timepix4/ShutterOpen",
       [](const std::shared_ptr<grpc::Channel>& ch) {
         grpc::ClientContext ctx;
         Empty reply;
         return Timepix4::NewStub(ch)->ShutterOpen(&ctx, ChipIndex(), &reply);
       },
       ""},
      {"/kavro4.rpc.Timepix4/ReadoutGetConfig",
       [](const std::shared_ptr<grpc::Channel>& ch) {
         grpc::ClientContext ctx;
         Tpx4ReadoutConfig reply;
         return Timepix4::NewStub(ch)->ReadoutGetConfig(&ctx, ChipIndex(), &reply);
       },
       ""},
      {"/kavro4.rpc.Timepix4/StatusMonGetConfig",
       [](const std::shared_ptr<grpc::Channel>& ch) {
         grpc::ClientContext ctx;
         Tpx4StatusMonConfig reply;
         return Timepix4::NewStub(ch)->StatusMonGetConfig(&ctx, ChipIndex(), &reply);
       },
       ""},
      {"/kavro4.rpc.Medipix4/ReadReg",
       [](const std::shared_ptr<grpc::Channel>& ch) {
         grpc::ClientContext ctx;
         ReadRegReply reply;
         return Medipix4::NewStub(ch)->ReadReg(&ctx, ReadRegRequest(), &reply);
       },
       ""},
      {"/kavro4.rpc.Medipix4/SimpleWrite",
       [](const std::shared_ptr<grpc::Channel>& ch) {
         grpc::ClientContext ctx;
         SimpleWriteRequest req;
         req.set_mask(1);
         Empty reply;
         return Medipix4::NewStub(ch)->SimpleWrite(&ctx, req, &reply);
       },
       "20 01"},
  };
  std::shared_ptr<grpc::Channel> channel = server.channel();
  for (const PathCase& c : cases) {
    const grpc::Status status = c.call(channel);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED) << c.path;
    // Only the last recorded call is checked after each case, so each case must finish recording
    // its call before it returns.
    const std::vector<MethodRecorder::Call> calls = recorder.calls();
    ASSERT_FALSE(calls.empty()) << c.path;
    EXPECT_EQ(calls.back().method, c.path);
    EXPECT_EQ(hex(calls.back().request), c.request) << c.path;
  }
  // The total must equal the number of cases. Because every path differs, this together with the
  // per-case check means no case recorded an extra call.
  EXPECT_EQ(recorder.calls().size(), cases.size());
}

TEST(PixelChipSchema, ServicesDeclareTheirCallsInOrder) {
  // Any generated message's descriptor leads to the file. Its services are indexed in declaration
  // order, as the full-name checks below confirm.
  const google::protobuf::FileDescriptor* file = Tpx4Packets::descriptor()->file();
  ASSERT_EQ(file->service_count(), 2);
  // Each row lists the method name, request type, reply type and a flag. The flag is set only for
  // the three packet readouts, the methods the other tests call through a ClientReader.
  rpccase::expectMethods(file->service(0),
                         {
                             {"Reset", "Empty", "Empty", false},
                             {"ReadReg", "ReadRegRequest", "ReadRegReply", false},
                             {"WriteReg", "WriteRegRequest", "WriteRegReply", false},
                             {"SimpleRead", "SimpleReadRequest", "SimpleReadReply", false},
                             {"SimpleWrite", "SimpleWriteRequest", "Empty", false},
                             {"RunScript", "ChipStringValue", "Empty", false},
                             {"SetDacs", "DacValueList", "Empty", false},
                             {"GetDacs", "ChipIndex", "DacValueList", false},
                             {"ConfigAdc", "Tpx4AdcConfig", "Empty", false},
                             {"AdcRead", "Tpx4AdcRequest", "FloatValue", false},
                             {"PixelMatrixReset", "ChipIndex", "Empty", false},
                             {"ConfigPixels", "Tpx4PixelConfig", "Empty", false},
                             {"ConfigGetPixels", "ChipIndex", "Tpx4PixelConfig", false},
                             {"ConfigPixelsPartial", "Tpx4PartialPixelConfig", "Empty", false},
                             {"ConfigPixelsBroadcast", "Tpx4BroadcastPixelConfig", "Empty", false},
                             {"ConfigSPGroups", "Tpx4SPGroupConfig", "Empty", false},
                             {"ConfigGetSPGroups", "ChipIndex", "Tpx4SPGroupConfig", false},
                             {"ConfigSPGroupsBroadcast", "Tpx4BroadcastSPGroupConfig", "Empty", false},
                             {"ConfigSPGroupsPartial", "Tpx4PartialSPGroupConfig", "Empty", false},
                             {"PacketReadout", "ChipIndex", "Tpx4Packets", true},
                             {"PacketReadout2", "Tpx4ReadoutOptions", "Tpx4Packets", true},
                             {"PacketReadoutBurst", "Tpx4BurstReadoutOptions", "Tpx4Packets", true},
                             {"ShutterSetConfig", "Tpx4ShutterConfig", "Tpx4ShutterConfig", false},
                             {"ShutterGetConfig", "ChipIndex", "Tpx4ShutterConfig", false},
                             {"ShutterOpen", "ChipIndex", "Empty", false},
                             {"ShutterClose", "ChipIndex", "Empty", false},
                             {"ShutterStop", "ChipIndex", "Empty", false},
                             {"T0Sync", "ChipIndex", "Empty", false},
                             {"TestPulseSetConfig", "Tpx4TestPulseConfig", "Tpx4TestPulseConfig", false},
                             {"TestPulseGetConfig", "ChipIndex", "Tpx4TestPulseConfig", false},
                             {"TestPulseEnable", "ChipIndex", "Empty", false},
                             {"TestPulseDisable", "ChipIndex", "Empty", false},
                             {"TestPulseIsEnabled", "ChipIndex", "ChipBoolValue", false},
                             {"TestPulseEnableColumns", "Tpx4TestPulseColumnEnable", "Empty", false},
                             {"TestPulseStart", "ChipIndex", "Empty", false},
                             {"TestPulseStop", "ChipIndex", "Empty", false},
                             {"ReadoutSetConfig", "Tpx4ReadoutConfig", "Empty", false},
                             {"ReadoutGetConfig", "ChipIndex", "Tpx4ReadoutConfig", false},
                             {"StatusMonSetConfig", "Tpx4StatusMonConfig", "Empty", false},
                             {"StatusMonGetConfig", "ChipIndex", "Tpx4StatusMonConfig", false},
                         });
  // Medipix4 declares only the four register methods, with the same types that Timepix4 uses for
  // them right after Reset.
  rpccase::expectMethods(file->service(1), {
                                               {"ReadReg", "ReadRegRequest", "ReadRegReply", false},
                                               {"WriteReg", "WriteRegRequest", "WriteRegReply", false},
                                               {"SimpleRead", "SimpleReadRequest", "SimpleReadReply", false},
                                               {"SimpleWrite", "SimpleWriteRequest", "Empty", false},
                                           });
  EXPECT_EQ(file->service(0)->full_name(), "kavro4.rpc.Timepix4");
  EXPECT_EQ(file->service(1)->full_name(), "kavro4.rpc.Medipix4");
}

TEST(PixelChipSchema, DefaultServicesAnswerUnimplemented) {
  using rpccase::streaming;
  using rpccase::unary;
  // These are the generated base services with no overrides, so each of their methods answers
  // UNIMPLEMENTED.
  Timepix4::Service timepix4;
  Medipix4::Service medipix4;
  MethodRecorder recorder;
  LoopbackServer server({&timepix4, &medipix4}, &recorder);
  ASSERT_TRUE(server.started());
  rpccase::expectUnimplemented(
      server.channel(),
      {
          unary("/kavro4.rpc.Timepix4/Reset", &Timepix4::Stub::Reset),
          unary("/kavro4.rpc.Timepix4/ReadReg", &Timepix4::Stub::ReadReg),
          unary("/kavro4.rpc.Timepix4/WriteReg", &Timepix4::Stub::WriteReg),
          unary("/kavro4.rpc.Timepix4/PixelMatrixReset", &Timepix4::Stub::PixelMatrixReset),
          streaming("/kavro4.rpc.Timepix4/PacketReadout", &Timepix4::Stub::PacketReadout),
          streaming("/kavro4.rpc.Timepix4/PacketReadout2", &Timepix4::Stub::PacketReadout2),
          streaming("/kavro4.rpc.Timepix4/PacketReadoutBurst", &Timepix4::Stub::PacketReadoutBurst),
          unary("/kavro4.rpc.Timepix4/ReadoutGetConfig", &Timepix4::Stub::ReadoutGetConfig),
          unary("/kavro4.rpc.Timepix4/StatusMonGetConfig", &Timepix4::Stub::StatusMonGetConfig),
          unary("/kavro4.rpc.Medipix4/ReadReg", &Medipix4::Stub::ReadReg),
          unary("/kavro4.rpc.Medipix4/SimpleWrite", &Medipix4::Stub::SimpleWrite),
      },
      recorder);

  // The first read of a stream left at its default yields no message.
  grpc::ClientContext ctx;
  auto reader = Timepix4::NewStub(server.channel())->PacketReadout(&ctx, ChipIndex());
  Tpx4Packets p;
  EXPECT_FALSE(reader->Read(&p));
  // Finish carries the UNIMPLEMENTED status that the first Read could not report.
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// Answers PacketReadout with the messages given to it, then OK.
class PacketServer : public Timepix4::Service {
 public:
  // The messages are moved in and replayed unchanged on every PacketReadout call.
  explicit PacketServer(std::vector<std::vector<std::uint64_t>> messages) : _messages(std::move(messages)) {}

  // Each inner vector becomes one Tpx4Packets message tagged with the request's idx. An empty
  // vector still yields a message. Writing stops early once Write returns false, and the call
  // still ends OK.
  grpc::Status PacketReadout(grpc::ServerContext*, const ChipIndex* request,
                             grpc::ServerWriter<Tpx4Packets>* writer) override {
    for (const std::vector<std::uint64_t>& packets : _messages) {
      Tpx4Packets m;
      // Copying idx lets the client check that every message carries the chip it asked for.
      m.set_idx(static_cast<std::int32_t>(request->idx()));
      for (std::uint64_t p : packets) m.add_packets(p);
      if (!writer->Write(m)) break;
    }
    return grpc::Status::OK;
  }

 private:
  std::vector<std::vector<std::uint64_t>> _messages;
};

TEST(PixelChipSchema, PacketStreamDeliversEveryMessageInOrder) {
  // The cases cover no messages at all, one message with no packets, and three messages where an
  // empty one sits in the middle and the largest uint64 must arrive intact.
  const std::vector<std::vector<std::vector<std::uint64_t>>> cases = {
      {},
      {{}},
      {{1, 2}, {}, {std::numeric_limits<std::uint64_t>::max()}},
  };
  for (const auto& messages : cases) {
    // Each case gets its own service and server, so no stream state carries over between cases.
    PacketServer service(messages);
    LoopbackServer server(&service);
    ASSERT_TRUE(server.started());
    grpc::ClientContext ctx;
    ChipIndex req;
    req.set_idx(1);
    auto reader = Timepix4::NewStub(server.channel())->PacketReadout(&ctx, req);
    std::vector<std::vector<std::uint64_t>> got;
    Tpx4Packets m;
    // Messages are collected until Read returns false. Comparing got with messages then checks
    // count, order and contents at once, empty packet lists included.
    while (reader->Read(&m)) {
      EXPECT_EQ(m.idx(), 1);
      got.emplace_back(m.packets().begin(), m.packets().end());
    }
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(got, messages);
  }
}

}  // namespace
