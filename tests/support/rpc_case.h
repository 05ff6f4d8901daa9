// One remote call made through a generated client stub with a default
// request, for tables of calls: which path a call arrives on, and what a
// server answers to it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "loopback.h"

namespace rpccase {

struct RpcCase {
  std::string path;  // the path the call is expected to take
  bool streaming;
  std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&)> call;
};

// A blocking unary call, e.g. unary("/pkg.Svc/Get", &Svc::Stub::Get).
template <class Stub, class Req, class Rep>
RpcCase unary(std::string path, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Rep*)) {
  return RpcCase{std::move(path), false, [method](const std::shared_ptr<grpc::Channel>& channel) {
                   Stub stub(channel);
                   grpc::ClientContext ctx;
                   Req req;
                   Rep rep;
                   return (stub.*method)(&ctx, req, &rep);
                 }};
}

// A server-streaming call, read to its end; yields the final status.
template <class Stub, class Req, class Rep>
RpcCase streaming(std::string path,
                  std::unique_ptr<grpc::ClientReader<Rep>> (Stub::*method)(grpc::ClientContext*, const Req&)) {
  return RpcCase{std::move(path), true, [method](const std::shared_ptr<grpc::Channel>& channel) {
                   Stub stub(channel);
                   grpc::ClientContext ctx;
                   Req req;
                   std::unique_ptr<grpc::ClientReader<Rep>> reader = (stub.*method)(&ctx, req);
                   Rep rep;
                   while (reader->Read(&rep)) {
                   }
                   return reader->Finish();
                 }};
}

// Each call reaches `recorder`, the only service of the server behind
// `channel`, on its own path.
inline void expectPaths(const std::shared_ptr<grpc::Channel>& channel, const std::vector<RpcCase>& cases,
                        const kavro4test::MethodRecorder& recorder) {
  for (const RpcCase& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t before = recorder.calls().size();
    grpc::Status status = c.call(channel);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(recorder.calls().size(), before + 1);
    EXPECT_EQ(recorder.lastMethod(), c.path);
  }
}

// Each call is answered UNIMPLEMENTED with an empty message by a registered
// service: none falls through to `recorder`, the server's generic service.
inline void expectUnimplemented(const std::shared_ptr<grpc::Channel>& channel, const std::vector<RpcCase>& cases,
                                const kavro4test::MethodRecorder& recorder) {
  for (const RpcCase& c : cases) {
    SCOPED_TRACE(c.path);
    grpc::Status status = c.call(channel);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "");
  }
  EXPECT_TRUE(recorder.calls().empty());
}

// A call as a service declares it; types are named without the package.
struct MethodSpec {
  const char* name;
  const char* request;
  const char* reply;
  bool server_streaming;
};

inline void expectMethods(const google::protobuf::ServiceDescriptor* service, const std::vector<MethodSpec>& methods) {
  ASSERT_NE(service, nullptr);
  SCOPED_TRACE(service->full_name());
  ASSERT_EQ(service->method_count(), static_cast<int>(methods.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* m = service->method(i);
    const MethodSpec& want = methods[static_cast<size_t>(i)];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(m->name(), want.name);
    EXPECT_EQ(m->input_type()->full_name(), service->file()->package() + "." + want.request);
    EXPECT_EQ(m->output_type()->full_name(), service->file()->package() + "." + want.reply);
    EXPECT_FALSE(m->client_streaming());
    EXPECT_EQ(m->server_streaming(), want.server_streaming);
  }
}

}  // namespace rpccase
