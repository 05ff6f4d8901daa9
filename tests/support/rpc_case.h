// One remote call made through a generated client stub with a default
// request, for tables of calls: which path a call arrives on, and what a
// server answers to it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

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

}  // namespace rpccase
