// Wire format and service of the data-acquisition schema.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daq.grpc.pb.h"
#include "daq.pb.h"
#include "loopback.h"
#include "wire_cases.h"
#include "wire_hex.h"

namespace {

using namespace kavro4::rpc;
using kavro4test::LoopbackServer;
using kavro4test::MethodRecorder;
using kavro4test::encoded;
using kavro4test::expectEncodings;
using kavro4test::expectRoundTrips;
using kavro4test::parsed;
using wirehex::hex;
using wirehex::unhex;

TEST(DaqSchema, EncodesMessagesAsTheServiceExpects) {
  expectEncodings({
      {"DaqConfig", [] { return encoded<DaqConfig>([](DaqConfig&) {}); }, ""},
      {"FileDestination",
       [] {
         return encoded<FileDestination>([](FileDestination& m) {
           m.set_basename("r");
           m.set_no_date(true);
           m.set_max_chunk_size(2);
           m.set_max_file_size(3);
         });
       },
       "0A 01 72 10 01 18 02 20 03"},
      {"Consumer writing files",
       [] {
         return encoded<Consumer>([](Consumer& m) { m.mutable_file_destination()->set_no_date(true); });
       },
       "0A 02 10 01"},
      {"Consumer forwarding to an address without fields",
       [] { return encoded<Consumer>([](Consumer& m) { m.mutable_udp_address(); }); },
       "12 00"},
      {"Receiver on PCI channel 0",
       [] { return encoded<Receiver>([](Receiver& m) { m.set_pci_channel(0); }); },
       "10 00"},
      {"Receiver without source",
       [] { return encoded<Receiver>([](Receiver&) {}); },
       ""},
      {"Receiver on a 10GbE address with a buffer",
       [] {
         return encoded<Receiver>([](Receiver& m) {
           m.mutable_xgbe_address()->set_port(8192);
           m.set_buffer_size(5);
         });
       },
       "0A 03 10 80 40 18 05"},
      {"Stream with every field",
       [] {
         return encoded<Stream>([](Stream& m) {
           m.mutable_receiver()->set_pci_channel(1);
           m.add_consumers();
           m.add_consumers()->mutable_udp_address()->set_host("h");
           m.set_controller_address("c");
           m.set_chip_index(2);
           m.set_custom_header(3);
           m.set_include_chip_config(true);
         });
       },
       "0A 02 10 01 12 00 12 05 12 03 0A 01 68 1A 01 63 20 02 28 03 30 01"},
      {"Stream with chip index -1",
       [] { return encoded<Stream>([](Stream& m) { m.set_chip_index(-1); }); },
       "20 FF FF FF FF FF FF FF FF FF 01"},
      {"Stream holding only an empty receiver",
       [] { return encoded<Stream>([](Stream& m) { m.mutable_receiver(); }); },
       "0A 00"},
      {"PipelineConfig without streams",
       [] { return encoded<PipelineConfig>([](PipelineConfig&) {}); },
       ""},
      {"PipelineConfig with two streams",
       [] {
         return encoded<PipelineConfig>([](PipelineConfig& m) {
           m.add_streams();
           m.add_streams()->set_chip_index(1);
         });
       },
       "0A 00 0A 02 20 01"},
      {"RunProperties",
       [] {
         return encoded<RunProperties>([](RunProperties& m) {
           m.set_run_no(1);
           m.set_daq_secs(10);
         });
       },
       "08 01 10 0A"},
      {"ConsumerStats with an empty artifact",
       [] {
         return encoded<ConsumerStats>([](ConsumerStats& m) {
           m.set_consumed(1);
           m.set_userdataqueue_count(2);
           m.add_artifacts("a");
           m.add_artifacts("");
         });
       },
       "08 01 10 02 1A 01 61 1A 00"},
      {"StreamStats",
       [] {
         return encoded<StreamStats>([](StreamStats& m) {
           m.set_received(300);
           m.add_consumer_stats()->set_consumed(1);
         });
       },
       "08 AC 02 12 02 08 01"},
      {"DaqStatus with every field",
       [] {
         return encoded<DaqStatus>([](DaqStatus& m) {
           m.set_stopping(true);
           m.set_ts(1.0);
           m.set_runtime(2.0);
           m.add_stream_stats();
         });
       },
       "08 01 11 00 00 00 00 00 00 F0 3F 19 00 00 00 00 00 00 00 40 22 00"},
      {"DaqStatus with ts minus zero",
       [] { return encoded<DaqStatus>([](DaqStatus& m) { m.set_ts(-0.0); }); },
       "11 00 00 00 00 00 00 00 80"},
      {"DaqStatus with ts plus zero",
       [] { return encoded<DaqStatus>([](DaqStatus& m) { m.set_ts(0.0); }); },
       ""},
      {"EnableMessage",
       [] {
         return encoded<EnableMessage>([](EnableMessage& m) {
           m.set_stream_idx(1);
           m.set_enable(true);
         });
       },
       "08 01 10 01"},
      {"UserDataFrame with status 0",
       [] { return encoded<UserDataFrame>([](UserDataFrame& m) { m.set_status(0); }); },
       "28 00"},
      {"UserDataFrame with an empty json text",
       [] { return encoded<UserDataFrame>([](UserDataFrame& m) { m.set_json(""); }); },
       "22 00"},
      {"UserDataFrame with json set after binary",
       [] {
         return encoded<UserDataFrame>([](UserDataFrame& m) {
           m.set_stream_idx(1);
           m.set_content_id(2);
           m.set_binary(std::string("\x00", 1));
           m.set_json("{}");
           EXPECT_EQ(m.data_case(), UserDataFrame::kJson);
           EXPECT_EQ(static_cast<int>(m.data_case()), 4);
           EXPECT_FALSE(m.has_binary());
         });
       },
       "08 01 10 02 22 02 7B 7D"},
  });
}

TEST(DaqSchema, ParsesOneofsAndKeepsUnknownFields) {
  expectRoundTrips({
      {"DaqConfig keeps what it receives",
       [](const std::string& in) { return parsed<DaqConfig>(in).SerializeAsString(); },
       "08 01 12 01 78", "08 01 12 01 78"},
      {"Stream with an unknown field 9",
       [](const std::string& in) { return parsed<Stream>(in).SerializeAsString(); },
       "48 05 20 01", "20 01 48 05"},
      {"UserDataFrame with binary, then json",
       [](const std::string& in) {
         UserDataFrame m = parsed<UserDataFrame>(in);
         EXPECT_EQ(m.data_case(), UserDataFrame::kJson);
         EXPECT_EQ(m.json(), "x");
         return m.SerializeAsString();
       },
       "1A 01 00 22 01 78", "22 01 78"},
      {"UserDataFrame with json, then binary",
       [](const std::string& in) {
         UserDataFrame m = parsed<UserDataFrame>(in);
         EXPECT_EQ(m.data_case(), UserDataFrame::kBinary);
         return m.SerializeAsString();
       },
       "22 01 78 1A 01 00", "1A 01 00"},
      {"Receiver with two xgbe_address records",
       [](const std::string& in) {
         Receiver m = parsed<Receiver>(in);
         EXPECT_EQ(m.xgbe_address().host(), "h");
         EXPECT_EQ(m.xgbe_address().port(), 2u);
         return m.SerializeAsString();
       },
       "0A 03 0A 01 68 0A 02 10 02", "0A 05 0A 01 68 10 02"},
      {"Receiver with a channel, then an address",
       [](const std::string& in) {
         Receiver m = parsed<Receiver>(in);
         EXPECT_EQ(m.source_case(), Receiver::kXgbeAddress);
         return m.SerializeAsString();
       },
       "10 07 0A 00", "0A 00"},
      {"UserDataFrame with bytes that are no UTF-8 as binary",
       [](const std::string& in) {
         UserDataFrame m = parsed<UserDataFrame>(in);
         EXPECT_EQ(m.binary(), std::string("\xC3\x28", 2));
         return m.SerializeAsString();
       },
       "1A 02 C3 28", "1A 02 C3 28"},
  });
}

TEST(DaqSchema, RefusesStringFieldsThatAreNoUtf8) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> parse;
    const char* in;
  };
  const std::vector<Case> cases = {
      {"FileDestination.basename", [](const std::string& b) { return FileDestination().ParseFromString(b); },
       "0A 02 C3 28"},
      {"Stream.controller_address", [](const std::string& b) { return Stream().ParseFromString(b); },
       "1A 01 FF"},
      {"ConsumerStats.artifacts", [](const std::string& b) { return ConsumerStats().ParseFromString(b); },
       "1A 01 61 1A 01 80"},
      {"UserDataFrame.json", [](const std::string& b) { return UserDataFrame().ParseFromString(b); },
       "22 02 C3 28"},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.parse(unhex(c.in))) << c.what;
}

// One call of the Daq stub, made with default requests.
using DaqCall = std::function<grpc::Status(Daq::Stub&)>;

template <class Req, class Rep>
DaqCall unary(grpc::Status (Daq::Stub::*method)(grpc::ClientContext*, const Req&, Rep*)) {
  return [method](Daq::Stub& stub) {
    grpc::ClientContext ctx;
    Rep reply;
    return (stub.*method)(&ctx, Req(), &reply);
  };
}

// Reads a server stream to its end; `count` receives the number of replies.
template <class Req, class Rep>
DaqCall stream(std::unique_ptr<grpc::ClientReader<Rep>> (Daq::Stub::*method)(grpc::ClientContext*, const Req&),
               int* count = nullptr) {
  return [method, count](Daq::Stub& stub) {
    grpc::ClientContext ctx;
    auto reader = (stub.*method)(&ctx, Req());
    Rep reply;
    int n = 0;
    while (reader->Read(&reply)) ++n;
    if (count != nullptr) *count = n;
    return reader->Finish();
  };
}

struct DaqPath {
  const char* path;
  DaqCall call;
};

std::vector<DaqPath> allDaqCalls(int* streamReplies) {
  return {
      {"/kavro4.rpc.Daq/GetVersion", unary(&Daq::Stub::GetVersion)},
      {"/kavro4.rpc.Daq/GetLogging", stream(&Daq::Stub::GetLogging, streamReplies)},
      {"/kavro4.rpc.Daq/ConfigPipeline", unary(&Daq::Stub::ConfigPipeline)},
      {"/kavro4.rpc.Daq/ConfigDaq", unary(&Daq::Stub::ConfigDaq)},
      {"/kavro4.rpc.Daq/Start", unary(&Daq::Stub::Start)},
      {"/kavro4.rpc.Daq/Stop", unary(&Daq::Stub::Stop)},
      {"/kavro4.rpc.Daq/IsRunning", unary(&Daq::Stub::IsRunning)},
      {"/kavro4.rpc.Daq/GetStatus", stream(&Daq::Stub::GetStatus, streamReplies)},
      {"/kavro4.rpc.Daq/InsertUserData", unary(&Daq::Stub::InsertUserData)},
      {"/kavro4.rpc.Daq/EnablePixelInspection", unary(&Daq::Stub::EnablePixelInspection)},
      {"/kavro4.rpc.Daq/GetPixelPacketCount", unary(&Daq::Stub::GetPixelPacketCount)},
      {"/kavro4.rpc.Daq/GetShutterRiseCount", unary(&Daq::Stub::GetShutterRiseCount)},
      {"/kavro4.rpc.Daq/GetShutterFallCount", unary(&Daq::Stub::GetShutterFallCount)},
      {"/kavro4.rpc.Daq/GetHeartbeatCount", unary(&Daq::Stub::GetHeartbeatCount)},
  };
}

TEST(DaqSchema, StubCallsItsMethodPaths) {
  MethodRecorder recorder;
  LoopbackServer server(nullptr, &recorder);
  ASSERT_TRUE(server.started());
  auto stub = Daq::NewStub(server.channel());
  int replies = -1;
  for (const DaqPath& c : allDaqCalls(&replies)) {
    EXPECT_EQ(c.call(*stub).error_code(), grpc::StatusCode::ABORTED) << c.path;
    EXPECT_EQ(recorder.lastMethod(), c.path);
  }
  EXPECT_EQ(replies, 0);
  EXPECT_EQ(recorder.calls().size(), 14u);
}

TEST(DaqSchema, DefaultServiceAnswersEveryCallUnimplemented) {
  Daq::Service service;
  LoopbackServer server(&service);
  ASSERT_TRUE(server.started());
  auto stub = Daq::NewStub(server.channel());
  int replies = -1;
  for (const DaqPath& c : allDaqCalls(&replies)) {
    const grpc::Status s = c.call(*stub);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.path;
    EXPECT_EQ(s.error_message(), "") << c.path;
  }
  EXPECT_EQ(replies, 0);
}

class StatusServer : public Daq::Service {
 public:
  grpc::Status GetStatus(grpc::ServerContext*, const Empty*, grpc::ServerWriter<DaqStatus>* writer) override {
    for (int i = 1; i <= 3; ++i) {
      DaqStatus s;
      s.set_runtime(i);
      writer->Write(s);
    }
    return grpc::Status::OK;
  }
};

TEST(DaqSchema, StatusStreamYieldsEveryReplyThenOk) {
  StatusServer service;
  LoopbackServer server(&service);
  ASSERT_TRUE(server.started());
  grpc::ClientContext ctx;
  auto reader = Daq::NewStub(server.channel())->GetStatus(&ctx, Empty());
  std::vector<double> runtimes;
  DaqStatus s;
  while (reader->Read(&s)) runtimes.push_back(s.runtime());
  EXPECT_EQ(runtimes, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_TRUE(reader->Finish().ok());
}

}  // namespace
