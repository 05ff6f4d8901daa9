// What the common value types must get right on the wire.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common.pb.h"
#include "schema_cases.h"
#include "wire_hex.h"

namespace {

using namespace kavro4::rpc;
using namespace schemacases;
using wirehex::hex;
using wirehex::unhex;

// build_date is set before commit_info, yet the bytes show commit_info under tag 0x32 (field 6)
// before build_date under 0x3A (field 7). The output follows field numbers, not the order of the
// setters.
TEST(CommonSchema, VersionIsWrittenInFieldNumberOrder) {
  Version v;
  v.set_product("p");
  v.set_majr(1);
  v.set_minr(2);
  v.set_patch(3);
  v.set_build_date("d");
  v.set_commit_info("c");
  EXPECT_EQ(hex(v.SerializeAsString()), "0A 01 70 10 01 18 02 20 03 32 01 63 3A 01 64");
}

// Singular scalar and string fields equal to their default (0, false, "") are not written at all.
// An int32 -1 is sign-extended to a ten-byte varint, while sint32 uses zigzag, which maps -1 to 1
// and 1 to 2.
TEST(CommonSchema, ValuesEncodeByteByByte) {
  const std::vector<EncodeCase> cases = {
      {"Empty", encoded<Empty>([](Empty&) {}), ""},
      {"string", encoded<StringValue>([](StringValue& m) { m.set_value("ab"); }), "0A 02 61 62"},
      {"empty string is not written", encoded<StringValue>([](StringValue& m) { m.set_value(""); }), ""},
      {"bool true", encoded<BoolValue>([](BoolValue& m) { m.set_value(true); }), "08 01"},
      {"bool false", encoded<BoolValue>([](BoolValue& m) { m.set_value(false); }), ""},
      {"int32 -1 takes ten bytes", encoded<Int32Value>([](Int32Value& m) { m.set_value(-1); }),
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"sint32 -1 is zigzag 1", encoded<SInt32Value>([](SInt32Value& m) { m.set_value(-1); }), "08 01"},
      {"sint32 1 is zigzag 2", encoded<SInt32Value>([](SInt32Value& m) { m.set_value(1); }), "08 02"},
      {"uint32 at its top", encoded<UInt32Value>([](UInt32Value& m) { m.set_value(UINT32_MAX); }),
       "08 FF FF FF FF 0F"},
      {"int64 serial", encoded<Int64Value>([](Int64Value& m) { m.set_value(300); }), "08 AC 02"},
      {"int64 -1", encoded<Int64Value>([](Int64Value& m) { m.set_value(-1); }), "08 FF FF FF FF FF FF FF FF FF 01"},
      {"sint64 at its bottom", encoded<SInt64Value>([](SInt64Value& m) { m.set_value(INT64_MIN); }),
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"uint64 128", encoded<UInt64Value>([](UInt64Value& m) { m.set_value(128); }), "08 80 01"},
      {"float minus zero is written", encoded<FloatValue>([](FloatValue& m) { m.set_value(-0.0f); }),
       "0D 00 00 00 80"},
      {"float plus zero is not", encoded<FloatValue>([](FloatValue& m) { m.set_value(0.0f); }), ""},
      {"float 1", encoded<FloatValue>([](FloatValue& m) { m.set_value(1.0f); }), "0D 00 00 80 3F"},
      {"bytes are written as they are", encoded<BytesValue>([](BytesValue& m) {
         // The length is given explicitly because the embedded NUL would otherwise end the C
         // string after zero bytes.
         m.set_value(std::string("\x00\xFF", 2));
       }),
       "0A 02 00 FF"},
      {"one empty item", encoded<StringList>([](StringList& m) { m.add_items(""); }), "0A 00"},
      {"no items", encoded<StringList>([](StringList&) {}), ""},
      {"two items", encoded<StringList>([](StringList& m) {
         m.add_items("carrier/adc/volt");
         m.add_items("x");
       }),
       "0A 10 63 61 72 72 69 65 72 2F 61 64 63 2F 76 6F 6C 74 0A 01 78"},
      {"date", encoded<Date>([](Date& m) {
         // 2024 as a varint is E8 0F: 2024 = 15 * 128 + 104, so the first byte is 104 | 0x80 =
         // 0xE8 and the second is 15.
         m.set_year(2024);
         m.set_month(2);
         m.set_day(29);
       }),
       "08 E8 0F 10 02 18 1D"},
      {"version without commit", encoded<Version>([](Version& m) {
         m.set_majr(1);
         m.set_build_date("d");
       }),
       "10 01 3A 01 64"},
      {"address", encoded<InetAddress>([](InetAddress& m) {
         m.set_host("h");
         // 50051 becomes 83 87 03: its low 7 bits are 3 (written with the continuation bit as
         // 0x83), the next 7 bits are 7 (0x87), and the rest is 3.
         m.set_port(50051);
       }),
       "0A 01 68 10 83 87 03"},
      {"log line", encoded<LogLine>([](LogLine& m) { m.set_text("ok"); }), "0A 02 6F 6B"},
      {"chip 0 is nothing on the wire", encoded<ChipIndex>([](ChipIndex& m) { m.set_idx(0); }), ""},
      {"chip 1", encoded<ChipIndex>([](ChipIndex& m) { m.set_idx(1); }), "08 01"},
      {"chip bool", encoded<ChipBoolValue>([](ChipBoolValue& m) {
         m.set_idx(1);
         m.set_value(true);
       }),
       "08 01 10 01"},
      {"chip sint -1", encoded<ChipSintValue>([](ChipSintValue& m) {
         m.set_idx(1);
         // Zigzag turns -1 into 1, so this encodes to the same bytes as the bool case above. The
         // int32 case after it shows the ten-byte form for the same number.
         m.set_value(-1);
       }),
       "08 01 10 01"},
      {"chip int -1", encoded<ChipIntValue>([](ChipIntValue& m) {
         m.set_idx(1);
         m.set_value(-1);
       }),
       "08 01 10 FF FF FF FF FF FF FF FF FF 01"},
      {"chip uint", encoded<ChipUintValue>([](ChipUintValue& m) {
         m.set_idx(2);
         m.set_value(3);
       }),
       "08 02 10 03"},
      {"chip string", encoded<ChipStringValue>([](ChipStringValue& m) {
         m.set_idx(0);
         // idx 0 is the default, so only the string under field 2 (tag 0x12) appears.
         m.set_value("s");
       }),
       "12 01 73"},
  };
  expectEncodings(cases);
}

// Each case parses the first hex string, checks that writing it back gives the second, and may
// inspect the parsed message. Fields the type does not declare are kept and written after the
// declared ones.
TEST(CommonSchema, ReceivedValuesParseAndWriteBack) {
  const std::vector<RoundTripCase> cases = {
      {"bytes for Empty are kept", "08 01 12 01 41", "08 01 12 01 41", reparsed<Empty>(), nullptr},
      {"Version field 5 is kept and written after build_date", "0A 01 70 2A 01 35 3A 01 64 32 01 63",
       "0A 01 70 32 01 63 3A 01 64 2A 01 35", reparsed<Version>(), parsedAs<Version>([](const Version& v) {
         EXPECT_EQ(v.product(), "p");
         EXPECT_EQ(v.commit_info(), "c");
         EXPECT_EQ(v.build_date(), "d");
       })},
      {"bool 2 reads as true", "08 02", "08 01", reparsed<BoolValue>(),
       parsedAs<BoolValue>([](const BoolValue& b) { EXPECT_TRUE(b.value()); })},
      {"plus zero read back", "0D 00 00 00 00", "", reparsed<FloatValue>(), parsedAs<FloatValue>([](const FloatValue& f) {
         EXPECT_EQ(f.value(), 0.0f);
         EXPECT_FALSE(std::signbit(f.value()));
       })},
      {"minus zero read back", "0D 00 00 00 80", "0D 00 00 00 80", reparsed<FloatValue>(),
       parsedAs<FloatValue>([](const FloatValue& f) { EXPECT_TRUE(std::signbit(f.value())); })},
      {"chip index 0 sent explicitly", "08 00", "", reparsed<ChipIndex>(),
       parsedAs<ChipIndex>([](const ChipIndex& c) { EXPECT_EQ(c.idx(), 0u); })},
      {"the last value of a field counts", "08 01 08 02", "08 02", reparsed<UInt32Value>(), nullptr},
      {"uint32 keeps the low 32 bits", "08 85 80 80 80 10", "08 05", reparsed<UInt32Value>(), nullptr},
      {"int32 keeps the low 32 bits", "08 FF FF FF FF 1F", "08 FF FF FF FF FF FF FF FF FF 01", reparsed<Int32Value>(),
       parsedAs<Int32Value>([](const Int32Value& i) { EXPECT_EQ(i.value(), -1); })},
      {"string items are appended", "0A 01 61 0A 00 0A 01 62", "0A 01 61 0A 00 0A 01 62", reparsed<StringList>(),
       parsedAs<StringList>([](const StringList& l) { EXPECT_EQ(l.items_size(), 3); })},
  };
  expectRoundTrips(cases);
}

// Every input ends in the middle of a field. Version is used as the parsing target for all of
// them, and each parse must fail rather than return a partial message.
TEST(CommonSchema, BrokenEncodingsDoNotParse) {
  const std::vector<const char*> inputs = {
      "08",           // tag without its value
      "08 FF",        // varint cut short
      "0A 05 61 62",  // length beyond the end
      "0D 00 00",     // fixed32 cut short
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    Version v;
    EXPECT_FALSE(v.ParseFromString(unhex(input)));
  }
}

TEST(CommonSchema, InvalidUtf8IsRefusedInStringsOnly) {
  // proto3 string fields must hold valid UTF-8 and fail the parse otherwise. The bytes field in
  // the last case must accept the same content.
  const std::vector<Utf8Case> cases = {
      {"StringValue.value", "0A 02", parses<StringValue>(), false},
      {"StringList.items", "0A 02", parses<StringList>(), false},
      {"Version.product", "0A 02", parses<Version>(), false},
      {"Version.commit_info", "32 02", parses<Version>(), false},
      {"Version.build_date", "3A 02", parses<Version>(), false},
      {"InetAddress.host", "0A 02", parses<InetAddress>(), false},
      {"LogLine.text", "0A 02", parses<LogLine>(), false},
      {"ChipStringValue.value", "12 02", parses<ChipStringValue>(), false},
      {"BytesValue.value (bytes)", "0A 02", parses<BytesValue>(), true},
  };
  expectUtf8Checks(cases);
}

TEST(CommonSchema, FieldlessAndDefaultInstances) {
  EXPECT_EQ(Empty::default_instance().ByteSizeLong(), 0u);
  EXPECT_EQ(Version::default_instance().product(), "");
  EXPECT_EQ(Version::default_instance().majr(), 0);
  // default_instance is shared and read-only. Copying it and then changing the copy must leave the
  // shared instance at 0.
  Version copy(Version::default_instance());
  copy.set_majr(2);
  EXPECT_EQ(Version::default_instance().majr(), 0);
}

}  // namespace
