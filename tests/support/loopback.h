// A gRPC server of our own on 127.0.0.1 with a port the system chooses, and a
// generic service that records the method path and request bytes of every
// call it receives.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kavro4test {

class LoopbackServer {
 public:
  // Either argument may be null; a call that no registered service takes
  // goes to the generic one.
  explicit LoopbackServer(grpc::Service* service,
                          grpc::CallbackGenericService* generic = nullptr);
  // Several services on one server, as the controller serves them.
  explicit LoopbackServer(const std::vector<grpc::Service*>& services,
                          grpc::CallbackGenericService* generic = nullptr);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool started() const { return _server != nullptr && _port > 0; }
  std::string address() const;
  std::shared_ptr<grpc::Channel> channel() const;

 private:
  std::unique_ptr<grpc::Server> _server;
  int _port = 0;
};

// Answers every call with `answer` after reading its one request message.
class MethodRecorder : public grpc::CallbackGenericService {
 public:
  struct Call {
    std::string method;
    std::string request;
  };

  explicit MethodRecorder(grpc::Status answer = grpc::Status(grpc::StatusCode::ABORTED, "recorded"))
      : _answer(std::move(answer)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  std::vector<Call> calls() const;
  // Method path of the last call received, or "" when none.
  std::string lastMethod() const;

 private:
  friend class RecordingReactor;
  void record(Call call);

  grpc::Status _answer;
  mutable std::mutex _mutex;
  std::vector<Call> _calls;
};

}  // namespace kavro4test
