/*
 * Provides a second loopback gRPC server helper and a generic service that reports the path of
 * each call it gets. PathEchoService finishes every call at once with ABORTED and the method path
 * as message, without reading the request, so a client test can read the path it used from the
 * returned status.
 */
#include "loopback_server.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace loopback {

grpc::ServerGenericBidiReactor* PathEchoService::CreateReactor(
    grpc::GenericCallbackServerContext* ctx) {
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(const std::string& method) {
      // Finishing in the constructor ends the call before any read or write; OnDone then frees the
      // reactor.
      Finish(grpc::Status(grpc::StatusCode::ABORTED, method));
    }
    void OnDone() override { delete this; }
  };
  return new Reactor(ctx->method());
}

Server::Server(const std::vector<grpc::Service*>& services, grpc::CallbackGenericService* generic) {
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose; BuildAndStart() fills in port_.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  for (grpc::Service* service : services) builder.RegisterService(service);
  if (generic != nullptr) builder.RegisterCallbackGenericService(generic);
  server_ = builder.BuildAndStart();
}

Server::~Server() {
  if (server_) server_->Shutdown();
}

std::string Server::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::shared_ptr<grpc::Channel> Server::channel() const {
  return grpc::CreateChannel(address(), grpc::InsecureChannelCredentials());
}

}  // namespace loopback
