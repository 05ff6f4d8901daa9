// A gRPC server of the test's own on 127.0.0.1 with a port chosen by the
// system, and a channel to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

namespace loopback {

// Answers every call that no registered service takes with status ABORTED
// and the full method path as the status message, so that a client can see
// on which path its call arrived.
class PathEchoService final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;
};

class Server {
 public:
  // Starts the server with the given services (not owned; they must outlive
  // the server) and, when not null, a generic service for every other path.
  explicit Server(const std::vector<grpc::Service*>& services,
                  grpc::CallbackGenericService* generic = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // False when the server could not be started.
  bool started() const { return server_ != nullptr && port_ > 0; }
  int port() const { return port_; }
  std::string address() const;
  // A new insecure channel to the server.
  std::shared_ptr<grpc::Channel> channel() const;

 private:
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace loopback
