/*
 * Runs a loopback TCP server on one background thread that answers each accepted connection as the
 * construction mode says, so a client can be pointed at an address that is not a gRPC server.
 * start() binds, reads the chosen port back and launches serve(). serve() polls the listening
 * socket and every kept peer with a 20 ms timeout, handles the peers first and then at most one
 * new connection per round. stop() raises the atomic stopping_ flag, joins the thread and only
 * then closes the listening socket.
 */
#include "NotGrpcListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace kavro4sim {

namespace {

// Content-Length 11 matches the 11 bytes of "Bad Request"; the trailing NUL is not sent.
const char kHttpOne[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
    "Connection: close\r\n\r\nBad Request";
const char kGarbage[] = "\x17\x03\x03\x00\x02\x02\x28 this is no controller \xff\xfe\n";

// Loops over partial sends. MSG_NOSIGNAL keeps a peer that has already closed from raising
// SIGPIPE, and an error or a zero-byte send just ends the loop.
void sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// An open connection and the moment serve() closes it; Echo peers get time_point::max(), so only
// the client's close or a failed recv ends them.
struct Peer {
  int fd;
  std::chrono::steady_clock::time_point closeAt;
};

}  // namespace

NotGrpcListener::NotGrpcListener(Mode mode, std::chrono::milliseconds silence)
    : mode_(mode), silence_(silence) {}

NotGrpcListener::~NotGrpcListener() { stop(); }

std::string NotGrpcListener::target() const { return "127.0.0.1:" + std::to_string(port_); }

bool NotGrpcListener::start() {
  if (listenFd_ >= 0) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The zeroed port lets the system choose one, which getsockname then writes back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return false;
  }
  listenFd_ = fd;
  port_ = ntohs(addr.sin_port);
  // Reset so that a listener stopped earlier serves again.
  stopping_ = false;
  thread_ = std::thread([this] { serve(); });
  return true;
}

void NotGrpcListener::stop() {
  if (listenFd_ < 0) return;
  stopping_ = true;
  // Joining before the close keeps the serve thread from polling a closed descriptor.
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  listenFd_ = -1;
}

void NotGrpcListener::serve() {
  std::vector<Peer> peers;
  char buffer[4096];
  while (!stopping_) {
    std::vector<pollfd> fds;
    fds.push_back({listenFd_, POLLIN, 0});
    for (const Peer& p : peers) fds.push_back({p.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 20);

    const auto now = std::chrono::steady_clock::now();
    std::vector<Peer> kept;
    for (size_t i = 0; i < peers.size(); ++i) {
      Peer& p = peers[i];
      bool open = now < p.closeAt;
      // fds[i + 1] belongs to peers[i] because fds[0] is the listening socket and new peers are
      // appended only after this loop. Data from a Silent peer is read and dropped.
      if (open && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          open = false;
        } else if (mode_ == Mode::Echo) {
          sendAll(p.fd, buffer, static_cast<size_t>(n));
        }
      }
      if (open) {
        kept.push_back(p);
      } else {
        ::close(p.fd);
      }
    }
    peers.swap(kept);

    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      switch (mode_) {
        case Mode::CloseAtOnce:
          ::close(fd);
          break;
        case Mode::HttpOne:
          sendAll(fd, kHttpOne, sizeof kHttpOne - 1);
          ::close(fd);
          break;
        case Mode::Garbage:
          // sizeof rather than strlen, since the literal holds a zero byte.
          sendAll(fd, kGarbage, sizeof kGarbage - 1);
          ::close(fd);
          break;
        case Mode::Echo:
          peers.push_back({fd, std::chrono::steady_clock::time_point::max()});
          break;
        case Mode::Silent:
          peers.push_back({fd, now + silence_});
          break;
      }
    }
  }
  for (const Peer& p : peers) ::close(p.fd);
}

}  // namespace kavro4sim
