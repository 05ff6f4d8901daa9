// Recording and failure injection shared by every service of the controller
// simulator.
//
// Each call a service receives is recorded, in order of arrival, as its
// method name ("Service/Method", e.g. "ControlInfo/RegMapAccess" or
// "Timepix4/ReadReg") and a copy of its request. Before a service answers, a
// test may have told the core to
//   - fail the call with a status code and message (failCall), forever or
//     for the next n calls of that method;
//   - answer with a reply that a well-behaved controller would not send
//     (setOddReply: an empty list, too many items, text that is not UTF-8;
//     what each means is up to the service and documented with it);
//   - edit the reply the service built, just before it is sent
//     (setReplyHook), for anything the two above do not cover.
//
// All state is guarded by one mutex (gRPC serves calls on its own threads).
// A service implements a unary call as
//
//   grpc::Status ReadReg(grpc::ServerContext*, const ReadRegRequest* req,
//                        ReadRegReply* reply) override {
//     return core_.handle("Timepix4/ReadReg", *req, reply, [&](OddReply odd) {
//       ... fill *reply from state guarded by core_.mutex() ...
//       return grpc::Status::OK;
//     });
//   }
//
// handle() records the request, returns an injected failure without calling
// the lambda, otherwise runs the lambda with the mutex held and then applies
// a reply hook (outside the mutex). Test code that touches a service's state
// takes core.lock() first.
#ifndef KAVRO4SIM_SIMCORE_H
#define KAVRO4SIM_SIMCORE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

namespace kavro4sim {

enum class OddReply {
  None,
  EmptyList,    // a list reply without any item
  TooMany,      // a list reply with more items than asked for or expected
  InvalidText,  // text fields holding bytes that are not valid UTF-8
};

// Bytes that are not valid UTF-8; a client fails to parse a reply holding
// them in a string field.
extern const char* const kInvalidUtf8;

struct RecordedCall {
  std::string method;  // "Service/Method"
  std::shared_ptr<const google::protobuf::Message> request;

  // The request as its generated type, e.g. call.as<RegMapActionList>().
  template <class T>
  const T& as() const {
    return dynamic_cast<const T&>(*request);
  }
};

class SimCore {
 public:
  using Lock = std::unique_lock<std::mutex>;
  using ReplyHook = std::function<void(google::protobuf::Message& reply)>;

  SimCore() = default;
  SimCore(const SimCore&) = delete;
  SimCore& operator=(const SimCore&) = delete;
  virtual ~SimCore() = default;

  Lock lock() const { return Lock(mutex_); }
  std::mutex& mutex() const { return mutex_; }

  // ---- Failure injection (by method name "Service/Method").
  // times < 0: every following call fails; otherwise the next `times` calls.
  // The first `skip` calls still succeed (e.g. skip 1: fail the second).
  void failCall(const std::string& method, grpc::StatusCode code, const std::string& message,
                int times = -1, int skip = 0);
  void clearFailure(const std::string& method);
  void setOddReply(const std::string& method, OddReply odd);
  // The hook receives the reply message (of the method's reply type; for a
  // server stream each message written) before it is sent.
  void setReplyHook(const std::string& method, ReplyHook hook);
  // Drops every injected failure, odd reply and hook.
  void clearInjections();

  // ---- Recorded calls.
  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(const std::string& method) const;
  size_t callCount(const std::string& method) const;
  void clearCalls();
  // Waits until `method` was called at least n times; false on time-out.
  bool waitForCalls(const std::string& method, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

  // ---- For service implementations.
  struct Entry {
    grpc::Status status;  // not OK: answer with it at once
    OddReply odd = OddReply::None;
    ReplyHook hook;
  };
  // Records the call and says how to answer it. The mutex must be held.
  Entry enterLocked(const std::string& method, const google::protobuf::Message& request);

  template <class Request, class Reply, class Fill>
  grpc::Status handle(const std::string& method, const Request& request, Reply* reply,
                      Fill&& fill) {
    Entry entry;
    grpc::Status status;
    {
      Lock l(mutex_);
      entry = enterLocked(method, request);
      if (!entry.status.ok()) return entry.status;
      status = fill(entry.odd);
    }
    if (status.ok() && entry.hook) entry.hook(*reply);
    return status;
  }

 protected:
  mutable std::mutex mutex_;
  mutable std::condition_variable callsCv_;

 private:
  struct Failure {
    grpc::Status status;
    int remaining = -1;
    int skip = 0;
  };
  std::vector<RecordedCall> calls_;
  std::map<std::string, Failure> failures_;
  std::map<std::string, OddReply> odd_;
  std::map<std::string, ReplyHook> hooks_;
};

}  // namespace kavro4sim

#endif  // KAVRO4SIM_SIMCORE_H
