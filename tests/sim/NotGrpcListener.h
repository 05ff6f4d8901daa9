// A plain TCP listener on loopback that is no gRPC server at all: what a
// client meets when the controller's address and port belong to something
// else, or to a server that hangs.
//
//   kavro4sim::NotGrpcListener other(kavro4sim::NotGrpcListener::Mode::HttpOne);
//   ASSERT_TRUE(other.start());
//   ... connect to other.target() ...
#ifndef KAVRO4SIM_NOTGRPCLISTENER_H
#define KAVRO4SIM_NOTGRPCLISTENER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace kavro4sim {

class NotGrpcListener {
 public:
  enum class Mode {
    CloseAtOnce,  // accepts and closes the connection at once
    HttpOne,      // answers an HTTP/1.1 error response, then closes
    Garbage,      // answers bytes that are no protocol at all, then closes
    Echo,         // sends back whatever arrives, until the client closes
    Silent,       // reads what arrives and says nothing; closes after silence()
  };

  explicit NotGrpcListener(Mode mode,
                           std::chrono::milliseconds silence = std::chrono::milliseconds(1500));
  ~NotGrpcListener();
  NotGrpcListener(const NotGrpcListener&) = delete;
  NotGrpcListener& operator=(const NotGrpcListener&) = delete;

  // Listens on 127.0.0.1 with a port the system picks; false when that fails.
  bool start();
  void stop();
  int port() const { return port_; }
  std::string target() const;  // "127.0.0.1:<port>"
  std::size_t accepted() const { return accepted_; }

 private:
  void serve();

  Mode mode_;
  std::chrono::milliseconds silence_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

}  // namespace kavro4sim

#endif  // KAVRO4SIM_NOTGRPCLISTENER_H
