/*
 * Starts an in-process gRPC server on a loopback port the system picks, and records calls through
 * a generic callback service. Each call the generic service gets has its own RecordingReactor,
 * which reads one request message, hands the method path and raw bytes to its MethodRecorder and
 * finishes with the recorder's fixed status without writing a reply.
 */
#include "loopback.h"

#include <utility>

namespace kavro4test {

LoopbackServer::LoopbackServer(grpc::Service* service, grpc::CallbackGenericService* generic)
    : LoopbackServer(std::vector<grpc::Service*>{service}, generic) {}

LoopbackServer::LoopbackServer(const std::vector<grpc::Service*>& services,
                               grpc::CallbackGenericService* generic) {
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick; BuildAndStart() writes the bound port into _port, which started()
  // checks along with _server.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &_port);
  for (grpc::Service* service : services) {
    if (service != nullptr) builder.RegisterService(service);
  }
  if (generic != nullptr) builder.RegisterCallbackGenericService(generic);
  _server = builder.BuildAndStart();
}

LoopbackServer::~LoopbackServer() {
  if (_server) _server->Shutdown();
}

std::string LoopbackServer::address() const {
  return "127.0.0.1:" + std::to_string(_port);
}

std::shared_ptr<grpc::Channel> LoopbackServer::channel() const {
  return grpc::CreateChannel(address(), grpc::InsecureChannelCredentials());
}

class RecordingReactor : public grpc::ServerGenericBidiReactor {
 public:
  RecordingReactor(MethodRecorder* recorder, std::string method)
      : _recorder(recorder), _method(std::move(method)) {
    // The one read starts in the constructor, and OnReadDone runs once for it.
    StartRead(&_request);
  }

  void OnReadDone(bool ok) override {
    MethodRecorder::Call call{_method, std::string()};
    std::vector<grpc::Slice> slices;
    // A call that ends without a message is still recorded, with an empty request; the slices of
    // the ByteBuffer are joined in order.
    if (ok && _request.Dump(&slices).ok()) {
      for (const grpc::Slice& s : slices)
        call.request.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    _recorder->record(std::move(call));
    Finish(_recorder->_answer);
  }

  // The reactor is created with new in CreateReactor and deletes itself once gRPC is done with the
  // call.
  void OnDone() override { delete this; }

 private:
  MethodRecorder* _recorder;
  std::string _method;
  grpc::ByteBuffer _request;
};

grpc::ServerGenericBidiReactor* MethodRecorder::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  return new RecordingReactor(this, ctx->method());
}

void MethodRecorder::record(Call call) {
  std::lock_guard<std::mutex> lock(_mutex);
  _calls.push_back(std::move(call));
}

std::vector<MethodRecorder::Call> MethodRecorder::calls() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _calls;
}

std::string MethodRecorder::lastMethod() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _calls.empty() ? std::string() : _calls.back().method;
}

}  // namespace kavro4test
