// Wire format and service of the data-acquisition schema.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daq.grpc.pb.h"
#include "daq.pb.h"
#include "loopback.h"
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
using schemacases::expectUtf8Checks;
using schemacases::parsedAs;
using schemacases::parses;
using schemacases::reparsed;
using wirehex::hex;
using wirehex::unhex;

// Each case has a name, a message filled in by a lambda, and the expected encoding in hex; each
// tag byte is the field number shifted left by 3 plus the wire type, so 0A is field 1 with
// length-delimited content and 10 is field 2 as a varint, and fields left at their proto3 defaults
// are not emitted, so an untouched DaqConfig encodes to nothing.
TEST(DaqSchema, EncodesMessagesAsTheServiceExpects) {
  expectEncodings({
      {"DaqConfig", encoded<DaqConfig>([](DaqConfig&) {}), ""},
      {"FileDestination", encoded<FileDestination>([](FileDestination& m) {
         m.set_basename("r");
         m.set_no_date(true);
         m.set_max_chunk_size(2);
         m.set_max_file_size(3);
       }),
       "0A 01 72 10 01 18 02 20 03"},
      {"Consumer writing files",
       encoded<Consumer>([](Consumer& m) { m.mutable_file_destination()->set_no_date(true); }), "0A 02 10 01"},
      {"Consumer forwarding to an address without fields",
       encoded<Consumer>([](Consumer& m) { m.mutable_udp_address(); }), "12 00"},
      {"Receiver on PCI channel 0", encoded<Receiver>([](Receiver& m) { m.set_pci_channel(0); }), "10 00"},
      {"Receiver without source", encoded<Receiver>([](Receiver&) {}), ""},
      {"Receiver on a 10GbE address with a buffer", encoded<Receiver>([](Receiver& m) {
         // 8192 is 0x2000 and is written as the varint bytes 80 40: the low seven bits with the
         // continuation bit set, then 0x40.
         m.mutable_xgbe_address()->set_port(8192);
         m.set_buffer_size(5);
       }),
       "0A 03 10 80 40 18 05"},
      {"Stream with every field", encoded<Stream>([](Stream& m) {
         // The second consumer encodes as 12 05 around 12 03 0A 01 68, which is its udp_address
         // holding host "h"; the first consumer, left empty, encodes as 12 00.
         m.mutable_receiver()->set_pci_channel(1);
         m.add_consumers();
         m.add_consumers()->mutable_udp_address()->set_host("h");
         m.set_controller_address("c");
         m.set_chip_index(2);
         m.set_custom_header(3);
         m.set_include_chip_config(true);
       }),
       "0A 02 10 01 12 00 12 05 12 03 0A 01 68 1A 01 63 20 02 28 03 30 01"},
      {"Stream with chip index -1", encoded<Stream>([](Stream& m) { m.set_chip_index(-1); }),
       "20 FF FF FF FF FF FF FF FF FF 01"},
      {"Stream holding only an empty receiver", encoded<Stream>([](Stream& m) { m.mutable_receiver(); }), "0A 00"},
      {"PipelineConfig without streams", encoded<PipelineConfig>([](PipelineConfig&) {}), ""},
      {"PipelineConfig with two streams", encoded<PipelineConfig>([](PipelineConfig& m) {
         m.add_streams();
         m.add_streams()->set_chip_index(1);
       }),
       "0A 00 0A 02 20 01"},
      {"RunProperties", encoded<RunProperties>([](RunProperties& m) {
         m.set_run_no(1);
         m.set_daq_secs(10);
       }),
       "08 01 10 0A"},
      {"ConsumerStats with an empty artifact", encoded<ConsumerStats>([](ConsumerStats& m) {
         m.set_consumed(1);
         m.set_userdataqueue_count(2);
         m.add_artifacts("a");
         // An empty entry in a repeated string is still written, as 1A 00.
         m.add_artifacts("");
       }),
       "08 01 10 02 1A 01 61 1A 00"},
      {"StreamStats", encoded<StreamStats>([](StreamStats& m) {
         // 300 encodes as AC 02, since 300 is 2 × 128 + 44 and 44 with the continuation bit gives
         // 0xAC.
         m.set_received(300);
         m.add_consumer_stats()->set_consumed(1);
       }),
       "08 AC 02 12 02 08 01"},
      {"DaqStatus with every field", encoded<DaqStatus>([](DaqStatus& m) {
         // Doubles use wire type 1 and are eight little-endian bytes, so 1.0 becomes 00 00 00 00
         // 00 00 F0 3F under tag 11.
         m.set_stopping(true);
         m.set_ts(1.0);
         m.set_runtime(2.0);
         m.add_stream_stats();
       }),
       "08 01 11 00 00 00 00 00 00 F0 3F 19 00 00 00 00 00 00 00 40 22 00"},
      {"DaqStatus with ts minus zero", encoded<DaqStatus>([](DaqStatus& m) { m.set_ts(-0.0); }),
       "11 00 00 00 00 00 00 00 80"},
      {"DaqStatus with ts plus zero", encoded<DaqStatus>([](DaqStatus& m) { m.set_ts(0.0); }), ""},
      {"EnableMessage", encoded<EnableMessage>([](EnableMessage& m) {
         m.set_stream_idx(1);
         m.set_enable(true);
       }),
       "08 01 10 01"},
      {"UserDataFrame with status 0", encoded<UserDataFrame>([](UserDataFrame& m) { m.set_status(0); }), "28 00"},
      {"UserDataFrame with an empty json text", encoded<UserDataFrame>([](UserDataFrame& m) { m.set_json(""); }),
       "22 00"},
      {"UserDataFrame with json set after binary", encoded<UserDataFrame>([](UserDataFrame& m) {
         // Setting json clears the binary member of the same oneof; the value 4 of data_case
         // matches json's field number, tag 22, and the encoding has no 1A record.
         m.set_stream_idx(1);
         m.set_content_id(2);
         m.set_binary(std::string("\x00", 1));
         m.set_json("{}");
         EXPECT_EQ(m.data_case(), UserDataFrame::kJson);
         EXPECT_EQ(static_cast<int>(m.data_case()), 4);
         EXPECT_FALSE(m.has_binary());
       }),
       "08 01 10 02 22 02 7B 7D"},
  });
}

// Each case gives the input hex, the hex expected after parsing and serializing again, and an
// optional check on the parsed message; an unknown field is kept but moves behind the known
// fields, so "48 05 20 01" comes back as "20 01 48 05".
TEST(DaqSchema, ParsesOneofsAndKeepsUnknownFields) {
  expectRoundTrips({
      {"DaqConfig keeps what it receives", "08 01 12 01 78", "08 01 12 01 78", reparsed<DaqConfig>(), nullptr},
      {"Stream with an unknown field 9", "48 05 20 01", "20 01 48 05", reparsed<Stream>(), nullptr},
      {"UserDataFrame with binary, then json", "1A 01 00 22 01 78", "22 01 78", reparsed<UserDataFrame>(),
       parsedAs<UserDataFrame>([](const UserDataFrame& m) {
         EXPECT_EQ(m.data_case(), UserDataFrame::kJson);
         EXPECT_EQ(m.json(), "x");
       })},
      {"UserDataFrame with json, then binary", "22 01 78 1A 01 00", "1A 01 00", reparsed<UserDataFrame>(),
       parsedAs<UserDataFrame>([](const UserDataFrame& m) { EXPECT_EQ(m.data_case(), UserDataFrame::kBinary); })},
      {"Receiver with two xgbe_address records", "0A 03 0A 01 68 0A 02 10 02", "0A 05 0A 01 68 10 02",
       reparsed<Receiver>(), parsedAs<Receiver>([](const Receiver& m) {
         EXPECT_EQ(m.xgbe_address().host(), "h");
         EXPECT_EQ(m.xgbe_address().port(), 2u);
       })},
      {"Receiver with a channel, then an address", "10 07 0A 00", "0A 00", reparsed<Receiver>(),
       parsedAs<Receiver>([](const Receiver& m) { EXPECT_EQ(m.source_case(), Receiver::kXgbeAddress); })},
  });
}

TEST(DaqSchema, RefusesStringFieldsThatAreNoUtf8) {
  // The flag says whether the parse should succeed; only UserDataFrame.binary is expected to
  // accept such bytes, and the artifacts case puts a valid "a" first so that a later element of
  // the repeated field is checked.
  expectUtf8Checks({
      {"FileDestination.basename", "0A 02", parses<FileDestination>(), false},
      {"Stream.controller_address", "1A 02", parses<Stream>(), false},
      {"ConsumerStats.artifacts", "1A 01 61 1A 02", parses<ConsumerStats>(), false},
      {"UserDataFrame.json", "22 02", parses<UserDataFrame>(), false},
      {"UserDataFrame.binary", "1A 02", parses<UserDataFrame>(), true},
  });
}

// Each entry pairs the full method path with the stub method that calls it, as unary or
// server-streaming; two tests share this list so that both cover the same calls.
std::vector<rpccase::RpcCase> allDaqCalls() {
  using rpccase::streaming;
  using rpccase::unary;
  return {
      unary("/kavro4.rpc.Daq/GetVersion", &Daq::Stub::GetVersion),
      streaming("/kavro4.rpc.Daq/GetLogging", &Daq::Stub::GetLogging),
      unary("/kavro4.rpc.Daq/ConfigPipeline", &Daq::Stub::ConfigPipeline),
      unary("/kavro4.rpc.Daq/ConfigDaq", &Daq::Stub::ConfigDaq),
      unary("/kavro4.rpc.Daq/Start", &Daq::Stub::Start),
      unary("/kavro4.rpc.Daq/Stop", &Daq::Stub::Stop),
      unary("/kavro4.rpc.Daq/IsRunning", &Daq::Stub::IsRunning),
      streaming("/kavro4.rpc.Daq/GetStatus", &Daq::Stub::GetStatus),
      unary("/kavro4.rpc.Daq/InsertUserData", &Daq::Stub::InsertUserData),
      unary("/kavro4.rpc.Daq/EnablePixelInspection", &Daq::Stub::EnablePixelInspection),
      unary("/kavro4.rpc.Daq/GetPixelPacketCount", &Daq::Stub::GetPixelPacketCount),
      unary("/kavro4.rpc.Daq/GetShutterRiseCount", &Daq::Stub::GetShutterRiseCount),
      unary("/kavro4.rpc.Daq/GetShutterFallCount", &Daq::Stub::GetShutterFallCount),
      unary("/kavro4.rpc.Daq/GetHeartbeatCount", &Daq::Stub::GetHeartbeatCount),
  };
}

TEST(DaqSchema, ServiceDeclaresItsCallsInOrder) {
  const google::protobuf::FileDescriptor* file = DaqConfig::descriptor()->file();
  ASSERT_EQ(file->service_count(), 1);
  // Each row gives the name, request type, reply type and whether the server streams replies, in
  // the order the service declares them.
  rpccase::expectMethods(file->service(0), {
                                               {"GetVersion", "Empty", "Version", false},
                                               {"GetLogging", "Empty", "LogLine", true},
                                               {"ConfigPipeline", "PipelineConfig", "Empty", false},
                                               {"ConfigDaq", "DaqConfig", "DaqConfig", false},
                                               {"Start", "RunProperties", "RunProperties", false},
                                               {"Stop", "Empty", "DaqStatus", false},
                                               {"IsRunning", "Empty", "BoolValue", false},
                                               {"GetStatus", "Empty", "DaqStatus", true},
                                               {"InsertUserData", "UserDataFrame", "BoolValue", false},
                                               {"EnablePixelInspection", "EnableMessage", "Empty", false},
                                               {"GetPixelPacketCount", "UInt32Value", "UInt64Value", false},
                                               {"GetShutterRiseCount", "UInt32Value", "UInt64Value", false},
                                               {"GetShutterFallCount", "UInt32Value", "UInt64Value", false},
                                               {"GetHeartbeatCount", "UInt32Value", "UInt64Value", false},
                                           });
}

TEST(DaqSchema, StubCallsItsMethodPaths) {
  // The server gets no service, so the recorder only shows which path each stub call arrived on.
  MethodRecorder recorder;
  LoopbackServer server(nullptr, &recorder);
  ASSERT_TRUE(server.started());
  rpccase::expectPaths(server.channel(), allDaqCalls(), recorder);
}

TEST(DaqSchema, DefaultServiceAnswersEveryCallUnimplemented) {
  // The generated base class with no overrides answers each call with UNIMPLEMENTED.
  Daq::Service service;
  MethodRecorder recorder;
  LoopbackServer server(&service, &recorder);
  ASSERT_TRUE(server.started());
  rpccase::expectUnimplemented(server.channel(), allDaqCalls(), recorder);
}

class StatusServer : public Daq::Service {
 public:
  // Three statuses with runtimes 1, 2 and 3 are written before the OK status ends the stream.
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
