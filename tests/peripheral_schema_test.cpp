// What the peripheral schema must get right on the wire, and the method
// paths of the Peripheral service over a real loopback channel.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "peripheral.grpc.pb.h"
#include "peripheral.pb.h"
#include "loopback_server.h"
#include "rpc_case.h"
#include "wire_hex.h"

namespace {

using namespace kavro4::rpc;
using wirehex::hex;
using wirehex::unhex;

struct EncodeCase {
  const char* what;
  std::function<std::string()> encode;
  const char* bytes;
};

template <class M>
std::function<std::string()> encoded(std::function<void(M&)> fill) {
  return [fill]() {
    M m;
    fill(m);
    return m.SerializeAsString();
  };
}

TEST(PeripheralSchemaWire, MessagesEncodeByteByByte) {
  const std::vector<EncodeCase> cases = {
      {"float member zero is written", encoded<Value>([](Value& v) {
         v.set_type(FLOAT);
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
         v.set_ulong_value(UINT64_MAX);
       }),
       "10 05 38 FF FF FF FF FF FF FF FF FF 01"},
      {"type alone", encoded<Value>([](Value& v) { v.set_type(STRING); }), "10 04"},
      {"a later member replaces the earlier", encoded<Value>([](Value& v) {
         v.set_int_value(7);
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
         l.add_items()->set_valid(true);
       }),
       "0A 00 0A 02 20 01"},
      {"metadata, role under 0x28", encoded<MetaData>([](MetaData& m) {
         m.set_id("i");
         m.set_unit("V");
         m.set_desc("d");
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
         s.set_mux_channel(3);
       }),
       "0A 01 6E 12 01 70 18 01 20 01 2A 01 62 30 48 3A 01 6D 40 70 48 03"},
      {"negative device address takes ten bytes", encoded<DeviceStatus>([](DeviceStatus& s) {
         s.set_address(-1);
       }),
       "30 FF FF FF FF FF FF FF FF FF 01"},
      {"device status list", encoded<DeviceStatusList>([](DeviceStatusList& l) {
         l.add_items()->set_mux_channel(1);
       }),
       "0A 02 48 01"},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hex(c.encode()), c.bytes);
  }
}

struct RoundTripCase {
  const char* what;
  const char* received;
  const char* written_back;
  std::function<std::string(const std::string&)> reencode;
  std::function<void(const std::string&)> check;
};

template <class M>
std::function<std::string(const std::string&)> reparsed() {
  return [](const std::string& bytes) {
    M m;
    if (!m.ParseFromString(bytes)) return std::string("parse failed");
    return hex(m.SerializeAsString());
  };
}

template <class M>
std::function<void(const std::string&)> parsedAs(std::function<void(const M&)> check) {
  return [check](const std::string& bytes) {
    M m;
    ASSERT_TRUE(m.ParseFromString(bytes));
    check(m);
  };
}

TEST(PeripheralSchemaWire, ReceivedMessagesParseAndWriteBack) {
  const std::vector<RoundTripCase> cases = {
      {"int then string: the string wins", "18 05 32 01 78", "32 01 78", reparsed<Value>(),
       parsedAs<Value>([](const Value& v) {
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
         EXPECT_EQ(static_cast<int>(m.role()), 3);
         EXPECT_FALSE(DataRole_IsValid(m.role()));
       })},
      {"undeclared value type 6 is kept", "10 06", "10 06", reparsed<Value>(), parsedAs<Value>([](const Value& v) {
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
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = unhex(c.received);
    ASSERT_EQ(hex(bytes), c.received) << "bad hex in the test table";
    EXPECT_EQ(c.reencode(bytes), c.written_back);
    if (c.check) c.check(bytes);
  }
}

TEST(PeripheralSchemaWire, UnsetValueReadsAsDefaults) {
  DataPoint d;
  EXPECT_FALSE(d.has_value());
  EXPECT_EQ(&d.value(), &Value::default_instance());
  EXPECT_EQ(d.value().float_value(), 0.0f);
  Value v;
  v.set_int_value(3);
  EXPECT_EQ(v.float_value(), 0.0f);  // another member is set
  v.clear_value();
  EXPECT_EQ(v.value_case(), Value::VALUE_NOT_SET);
  EXPECT_EQ(v.int_value(), 0);
}

struct Utf8Case {
  const char* field;
  const char* prefix;  // tag and length of a two-byte string field
  std::function<bool(const std::string&)> parse;
};

template <class M>
std::function<bool(const std::string&)> parses() {
  return [](const std::string& bytes) {
    M m;
    return m.ParseFromString(bytes);
  };
}

TEST(PeripheralSchemaWire, InvalidUtf8IsRefusedInEveryStringField) {
  const std::vector<Utf8Case> cases = {
      {"Value.string_value", "32 02", parses<Value>()},
      {"DataPoint.id", "0A 02", parses<DataPoint>()},
      {"MetaData.id", "0A 02", parses<MetaData>()},
      {"MetaData.unit", "12 02", parses<MetaData>()},
      {"MetaData.desc", "1A 02", parses<MetaData>()},
      {"DeviceStatus.name", "0A 02", parses<DeviceStatus>()},
      {"DeviceStatus.part", "12 02", parses<DeviceStatus>()},
      {"DeviceStatus.busname", "2A 02", parses<DeviceStatus>()},
      {"DeviceStatus.busname_mux", "3A 02", parses<DeviceStatus>()},
      {"Value.string_value inside a listed data point", "0A 06 12 04 32 02", parses<DataPointList>()},
  };
  const std::string invalid = "\xC3\x28";
  const std::string valid = "\xC3\xA9";
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_FALSE(c.parse(unhex(c.prefix) + invalid));
    EXPECT_TRUE(c.parse(unhex(c.prefix) + valid));
  }
}

struct EnumCase {
  const char* name;
  std::function<bool(int)> is_valid;
  int declared_up_to;  // both enums are numbered 0 to this without gaps
  int min, max, array_size;
};

TEST(PeripheralSchemaEnums, ValidityTestsAcceptExactlyTheDeclaredNumbers) {
  const std::vector<EnumCase> cases = {
      {"ValueType", ValueType_IsValid, 5, ValueType_MIN, ValueType_MAX, ValueType_ARRAYSIZE},
      {"DataRole", DataRole_IsValid, 2, DataRole_MIN, DataRole_MAX, DataRole_ARRAYSIZE},
  };
  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int n = -2; n <= 10; ++n) EXPECT_EQ(c.is_valid(n), n >= 0 && n <= c.declared_up_to) << "number " << n;
    EXPECT_EQ(c.min, 0);
    EXPECT_EQ(c.max, c.declared_up_to);
    EXPECT_EQ(c.array_size, c.declared_up_to + 1);
  }
  EXPECT_EQ(ValueType_Name(BOOLEAN), "BOOLEAN");
  EXPECT_EQ(DataRole_descriptor()->full_name(), "kavro4.rpc.DataRole");
}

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
  loopback::PathEchoService echo;
  loopback::Server server({}, &echo);
  ASSERT_TRUE(server.started());
  auto channel = server.channel();
  for (const rpccase::RpcCase& c : peripheralCalls()) {
    SCOPED_TRACE(c.path);
    grpc::Status status = c.call(channel);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(status.error_message(), c.path);
  }
}

TEST(PeripheralSchemaService, DefaultServiceAnswersUnimplemented) {
  Peripheral::Service peripheral;
  loopback::PathEchoService echo;  // takes any path the service did not register
  loopback::Server server({&peripheral}, &echo);
  ASSERT_TRUE(server.started());
  auto channel = server.channel();
  for (const rpccase::RpcCase& c : peripheralCalls()) {
    SCOPED_TRACE(c.path);
    grpc::Status status = c.call(channel);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "");
  }
}

TEST(PeripheralSchemaService, DescriptorDeclaresTheCallsInOrder) {
  struct Method {
    const char* name;
    const char* request;
    const char* reply;
  };
  const std::vector<Method> methods = {
      {"GetSenseData", "Empty", "DataPointList"},     {"SenseNow", "StringList", "DataPointList"},
      {"GetMetaData", "StringList", "MetaDataList"},  {"GetConfigData", "Empty", "DataPointList"},
      {"GetActuateData", "Empty", "DataPointList"},   {"ActuateNow", "DataPointList", "Empty"},
      {"GetDeviceStatus", "Empty", "DeviceStatusList"}, {"EnableDevice", "StringValue", "DeviceStatus"},
      {"DisableDevice", "StringValue", "DeviceStatus"},
  };
  const google::protobuf::FileDescriptor* file = Value::descriptor()->file();
  ASSERT_EQ(file->service_count(), 1);
  const google::protobuf::ServiceDescriptor* service = file->service(0);
  EXPECT_EQ(service->full_name(), "kavro4.rpc.Peripheral");
  ASSERT_EQ(service->method_count(), static_cast<int>(methods.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* m = service->method(i);
    const Method& want = methods[static_cast<size_t>(i)];
    EXPECT_EQ(m->name(), want.name);
    EXPECT_EQ(m->input_type()->full_name(), std::string("kavro4.rpc.") + want.request) << m->name();
    EXPECT_EQ(m->output_type()->full_name(), std::string("kavro4.rpc.") + want.reply) << m->name();
    EXPECT_FALSE(m->client_streaming()) << m->name();
    EXPECT_FALSE(m->server_streaming()) << m->name();
  }
}

// The one call the client library makes: the supply voltage of the chip
// board, read from the float member of the first data point.
class SensingController final : public Peripheral::Service {
 public:
  std::vector<std::string> asked;
  grpc::Status SenseNow(grpc::ServerContext*, const StringList* req, DataPointList* rep) override {
    asked.assign(req->items().begin(), req->items().end());
    DataPoint* d = rep->add_items();
    d->set_id(req->items_size() > 0 ? req->items(0) : "");
    d->set_valid(true);
    d->mutable_value()->set_type(FLOAT);
    d->mutable_value()->set_float_value(12.5f);
    return grpc::Status::OK;
  }
};

TEST(PeripheralSchemaService, SenseNowCarriesNamesAndValues) {
  SensingController controller;
  loopback::Server server({&controller});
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
  EXPECT_EQ(rep.items(0).value().float_value(), 12.5f);
}

}  // namespace
