// What the peripheral schema must get right on the wire, and the method
// paths of the Peripheral service over a real loopback channel.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "peripheral.grpc.pb.h"
#include "peripheral.pb.h"
#include "loopback.h"
#include "rpc_case.h"
#include "schema_cases.h"
#include "wire_hex.h"

namespace {

using namespace kavro4::rpc;
using namespace schemacases;
using wirehex::hex;
using wirehex::unhex;

TEST(PeripheralSchemaWire, MessagesEncodeByteByByte) {
  // Each case builds one message through a setter lambda and gives the exact bytes it must
  // serialize to, written as hex.
  const std::vector<EncodeCase> cases = {
      {"float member zero is written", encoded<Value>([](Value& v) {
         v.set_type(FLOAT);
         // A oneof member is written even at zero: 10 02 is type FLOAT in field 2, 25 starts the
         // fixed32 float in field 4.
         v.set_float_value(0.0f);
       }),
       "10 02 25 00 00 00 00"},
      {"int member with type left INVALID", encoded<Value>([](Value& v) { v.set_int_value(5); }), "18 05"},
      {"int member zero", encoded<Value>([](Value& v) { v.set_int_value(0); }), "18 00"},
      {"negative int member takes ten bytes", encoded<Value>([](Value& v) { v.set_int_value(-1); }),
       "18 FF FF FF FF FF FF FF FF FF 01"},
      {"float member minus zero", encoded<Value>([](Value& v) { v.set_float_value(-0.0f); }), "25 00 00 00 80"},
      {"bool member false", encoded<Value>([](Value& v) { v.set_bool_value(false); }), "28 00"},
      {"string member empty", encoded<Value>([](Value& v) { v.set_string_value(""); }), "32 00"},
      {"ulong member zero", encoded<Value>([](Value& v) { v.set_ulong_value(0); }), "38 00"},
      {"ulong member at its top", encoded<Value>([](Value& v) {
         v.set_type(ULONG);
         // UINT64_MAX also takes ten varint bytes, after the type byte 05.
         v.set_ulong_value(UINT64_MAX);
       }),
       "10 05 38 FF FF FF FF FF FF FF FF FF 01"},
      {"type alone", encoded<Value>([](Value& v) { v.set_type(STRING); }), "10 04"},
      {"a later member replaces the earlier", encoded<Value>([](Value& v) {
         v.set_int_value(7);
         // The string replaces the int in the oneof, so only field 6 is written: 32 01 73.
         v.set_string_value("s");
       }),
       "32 01 73"},
      {"data point with an empty value", encoded<DataPoint>([](DataPoint& d) { d.mutable_value(); }), "12 00"},
      {"data point without a value", encoded<DataPoint>([](DataPoint& d) { d.set_id("a"); }), "0A 01 61"},
      {"full data point", encoded<DataPoint>([](DataPoint& d) {
         d.set_id("v");
         d.mutable_value()->set_float_value(1.0f);
         d.set_valid(true);
       }),
       "0A 01 76 12 05 25 00 00 80 3F 20 01"},
      {"data point list", encoded<DataPointList>([](DataPointList& l) {
         l.add_items();
         // Each list item is one field 1 entry: the empty one as 0A 00, the other as 0A 02 holding
         // 20 01 (valid, field 4).
         l.add_items()->set_valid(true);
       }),
       "0A 00 0A 02 20 01"},
      {"metadata, role under 0x28", encoded<MetaData>([](MetaData& m) {
         m.set_id("i");
         m.set_unit("V");
         m.set_desc("d");
         // CONFIG is 2 and goes in field 5, tag 0x28, after id, unit and desc in fields 1 to 3.
         m.set_role(CONFIG);
       }),
       "0A 01 69 12 01 56 1A 01 64 28 02"},
      {"sensor role is not written", encoded<MetaData>([](MetaData& m) { m.set_role(SENSOR); }), ""},
      {"metadata list", encoded<MetaDataList>([](MetaDataList& l) { l.add_items()->set_role(ACTUATOR); }),
       "0A 02 28 01"},
      {"device status in field order", encoded<DeviceStatus>([](DeviceStatus& s) {
         s.set_name("n");
         s.set_part("p");
         s.set_valid(true);
         s.set_disabled(true);
         s.set_busname("b");
         s.set_address(0x48);
         s.set_busname_mux("m");
         s.set_address_mux(0x70);
         // The bytes run in field-number order, 1 through 9, whatever order the setters ran in.
         s.set_mux_channel(3);
       }),
       "0A 01 6E 12 01 70 18 01 20 01 2A 01 62 30 48 3A 01 6D 40 70 48 03"},
      {"negative device address takes ten bytes", encoded<DeviceStatus>([](DeviceStatus& s) {
         // The address takes the same ten-byte varint for -1 that the int value member does.
         s.set_address(-1);
       }),
       "30 FF FF FF FF FF FF FF FF FF 01"},
      {"device status list", encoded<DeviceStatusList>([](DeviceStatusList& l) {
         l.add_items()->set_mux_channel(1);
       }),
       "0A 02 48 01"},
  };
  expectEncodings(cases);
}

TEST(PeripheralSchemaWire, ReceivedMessagesParseAndWriteBack) {
  // Each case gives received bytes, the bytes they must serialize back to, a reparse, and checks
  // on the parsed message.
  const std::vector<RoundTripCase> cases = {
      {"int then string: the string wins", "18 05 32 01 78", "32 01 78", reparsed<Value>(),
       parsedAs<Value>([](const Value& v) {
         // The oneof case number equals the field number of the member that won, 6 for
         // string_value, the last one read.
         EXPECT_EQ(static_cast<int>(v.value_case()), 6);
         EXPECT_EQ(v.int_value(), 0);
         EXPECT_FALSE(v.has_int_value());
         EXPECT_EQ(v.string_value(), "x");
       })},
      {"float member read back", "10 02 25 00 00 20 40", "10 02 25 00 00 20 40", reparsed<Value>(),
       parsedAs<Value>([](const Value& v) {
         EXPECT_EQ(v.value_case(), Value::kFloatValue);
         EXPECT_EQ(v.float_value(), 2.5f);
         EXPECT_EQ(v.type(), FLOAT);
       })},
      {"field 1 of Value is unknown and kept", "08 01 18 02", "18 02 08 01", reparsed<Value>(),
       parsedAs<Value>([](const Value& v) { EXPECT_EQ(v.int_value(), 2); })},
      {"metadata field 4 is kept and written after role", "0A 01 61 20 07 28 01", "0A 01 61 28 01 20 07",
       reparsed<MetaData>(), parsedAs<MetaData>([](const MetaData& m) {
         EXPECT_EQ(m.id(), "a");
         EXPECT_EQ(m.role(), ACTUATOR);
       })},
      {"undeclared role 3 is kept", "28 03", "28 03", reparsed<MetaData>(), parsedAs<MetaData>([](const MetaData& m) {
         // Proto3 enums are open, so undeclared number 3 stays in the field and round-trips, even
         // though the validity test rejects it.
         EXPECT_EQ(static_cast<int>(m.role()), 3);
         EXPECT_FALSE(DataRole_IsValid(m.role()));
       })},
      {"undeclared value type 6 is kept", "10 06", "10 06", reparsed<Value>(), parsedAs<Value>([](const Value& v) {
         // Type 6 is kept, but no oneof member is set, so the case reads VALUE_NOT_SET.
         EXPECT_EQ(static_cast<int>(v.type()), 6);
         EXPECT_EQ(v.value_case(), Value::VALUE_NOT_SET);
       })},
      {"data point field 3 is kept", "0A 01 61 1A 01 62 20 01", "0A 01 61 20 01 1A 01 62", reparsed<DataPoint>(),
       parsedAs<DataPoint>([](const DataPoint& d) {
         EXPECT_TRUE(d.valid());
         EXPECT_FALSE(d.has_value());
       })},
      {"data point value present but empty", "12 00", "12 00", reparsed<DataPoint>(),
       parsedAs<DataPoint>([](const DataPoint& d) {
         EXPECT_TRUE(d.has_value());
         EXPECT_EQ(d.value().value_case(), Value::VALUE_NOT_SET);
       })},
      {"device address -1", "30 FF FF FF FF FF FF FF FF FF 01", "30 FF FF FF FF FF FF FF FF FF 01",
       reparsed<DeviceStatus>(), parsedAs<DeviceStatus>([](const DeviceStatus& s) { EXPECT_EQ(s.address(), -1); })},
  };
  expectRoundTrips(cases);
}

TEST(PeripheralSchemaWire, UnsetValueReadsAsDefaults) {
  DataPoint d;
  EXPECT_FALSE(d.has_value());
  // An unset submessage reads as the shared default instance, not a new object, so its members all
  // read as defaults.
  EXPECT_EQ(&d.value(), &Value::default_instance());
  EXPECT_EQ(d.value().float_value(), 0.0f);
  Value v;
  v.set_int_value(3);
  // Reading a oneof member other than the set one yields its default, 0.0.
  EXPECT_EQ(v.float_value(), 0.0f);  // another member is set
  v.clear_value();
  EXPECT_EQ(v.value_case(), Value::VALUE_NOT_SET);
  // After clear_value the int that was set reads 0 again.
  EXPECT_EQ(v.int_value(), 0);
}

TEST(PeripheralSchemaWire, InvalidUtf8IsRefusedInEveryStringField) {
  // Each case gives the tag and length header of one string field and the parser for its message
  // type; every case expects the parse to be refused.
  const std::vector<Utf8Case> cases = {
      {"Value.string_value", "32 02", parses<Value>(), false},
      {"DataPoint.id", "0A 02", parses<DataPoint>(), false},
      {"MetaData.id", "0A 02", parses<MetaData>(), false},
      {"MetaData.unit", "12 02", parses<MetaData>(), false},
      {"MetaData.desc", "1A 02", parses<MetaData>(), false},
      {"DeviceStatus.name", "0A 02", parses<DeviceStatus>(), false},
      {"DeviceStatus.part", "12 02", parses<DeviceStatus>(), false},
      {"DeviceStatus.busname", "2A 02", parses<DeviceStatus>(), false},
      {"DeviceStatus.busname_mux", "3A 02", parses<DeviceStatus>(), false},
      {"Value.string_value inside a listed data point", "0A 06 12 04 32 02", parses<DataPointList>(), false},
  };
  expectUtf8Checks(cases);
}

TEST(PeripheralSchemaEnums, ValidityTestsAcceptExactlyTheDeclaredNumbers) {
  // Validity must hold for exactly the listed numbers: 0 to 5 for ValueType, 0 to 2 for DataRole.
  expectEnumCompanions({
      SCHEMA_ENUM_CASE(ValueType, 0, 1, 2, 3, 4, 5),
      SCHEMA_ENUM_CASE(DataRole, 0, 1, 2),
  });
  EXPECT_EQ(ValueType_Name(BOOLEAN), "BOOLEAN");
  EXPECT_EQ(DataRole_descriptor()->full_name(), "kavro4.rpc.DataRole");
}

// Pairs each full method path, /package.Service/Method, with the stub method that should call it.
std::vector<rpccase::RpcCase> peripheralCalls() {
  using rpccase::unary;
  return {
      unary("/kavro4.rpc.Peripheral/GetSenseData", &Peripheral::Stub::GetSenseData),
      unary("/kavro4.rpc.Peripheral/SenseNow", &Peripheral::Stub::SenseNow),
      unary("/kavro4.rpc.Peripheral/GetMetaData", &Peripheral::Stub::GetMetaData),
      unary("/kavro4.rpc.Peripheral/GetConfigData", &Peripheral::Stub::GetConfigData),
      unary("/kavro4.rpc.Peripheral/GetActuateData", &Peripheral::Stub::GetActuateData),
      unary("/kavro4.rpc.Peripheral/ActuateNow", &Peripheral::Stub::ActuateNow),
      unary("/kavro4.rpc.Peripheral/GetDeviceStatus", &Peripheral::Stub::GetDeviceStatus),
      unary("/kavro4.rpc.Peripheral/EnableDevice", &Peripheral::Stub::EnableDevice),
      unary("/kavro4.rpc.Peripheral/DisableDevice", &Peripheral::Stub::DisableDevice),
  };
}

TEST(PeripheralSchemaService, EveryCallTakesItsPath) {
  kavro4test::MethodRecorder recorder;
  // With no service registered every call reaches the recorder, which lets expectPaths check the
  // path each stub method sent.
  kavro4test::LoopbackServer server(nullptr, &recorder);
  ASSERT_TRUE(server.started());
  rpccase::expectPaths(server.channel(), peripheralCalls(), recorder);
}

TEST(PeripheralSchemaService, DefaultServiceAnswersUnimplemented) {
  Peripheral::Service peripheral;
  kavro4test::MethodRecorder recorder;  // takes any path the service did not register
  // The default generated Service answers UNIMPLEMENTED to each method it registers.
  kavro4test::LoopbackServer server(&peripheral, &recorder);
  ASSERT_TRUE(server.started());
  rpccase::expectUnimplemented(server.channel(), peripheralCalls(), recorder);
}

TEST(PeripheralSchemaService, DescriptorDeclaresTheCallsInOrder) {
  const google::protobuf::FileDescriptor* file = Value::descriptor()->file();
  ASSERT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->service(0)->full_name(), "kavro4.rpc.Peripheral");
  // The nine methods must appear in this order with these request and reply type names.
  rpccase::expectMethods(file->service(0), {{"GetSenseData", "Empty", "DataPointList", false},
                                            {"SenseNow", "StringList", "DataPointList", false},
                                            {"GetMetaData", "StringList", "MetaDataList", false},
                                            {"GetConfigData", "Empty", "DataPointList", false},
                                            {"GetActuateData", "Empty", "DataPointList", false},
                                            {"ActuateNow", "DataPointList", "Empty", false},
                                            {"GetDeviceStatus", "Empty", "DeviceStatusList", false},
                                            {"EnableDevice", "StringValue", "DeviceStatus", false},
                                            {"DisableDevice", "StringValue", "DeviceStatus", false}});
}

// The one call the client library makes: the supply voltage of the chip
// board, read from the float member of the first data point.
class SensingController final : public Peripheral::Service {
 public:
  // Holds the names from the most recent SenseNow request.
  std::vector<std::string> asked;
  grpc::Status SenseNow(grpc::ServerContext*, const StringList* req, DataPointList* rep) override {
    asked.assign(req->items().begin(), req->items().end());
    DataPoint* d = rep->add_items();
    // The reply echoes the first requested name as its id, or an empty id when the request names
    // nothing.
    d->set_id(req->items_size() > 0 ? req->items(0) : "");
    d->set_valid(true);
    d->mutable_value()->set_type(FLOAT);
    d->mutable_value()->set_float_value(12.5f);
    return grpc::Status::OK;
  }
};

TEST(PeripheralSchemaService, SenseNowCarriesNamesAndValues) {
  SensingController controller;
  kavro4test::LoopbackServer server(&controller);
  ASSERT_TRUE(server.started());
  auto stub = Peripheral::NewStub(server.channel());
  StringList req;
  req.add_items("carrier/adc/volt");
  DataPointList rep;
  grpc::ClientContext ctx;
  grpc::Status status = stub->SenseNow(&ctx, req, &rep);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(controller.asked, std::vector<std::string>{"carrier/adc/volt"});
  ASSERT_EQ(rep.items_size(), 1);
  EXPECT_EQ(rep.items(0).id(), "carrier/adc/volt");
  EXPECT_TRUE(rep.items(0).valid());
  // The value survives the wire as the float member; its type FLOAT is set too.
  EXPECT_EQ(rep.items(0).value().float_value(), 12.5f);
}

}  // namespace
