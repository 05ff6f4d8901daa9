// What the controller schema must get right on the wire: encodings byte by
// byte, parsing of what a controller may send, the enums' validity tests and
// the services' method paths over a real loopback channel.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/server_context.h>

#include "control.grpc.pb.h"
#include "control.pb.h"
#include "loopback.h"
#include "rpc_case.h"
#include "schema_cases.h"
#include "wire_hex.h"

namespace {

using namespace kavro4::rpc;
using namespace schemacases;
using wirehex::hex;
using wirehex::unhex;

// Register base used by the actions below. As a varint it takes five bytes, 80 80 80 9E 04: three
// zero groups of 7 bits, then 0x1E and 4.
constexpr uint32_t kRegBase = 0x43C00000u;

// ---------------------------------------------------------------- encodings

TEST(ControlSchemaWire, MessagesEncodeByteByByte) {
  // READ is enum value 0, so a read action writes no oper byte. WRITE writes 08 01 and MODIFY
  // writes 08 03.
  const std::vector<EncodeCase> cases = {
      {"READ action carries its address alone",
       encoded<RegMapAction>([](RegMapAction& a) {
         a.set_oper(READ);
         a.set_addr(kRegBase);
       }),
       "10 80 80 80 9E 04"},
      {"WRITE action", encoded<RegMapAction>([](RegMapAction& a) {
         a.set_oper(WRITE);
         a.set_addr(kRegBase + 4);
         a.set_value(0x12);
       }),
       "08 01 10 84 80 80 9E 04 18 12"},
      {"MODIFY action with its mask", encoded<RegMapAction>([](RegMapAction& a) {
         a.set_oper(MODIFY);
         a.set_addr(kRegBase);
         a.set_value(1);
         a.set_mask(3);
       }),
       "08 03 10 80 80 80 9E 04 18 01 20 03"},
      {"action list with one read", encoded<RegMapActionList>([](RegMapActionList& l) {
         l.add_items()->set_addr(kRegBase);
       }),
       "0A 06 10 80 80 80 9E 04"},
      {"an action with every field at zero is an empty record",
       encoded<RegMapActionList>([](RegMapActionList& l) { l.add_items(); }), "0A 00"},
      {"register values travel under number 2", encoded<RegMapValueList>([](RegMapValueList& l) {
         RegMapValue* v = l.add_items();
         v->set_addr(8);
         v->set_value(0xFFFFFFFFu);
       }),
       "12 08 08 08 10 FF FF FF FF 0F"},
      {"ignoreLockState false is not written",
       encoded<XGbeConfig>([](XGbeConfig& c) { c.set_ignorelockstate(false); }), ""},
      {"ignoreLockState true is 0x50 0x01",
       encoded<XGbeConfig>([](XGbeConfig& c) { c.set_ignorelockstate(true); }), "50 01"},
      {"10GbE set-up with Top and Bottom ports", encoded<XGbeConfig>([](XGbeConfig& c) {
         c.set_idx(1);
         XGbeLinkConfig* p = c.mutable_primary();
         p->set_source_ip("1.2.3.4");
         p->set_dest_ip("5.6.7.8");
         // One uint32 holds 5000 in its low 16 bits and 6000 in its high 16 bits, giving
         // 393221000, written as the varint 88 A7 C0 BB 01 under tag 0x20 (field 4).
         p->set_port(5000u | (6000u << 16));
       }),
       "08 01 12 18 0A 07 31 2E 32 2E 33 2E 34 12 07 35 2E 36 2E 37 2E 38 20 88 A7 C0 BB 01"},
      {"a created but empty primary link is still written",
       encoded<XGbeConfig>([](XGbeConfig& c) { c.mutable_primary(); }), "12 00"},
      {"secondary link and dest_mac", encoded<XGbeConfig>([](XGbeConfig& c) {
         c.mutable_secondary()->set_dest_mac("m");
       }),
       "1A 03 1A 01 6D"},
      {"optical set-up, link speed is a 32-bit float under 0x25",
       encoded<OpticalLinkConfig>([](OpticalLinkConfig& o) {
         o.set_idx(2);
         o.set_channels(0x0F0F);
         // channels 0x0F0F encodes as 8F 1E. The float 640.0f goes out as four little-endian
         // bytes, 00 00 20 44, under tag 0x25 (field 4, fixed32).
         o.set_link_speed(640.0f);
       }),
       "08 02 10 8F 1E 25 00 00 20 44"},
      {"shutter times are floats under 0x25 and 0x2D", encoded<TriggerConfig>([](TriggerConfig& t) {
         t.set_auto_shutter_open_us(1.0f);
         t.set_auto_shutter_close_us(2.5f);
       }),
       "25 00 00 80 3F 2D 00 00 20 40"},
      {"trigger configuration in field order", encoded<TriggerConfig>([](TriggerConfig& t) {
         t.set_shutter_input(SHUTTER_IN_AUTO_GEN_SOFTWARE_START);
         t.set_t0_input(T0SYNC_IN_EXTERNAL);
         t.set_busy_output(BUSY_OUT_SHUTTER);
         t.set_shutter_count(6);
         t.set_auto_shutter_open(7);
         t.set_auto_shutter_close(8);
         t.set_invert_external_trigger(true);
       }),
       "08 04 10 01 18 03 30 06 38 07 40 08 48 01"},
      {"minus zero shutter time is written",
       encoded<TriggerConfig>([](TriggerConfig& t) { t.set_auto_shutter_open_us(-0.0f); }),
       "25 00 00 00 80"},
      {"trigger status with an empty config present", encoded<TriggerStatus>([](TriggerStatus& s) {
         s.set_enabled(true);
         s.mutable_config();
         s.set_auto_shutter_busy(true);
         s.set_software_shutter_open(true);
         s.set_shutter_counter(5);
         s.set_t0sync_counter(6);
       }),
       "08 01 12 00 18 01 20 01 28 05 30 06"},
      {"path list is packed", encoded<DataStreamPathList>([](DataStreamPathList& l) {
         // A repeated enum is packed: one length-delimited record under tag 0x0A carrying both
         // values, 02 and 08.
         l.add_items(DSPATH_XGBE);
         l.add_items(DSPATH_OPTICAL);
       }),
       "0A 02 02 08"},
      {"empty path list writes nothing", encoded<DataStreamPathList>([](DataStreamPathList&) {}), ""},
      {"path list keeps a zero path", encoded<DataStreamPathList>([](DataStreamPathList& l) {
         // Unlike a singular field, a repeated element equal to zero is still written inside the
         // packed record.
         l.add_items(_DSPATH_NONE);
       }),
       "0A 01 00"},
      {"stream over 10GbE", encoded<LinkConfig>([](LinkConfig& c) {
         c.set_path(DSPATH_XGBE);
         c.mutable_xgbe();
       }),
       "08 02 12 00"},
      {"stream over the optical link", encoded<LinkConfig>([](LinkConfig& c) {
         c.set_path(DSPATH_OPTICAL);
         c.mutable_optical()->set_idx(1);
       }),
       "08 08 1A 02 08 01"},
      {"stream over slow control, chip 0", encoded<LinkConfig>([](LinkConfig& c) {
         c.set_path(DSPATH_SLOW_CONTROL);
         // Chip 0 makes the ChipIndex empty, but the oneof member is set, so tag 0x22 appears with
         // length 0.
         c.mutable_sc()->set_idx(0);
       }),
       "08 01 22 00"},
      {"path without a link member", encoded<LinkConfig>([](LinkConfig& c) { c.set_path(DSPATH_2XGBE); }),
       "08 04"},
      {"stream list", encoded<LinkConfigList>([](LinkConfigList& l) {
         l.add_items()->mutable_sc()->set_idx(3);
         // The second element is a LinkConfig with nothing set, written as 0A 00 so that the list
         // keeps its length of two.
         l.add_items();
       }),
       "0A 04 22 02 08 03 0A 00"},
      {"chip list entry with a negative revision", encoded<PixelChipList>([](PixelChipList& l) {
         PixelChipInfo* c = l.add_items();
         c->set_type(MEDIPIX4);
         c->set_chip_id(0x1234);
         c->set_idx(1);
         // chip_id 0x1234 becomes B4 24. The revision -1 is an int32, so it is sign-extended to
         // ten bytes, which makes the item length 0x12.
         c->set_revision(-1);
       }),
       "0A 12 08 02 10 B4 24 18 01 20 FF FF FF FF FF FF FF FF FF 01"},
      {"chip board identity", encoded<ChipBoardInfo>([](ChipBoardInfo& b) {
         b.set_type("T");
         b.set_serial("S1");
       }),
       "0A 01 54 12 02 53 31"},
      {"shutdown asks to stop the service: nothing on the wire",
       encoded<ShutdownRequest>([](ShutdownRequest& r) { r.set_action(STOP_SERVICE); }), ""},
      {"reboot", encoded<ShutdownRequest>([](ShutdownRequest& r) { r.set_action(REBOOT); }), "08 03"},
      {"update call with raw data", encoded<UpdateCall>([](UpdateCall& u) {
         u.set_action(TRANSFER);
         u.set_sequence(2);
         u.set_details("d");
         u.set_data(std::string("\x00\xFF", 2));
       }),
       "08 01 10 02 1A 01 64 22 02 00 FF"},
      {"update response with an error", encoded<UpdateResponse>([](UpdateResponse& u) {
         u.set_result(ERROR_WRITING);
         u.set_details("x");
       }),
       "08 0B 1A 01 78"},
      {"FPGA register write", encoded<FpgaRegWriteReq>([](FpgaRegWriteReq& w) {
         w.set_offset(0x10);
         w.set_value(1);
         w.set_mask(0xFF);
       }),
       "08 10 10 01 18 FF 01"},
      {"FPGA register read", encoded<FpgaRegReadReq>([](FpgaRegReadReq& r) { r.set_offset(0x10); }),
       "08 10"},
      {"FPGA register reply", encoded<FpgaRegRpl>([](FpgaRegRpl& r) {
         r.set_offset(0x10);
         r.set_value(2);
       }),
       "08 10 10 02"},
  };
  expectEncodings(cases);
}

// ------------------------------------------- parsing and writing back again

TEST(ControlSchemaWire, ReceivedMessagesParseAndWriteBack) {
  // Each case gives what a controller may send, what writing it back must produce, and an optional
  // check of the parsed message.
  const std::vector<RoundTripCase> cases = {
      {"register values under number 1 are unknown, the list is empty", "0A 04 08 01 10 02",
       "0A 04 08 01 10 02", reparsed<RegMapValueList>(),
       parsedAs<RegMapValueList>([](const RegMapValueList& l) {
         EXPECT_EQ(l.items_size(), 0);
         EXPECT_FALSE(l.GetReflection()->GetUnknownFields(l).empty());
       })},
      {"register values under number 2", "12 04 08 01 10 02 12 02 10 07", "12 04 08 01 10 02 12 02 10 07",
       reparsed<RegMapValueList>(), parsedAs<RegMapValueList>([](const RegMapValueList& l) {
         ASSERT_EQ(l.items_size(), 2);
         EXPECT_EQ(l.items(0).addr(), 1u);
         EXPECT_EQ(l.items(0).value(), 2u);
         EXPECT_EQ(l.items(1).addr(), 0u);
         EXPECT_EQ(l.items(1).value(), 7u);
       })},
      {"unpacked path list reads as the packed one", "08 02 08 08", "0A 02 02 08", reparsed<DataStreamPathList>(),
       parsedAs<DataStreamPathList>([](const DataStreamPathList& l) {
         ASSERT_EQ(l.items_size(), 2);
         EXPECT_EQ(l.items(0), DSPATH_XGBE);
         EXPECT_EQ(l.items(1), DSPATH_OPTICAL);
       })},
      {"packed and unpacked records append in order", "0A 01 04 08 01 0A 02 08 02", "0A 04 04 01 08 02",
       reparsed<DataStreamPathList>(), nullptr},
      {"undeclared path numbers in a list are kept", "0A 02 03 10", "0A 02 03 10", reparsed<DataStreamPathList>(),
       parsedAs<DataStreamPathList>([](const DataStreamPathList& l) {
         ASSERT_EQ(l.items_size(), 2);
         EXPECT_EQ(static_cast<int>(l.items(0)), 3);
         EXPECT_EQ(static_cast<int>(l.items(1)), 16);
       })},
      {"undeclared stream path 3 is kept", "08 03", "08 03", reparsed<LinkConfig>(),
       parsedAs<LinkConfig>([](const LinkConfig& c) {
         EXPECT_EQ(static_cast<int>(c.path()), 3);
         EXPECT_FALSE(DataStreamPath_IsValid(c.path()));
         EXPECT_EQ(c.link_case(), LinkConfig::LINK_NOT_SET);
       })},
      {"undeclared update result 5 is kept", "08 05 10 01", "08 05 10 01", reparsed<UpdateResponse>(),
       parsedAs<UpdateResponse>([](const UpdateResponse& u) {
         EXPECT_EQ(static_cast<int>(u.result()), 5);
         EXPECT_FALSE(UpdateResult_IsValid(u.result()));
       })},
      {"negative chip type is kept as a ten-byte varint", "08 FF FF FF FF FF FF FF FF FF 01",
       "08 FF FF FF FF FF FF FF FF FF 01", reparsed<PixelChipInfo>(),
       parsedAs<PixelChipInfo>([](const PixelChipInfo& c) { EXPECT_EQ(static_cast<int>(c.type()), -1); })},
      {"unused XGbeConfig numbers are kept and written after the known fields", "08 01 28 07 50 01 48 00",
       "08 01 50 01 28 07 48 00", reparsed<XGbeConfig>(), parsedAs<XGbeConfig>([](const XGbeConfig& c) {
         EXPECT_EQ(c.idx(), 1u);
         EXPECT_TRUE(c.ignorelockstate());
       })},
      {"unused optical number 3 is kept", "1D 00 00 80 3F 25 00 00 20 46", "25 00 00 20 46 1D 00 00 80 3F",
       reparsed<OpticalLinkConfig>(), parsedAs<OpticalLinkConfig>([](const OpticalLinkConfig& o) {
         EXPECT_EQ(o.link_speed(), 10240.0f);
       })},
      {"a known number with another wire type is unknown", "10 05 12 01 41", "12 01 41 10 05",
       reparsed<ChipBoardInfo>(), parsedAs<ChipBoardInfo>([](const ChipBoardInfo& b) {
         EXPECT_EQ(b.type(), "");
         EXPECT_EQ(b.serial(), "A");
       })},
      {"a later link member replaces an earlier one", "12 02 08 05 1A 02 08 02", "1A 02 08 02",
       reparsed<LinkConfig>(), parsedAs<LinkConfig>([](const LinkConfig& c) {
         EXPECT_EQ(c.link_case(), LinkConfig::kOptical);
         EXPECT_EQ(c.optical().idx(), 2u);
         EXPECT_EQ(c.xgbe().idx(), 0u);
       })},
      {"the same link member twice is merged", "12 02 08 05 12 02 50 01", "12 04 08 05 50 01",
       reparsed<LinkConfig>(), parsedAs<LinkConfig>([](const LinkConfig& c) {
         EXPECT_EQ(c.link_case(), LinkConfig::kXgbe);
         EXPECT_EQ(c.xgbe().idx(), 5u);
         EXPECT_TRUE(c.xgbe().ignorelockstate());
       })},
      {"slow-control member for chip 0", "08 01 22 00", "08 01 22 00", reparsed<LinkConfig>(),
       parsedAs<LinkConfig>([](const LinkConfig& c) {
         EXPECT_EQ(c.link_case(), LinkConfig::kSc);
         EXPECT_EQ(c.sc().idx(), 0u);
       })},
      {"bool counts any non-zero varint as true", "08 02", "08 01", reparsed<TriggerStatus>(), nullptr},
      {"uint32 keeps the low 32 bits of a wider varint", "10 85 80 80 80 10", "10 05", reparsed<RegMapValue>(),
       nullptr},
  };
  expectRoundTrips(cases);
}

// 12 02 20 01 sets primary only. The unset secondary reads as the shared default instance, at the
// same address, and has_secondary stays false.
TEST(ControlSchemaWire, UnsetSecondaryReadsAsEmptyLink) {
  XGbeConfig c;
  ASSERT_TRUE(c.ParseFromString(unhex("08 01 12 02 20 01")));
  EXPECT_TRUE(c.has_primary());
  EXPECT_FALSE(c.has_secondary());
  EXPECT_EQ(c.secondary().source_ip(), "");
  EXPECT_EQ(c.secondary().dest_ip(), "");
  EXPECT_EQ(c.secondary().dest_mac(), "");
  EXPECT_EQ(c.secondary().port(), 0u);
  EXPECT_EQ(&c.secondary(), &XGbeLinkConfig::default_instance());
}

// ------------------------------------------------------------ UTF-8 checks

TEST(ControlSchemaWire, InvalidUtf8IsRefusedInStringsOnly) {
  const std::vector<Utf8Case> cases = {
      {"ChipBoardInfo.type", "0A 02", parses<ChipBoardInfo>(), false},
      {"ChipBoardInfo.serial", "12 02", parses<ChipBoardInfo>(), false},
      {"UpdateCall.details", "1A 02", parses<UpdateCall>(), false},
      {"UpdateResponse.details", "1A 02", parses<UpdateResponse>(), false},
      {"XGbeLinkConfig.source_ip", "0A 02", parses<XGbeLinkConfig>(), false},
      {"XGbeLinkConfig.dest_ip", "12 02", parses<XGbeLinkConfig>(), false},
      {"XGbeLinkConfig.dest_mac", "1A 02", parses<XGbeLinkConfig>(), false},
      {"XGbeLinkConfig.dest_mac inside XGbeConfig.primary", "12 04 1A 02", parses<XGbeConfig>(), false},
      {"UpdateCall.data (bytes)", "22 02", parses<UpdateCall>(), true},
  };
  expectUtf8Checks(cases);
}

// The UTF-8 check applies only when parsing; serializing writes the invalid byte as given, so a
// peer's parse would be the one to fail.
TEST(ControlSchemaWire, InvalidUtf8IsStillSent) {
  XGbeLinkConfig link;
  link.set_source_ip("\xFF");
  EXPECT_EQ(hex(link.SerializeAsString()), "0A 01 FF");
}

// --------------------------------------------------------- oneof accessors

TEST(ControlSchemaOneof, SettingAnotherMemberFreesThePrevious) {
  LinkConfig c;
  c.set_path(DSPATH_XGBE);
  EXPECT_EQ(c.link_case(), LinkConfig::LINK_NOT_SET);
  c.mutable_xgbe()->set_idx(4);
  EXPECT_EQ(c.link_case(), LinkConfig::kXgbe);
  EXPECT_EQ(static_cast<int>(c.link_case()), 2);
  c.mutable_optical()->set_idx(1);
  EXPECT_EQ(static_cast<int>(c.link_case()), 3);
  EXPECT_FALSE(c.has_xgbe());
  EXPECT_EQ(&c.xgbe(), &XGbeConfig::default_instance());
  c.set_allocated_sc(new ChipIndex);
  EXPECT_EQ(static_cast<int>(c.link_case()), 4);
  EXPECT_EQ(&c.optical(), &OpticalLinkConfig::default_instance());
  c.set_allocated_xgbe(nullptr);
  EXPECT_EQ(c.link_case(), LinkConfig::LINK_NOT_SET);
  EXPECT_EQ(c.path(), DSPATH_XGBE);
}

// clear_sc does nothing when the current member is another one; only clear_link empties the oneof
// whatever member it holds.
TEST(ControlSchemaOneof, ClearScOnlyClearsItsOwnMember) {
  LinkConfig c;
  c.mutable_optical();
  c.clear_sc();
  EXPECT_EQ(c.link_case(), LinkConfig::kOptical);
  c.clear_link();
  EXPECT_EQ(c.link_case(), LinkConfig::LINK_NOT_SET);
}

TEST(ControlSchemaOneof, CopyAndMergeCarryTheMember) {
  LinkConfig from;
  from.set_path(DSPATH_OPTICAL);
  from.mutable_optical()->set_channels(0x0101);
  LinkConfig copy(from);
  EXPECT_EQ(copy.link_case(), LinkConfig::kOptical);
  EXPECT_EQ(copy.optical().channels(), 0x0101u);

  // into starts with an xgbe member. MergeFrom replaces it with from's optical member and takes
  // from's non-zero path.
  LinkConfig into;
  into.mutable_xgbe()->set_idx(9);
  into.MergeFrom(from);
  EXPECT_EQ(into.path(), DSPATH_OPTICAL);
  EXPECT_EQ(into.link_case(), LinkConfig::kOptical);
  EXPECT_EQ(into.optical().channels(), 0x0101u);
}

// ------------------------------------------------------------------- enums

TEST(ControlSchemaEnums, ValidityTestsAcceptExactlyTheDeclaredNumbers) {
  // Each line lists every declared number. Gaps such as 1 to 9 in UpdateResult and 3 in
  // DataStreamPath must be reported invalid.
  expectEnumCompanions({
      SCHEMA_ENUM_CASE(PixelChipType, 0, 1, 2),
      SCHEMA_ENUM_CASE(RegMapOp, 0, 1, 2, 3, 4),
      SCHEMA_ENUM_CASE(ShutdownAction, 0, 1, 2, 3),
      SCHEMA_ENUM_CASE(UpdateAction, 0, 1, 2),
      SCHEMA_ENUM_CASE(UpdateResult, 0, 10, 11),
      SCHEMA_ENUM_CASE(ShutterIn, 0, 1, 2, 3, 4),
      SCHEMA_ENUM_CASE(T0SyncIn, 0, 1),
      SCHEMA_ENUM_CASE(BusyOut, 0, 1, 2, 3),
      SCHEMA_ENUM_CASE(DataStreamPath, 0, 1, 2, 4, 8),
  });
}

TEST(ControlSchemaEnums, NamesOfTheUnusualValues) {
  EXPECT_EQ(DataStreamPath_Name(_DSPATH_NONE), "_DSPATH_NONE");
  EXPECT_EQ(DataStreamPath_Name(DSPATH_2XGBE), "DSPATH_2XGBE");
  EXPECT_EQ(UpdateResult_Name(ERROR_SEQUENCE), "ERROR_SEQUENCE");
  // The starting value is overwritten only if DataStreamPath_Parse recognises the name.
  DataStreamPath path = _DSPATH_NONE;
  EXPECT_TRUE(DataStreamPath_Parse("DSPATH_OPTICAL", &path));
  EXPECT_EQ(path, DSPATH_OPTICAL);
  EXPECT_EQ(DataStreamPath_descriptor()->full_name(), "kavro4.rpc.DataStreamPath");
}

// ---------------------------------------------------------------- services

std::vector<rpccase::RpcCase> controlCalls() {
  using rpccase::streaming;
  using rpccase::unary;
  // unary and streaming pair each full method path with the stub function that should send on it.
  // GetLogging is the only server-streaming call.
  return {
      unary("/kavro4.rpc.ControlInfo/GetVersion", &ControlInfo::Stub::GetVersion),
      unary("/kavro4.rpc.ControlInfo/GetFirmwareVersion", &ControlInfo::Stub::GetFirmwareVersion),
      unary("/kavro4.rpc.ControlInfo/GetSerial", &ControlInfo::Stub::GetSerial),
      unary("/kavro4.rpc.ControlInfo/Shutdown", &ControlInfo::Stub::Shutdown),
      unary("/kavro4.rpc.ControlInfo/SysConfig", &ControlInfo::Stub::SysConfig),
      unary("/kavro4.rpc.ControlInfo/SysUpdate", &ControlInfo::Stub::SysUpdate),
      unary("/kavro4.rpc.ControlInfo/PowerDisable", &ControlInfo::Stub::PowerDisable),
      unary("/kavro4.rpc.ControlInfo/GetPixelChipInfo", &ControlInfo::Stub::GetPixelChipInfo),
      unary("/kavro4.rpc.ControlInfo/GetChipBoardInfo", &ControlInfo::Stub::GetChipBoardInfo),
      unary("/kavro4.rpc.ControlInfo/ResetPixelChips", &ControlInfo::Stub::ResetPixelChips),
      unary("/kavro4.rpc.ControlInfo/SetPixelChipClockDelay", &ControlInfo::Stub::SetPixelChipClockDelay),
      unary("/kavro4.rpc.ControlInfo/GetPixelChipClockDelay", &ControlInfo::Stub::GetPixelChipClockDelay),
      unary("/kavro4.rpc.ControlInfo/RegMapAccess", &ControlInfo::Stub::RegMapAccess),
      unary("/kavro4.rpc.ControlInfo/FpgaRegWrite", &ControlInfo::Stub::FpgaRegWrite),
      unary("/kavro4.rpc.ControlInfo/FpgaRegRead", &ControlInfo::Stub::FpgaRegRead),
      streaming("/kavro4.rpc.ControlInfo/GetLogging", &ControlInfo::Stub::GetLogging),
      unary("/kavro4.rpc.Trigger/Enable", &Trigger::Stub::Enable),
      unary("/kavro4.rpc.Trigger/Disable", &Trigger::Stub::Disable),
      unary("/kavro4.rpc.Trigger/GetStatus", &Trigger::Stub::GetStatus),
      unary("/kavro4.rpc.Trigger/SetConfig", &Trigger::Stub::SetConfig),
      unary("/kavro4.rpc.Trigger/StartAutoShutter", &Trigger::Stub::StartAutoShutter),
      unary("/kavro4.rpc.Trigger/StopAutoShutter", &Trigger::Stub::StopAutoShutter),
      unary("/kavro4.rpc.Trigger/ShutterOpen", &Trigger::Stub::ShutterOpen),
      unary("/kavro4.rpc.Trigger/ShutterClose", &Trigger::Stub::ShutterClose),
      unary("/kavro4.rpc.Trigger/ResetShutterCounter", &Trigger::Stub::ResetShutterCounter),
      unary("/kavro4.rpc.Trigger/T0Sync", &Trigger::Stub::T0Sync),
      unary("/kavro4.rpc.Trigger/ResetT0Counter", &Trigger::Stub::ResetT0Counter),
      unary("/kavro4.rpc.DataStream/ConfigXGbe", &DataStream::Stub::ConfigXGbe),
      unary("/kavro4.rpc.DataStream/ConfigOptical", &DataStream::Stub::ConfigOptical),
      unary("/kavro4.rpc.DataStream/ConfigSlowControl", &DataStream::Stub::ConfigSlowControl),
      unary("/kavro4.rpc.DataStream/ConfigNone", &DataStream::Stub::ConfigNone),
      unary("/kavro4.rpc.DataStream/GetChipCapabilities", &DataStream::Stub::GetChipCapabilities),
      unary("/kavro4.rpc.DataStream/GetConfig", &DataStream::Stub::GetConfig),
  };
}

TEST(ControlSchemaServices, EveryCallTakesItsPath) {
  kavro4test::MethodRecorder recorder;
  // With no services registered, every call reaches the recorder, so each stub must send on
  // exactly the path paired with it.
  kavro4test::LoopbackServer server(nullptr, &recorder);
  ASSERT_TRUE(server.started());
  rpccase::expectPaths(server.channel(), controlCalls(), recorder);
}

TEST(ControlSchemaServices, DefaultServicesAnswerUnimplemented) {
  ControlInfo::Service control;
  Trigger::Service trigger;
  DataStream::Service stream;
  // Any path the three services did not register would reach the recorder
  // and come back ABORTED instead.
  kavro4test::MethodRecorder recorder;
  kavro4test::LoopbackServer server(std::vector<grpc::Service*>{&control, &trigger, &stream}, &recorder);
  ASSERT_TRUE(server.started());
  rpccase::expectUnimplemented(server.channel(), controlCalls(), recorder);
}

// Services and methods are checked in declaration order. The last field of each entry is true only
// for a server-streaming reply.
TEST(ControlSchemaServices, DescriptorsDeclareTheCallsInOrder) {
  const google::protobuf::FileDescriptor* file = RegMapAction::descriptor()->file();
  ASSERT_EQ(file->service_count(), 3);
  rpccase::expectMethods(file->service(0), {{"GetVersion", "Empty", "Version", false},
                                            {"GetFirmwareVersion", "Empty", "Version", false},
                                            {"GetSerial", "Empty", "Int64Value", false},
                                            {"Shutdown", "ShutdownRequest", "Empty", false},
                                            {"SysConfig", "StringValue", "StringValue", false},
                                            {"SysUpdate", "UpdateCall", "UpdateResponse", false},
                                            {"PowerDisable", "Empty", "Empty", false},
                                            {"GetPixelChipInfo", "Empty", "PixelChipList", false},
                                            {"GetChipBoardInfo", "Empty", "ChipBoardInfo", false},
                                            {"ResetPixelChips", "Empty", "Empty", false},
                                            {"SetPixelChipClockDelay", "UInt32Value", "Empty", false},
                                            {"GetPixelChipClockDelay", "Empty", "UInt32Value", false},
                                            {"RegMapAccess", "RegMapActionList", "RegMapValueList", false},
                                            {"FpgaRegWrite", "FpgaRegWriteReq", "FpgaRegRpl", false},
                                            {"FpgaRegRead", "FpgaRegReadReq", "FpgaRegRpl", false},
                                            {"GetLogging", "Empty", "LogLine", true}});
  EXPECT_EQ(file->service(0)->full_name(), "kavro4.rpc.ControlInfo");
  rpccase::expectMethods(file->service(1), {{"Enable", "Empty", "Empty", false},
                                            {"Disable", "Empty", "Empty", false},
                                            {"GetStatus", "Empty", "TriggerStatus", false},
                                            {"SetConfig", "TriggerConfig", "Empty", false},
                                            {"StartAutoShutter", "Empty", "Empty", false},
                                            {"StopAutoShutter", "Empty", "Empty", false},
                                            {"ShutterOpen", "Empty", "Empty", false},
                                            {"ShutterClose", "Empty", "Empty", false},
                                            {"ResetShutterCounter", "Empty", "Empty", false},
                                            {"T0Sync", "Empty", "Empty", false},
                                            {"ResetT0Counter", "Empty", "Empty", false}});
  EXPECT_EQ(file->service(1)->full_name(), "kavro4.rpc.Trigger");
  rpccase::expectMethods(file->service(2), {{"ConfigXGbe", "XGbeConfig", "Empty", false},
                                            {"ConfigOptical", "OpticalLinkConfig", "Empty", false},
                                            {"ConfigSlowControl", "ChipIndex", "Empty", false},
                                            {"ConfigNone", "ChipIndex", "Empty", false},
                                            {"GetChipCapabilities", "ChipIndex", "DataStreamPathList", false},
                                            {"GetConfig", "Empty", "LinkConfigList", false}});
  EXPECT_EQ(file->service(2)->full_name(), "kavro4.rpc.DataStream");
}

// A controller of the test's own for the calls whose replies the client
// library reads.
class TestController final : public ControlInfo::Service {
 public:
  // GetLogging streams these lines in order; an empty vector ends the stream at once.
  std::vector<std::string> log_lines;
  // Returned by GetChipBoardInfo; a test replaces it with invalid UTF-8 to make the client's parse
  // fail.
  std::string board_type = "board";

  // Only READ actions give a reply item, whose value is the offset from kRegBase plus one. Offset
  // 0 gives 1 and offset 0x10 gives 0x11; other actions are skipped.
  grpc::Status RegMapAccess(grpc::ServerContext*, const RegMapActionList* req,
                            RegMapValueList* rep) override {
    for (const RegMapAction& a : req->items()) {
      if (a.oper() != READ) continue;
      RegMapValue* v = rep->add_items();
      v->set_addr(a.addr());
      v->set_value(a.addr() - kRegBase + 1);
    }
    return grpc::Status::OK;
  }

  grpc::Status GetChipBoardInfo(grpc::ServerContext*, const Empty*, ChipBoardInfo* rep) override {
    rep->set_type(board_type);
    rep->set_serial("0001");
    return grpc::Status::OK;
  }

  grpc::Status GetLogging(grpc::ServerContext*, const Empty*, grpc::ServerWriter<LogLine>* writer) override {
    for (const std::string& text : log_lines) {
      LogLine line;
      line.set_text(text);
      writer->Write(line);
    }
    return grpc::Status::OK;
  }
};

// controller_ is declared before server_ and so is destroyed after it, which keeps the service
// alive for as long as the server can call it. The stub is made only once the server has started.
class ControlServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<kavro4test::LoopbackServer>(&controller_);
    ASSERT_TRUE(server_->started());
    stub_ = ControlInfo::NewStub(server_->channel());
  }
  TestController controller_;
  std::unique_ptr<kavro4test::LoopbackServer> server_;
  std::unique_ptr<ControlInfo::Stub> stub_;
};

TEST_F(ControlServiceTest, RegisterReadTravelsBothWays) {
  RegMapActionList req;
  for (uint32_t offset : {0u, 0x10u}) {
    RegMapAction* a = req.add_items();
    a->set_oper(READ);
    a->set_addr(kRegBase + offset);
  }
  // A WRITE action with address 0 is skipped by the test controller, so only the two reads come
  // back.
  req.add_items()->set_oper(WRITE);
  RegMapValueList rep;
  grpc::ClientContext ctx;
  grpc::Status status = stub_->RegMapAccess(&ctx, req, &rep);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(rep.items_size(), 2);
  EXPECT_EQ(rep.items(0).addr(), kRegBase);
  EXPECT_EQ(rep.items(0).value(), 1u);
  EXPECT_EQ(rep.items(1).value(), 0x11u);
}

TEST_F(ControlServiceTest, LogStreamDeliversEachLine) {
  controller_.log_lines = {"first", "", "third"};
  grpc::ClientContext ctx;
  auto reader = stub_->GetLogging(&ctx, Empty());
  std::vector<std::string> got;
  LogLine line;
  while (reader->Read(&line)) got.push_back(line.text());
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(got, controller_.log_lines);
}

// log_lines is left empty, so the server writes nothing and the first Read already reports the end
// of the stream.
TEST_F(ControlServiceTest, LogStreamEndedAtOnceReadsNothing) {
  grpc::ClientContext ctx;
  auto reader = stub_->GetLogging(&ctx, Empty());
  LogLine line;
  EXPECT_FALSE(reader->Read(&line));
  EXPECT_TRUE(reader->Finish().ok());
}

TEST_F(ControlServiceTest, ReplyWithInvalidUtf8FailsTheCall) {
  // 0xC3 starts a two-byte UTF-8 sequence, but 0x28 is no continuation byte. The server still
  // writes the reply, and the client's parse then fails the call.
  controller_.board_type = "\xC3\x28";
  ChipBoardInfo rep;
  grpc::ClientContext ctx;
  grpc::Status status = stub_->GetChipBoardInfo(&ctx, Empty(), &rep);
  EXPECT_FALSE(status.ok());
  // The failed call must leave the reply object without the serial the controller set.
  EXPECT_EQ(rep.serial(), "");
}

}  // namespace
