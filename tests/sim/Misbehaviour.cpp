/*
 * Injects faults into the simulator's replies through a gRPC server interceptor. A Misbehaviour
 * owns a shared State of per-method rules, and its constructor registers a factory with the
 * ControllerSim, so each call gets a MisbehavingInterceptor. That interceptor counts the call
 * against the rules once, when it is created, and if the call is chosen it acts at the first
 * outgoing message or status. Reply bytes are rewritten by misdoReply, which writes protobuf wire
 * encoding by hand and looks up reply fields in the generated descriptor pool. Disconnect shuts
 * the call's TCP socket, found by its peer address, and Silence waits on the State's condition
 * variable, which the destructor signals.
 */
#include "Misbehaviour.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include "ControllerSim.h"

namespace kavro4sim {

const char* const kGarbageReply = "\x0f\xff\xff\xff";

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// ---- Wire encoding

enum WireType { kVarint = 0, kFixed64 = 1, kLength = 2, kStartGroup = 3, kFixed32 = 5 };

// Base-128 varint: the low seven bits go first and the high bit marks that more bytes follow, so
// 300 gives 0xAC 0x02.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// The tag is the field number shifted left three bits, with the wire type in the low bits; field
// 1000 with kLength gives varint 8002.
void putTag(std::string& out, int field, WireType type) {
  putVarint(out, (static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(type));
}

// `bytes` may itself be an encoded message, which is how misdoReply nests fields.
void putLength(std::string& out, int field, const std::string& bytes) {
  putTag(out, field, kLength);
  putVarint(out, bytes.size());
  out += bytes;
}

// Turns "ControlInfo/GetVersion" into "kavro4.rpc.ControlInfo.GetVersion" and returns that
// method's output type; null when there is no slash or the pool has no such method.
const Descriptor* replyType(const std::string& method) {
  // "Service/Method" -> "kavro4.rpc.Service.Method"
  std::string full = "kavro4.rpc." + method;
  const size_t slash = full.find('/');
  if (slash == std::string::npos) return nullptr;
  full[slash] = '.';
  const google::protobuf::MethodDescriptor* m =
      google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(full);
  return m ? m->output_type() : nullptr;
}

// Field numbers leading from `type` to its first text field, depth first in
// declaration order; empty when there is none within a few levels.
std::vector<int> textFieldPath(const Descriptor* type, int depth = 0) {
  // The depth cap also ends recursion through message types that contain themselves.
  if (type == nullptr || depth > 4) return {};
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    // Only string fields count, not bytes fields.
    if (f->type() == FieldDescriptor::TYPE_STRING) return {f->number()};
    if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
      std::vector<int> rest = textFieldPath(f->message_type(), depth + 1);
      if (!rest.empty()) {
        rest.insert(rest.begin(), f->number());
        return rest;
      }
    }
  }
  return {};
}

// Every field of `type` once, with a wire type that does not fit it.
std::string mismatchedWireTypes(const Descriptor* type) {
  std::string out;
  if (type == nullptr) {
    // With no known reply type, fields 1 to 15 each get a four-byte fixed32 value.
    for (int f = 1; f <= 15; ++f) {
      putTag(out, f, kFixed32);
      out.append(4, '\x01');
    }
    return out;
  }
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    switch (FieldDescriptor::TypeToCppType(f->type())) {
      // String and message fields expect length-delimited data, so a varint does not fit them; a
      // float expects four bytes and gets eight.
      case FieldDescriptor::CPPTYPE_STRING:
      case FieldDescriptor::CPPTYPE_MESSAGE:
        putTag(out, f->number(), kVarint);
        putVarint(out, 3);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        putTag(out, f->number(), kFixed64);
        out.append(8, '\x01');
        break;
      default:  // varint and 64-bit fixed types
        putTag(out, f->number(), kFixed32);
        out.append(4, '\x01');
        break;
    }
  }
  return out;
}

// 5 << 20 = 5,242,880 bytes.
const size_t kOversize = 5u << 20;

}  // namespace

// True only when the method is found and a string field lies within the depth limit of
// textFieldPath.
bool replyHoldsText(const std::string& method) { return !textFieldPath(replyType(method)).empty(); }

std::string misdoReply(const std::string& method, Misdeed misdeed, const std::string& serialized) {
  switch (misdeed) {
    case Misdeed::Garbage:
      return kGarbageReply;
    case Misdeed::UnendedGroup: {
      std::string out;
      // Field 1 opens a group and field 2 = 1 follows, but no end-group tag comes, so the input
      // ends inside the group.
      putTag(out, 1, kStartGroup);
      putTag(out, 2, kVarint);
      putVarint(out, 1);
      return out;
    }
    case Misdeed::Truncated:
      // The last byte belongs to the last field's value (or is its tag), so
      // the rest never parses.
      if (serialized.empty()) return std::string(1, '\x0a');
      return serialized.substr(0, serialized.size() - 1);
    case Misdeed::InvalidUtf8: {
      // For a path {2, 4}, field 4 is built with the invalid text and then wrapped as field 2. The
      // loop runs i from size-2 down to 0, wrapping from the innermost field outwards.
      const std::vector<int> path = textFieldPath(replyType(method));
      std::string inner;
      if (path.empty()) {
        // With no text field in the reply type, the invalid text goes into unknown field 1000
        // after the real reply.
        putLength(inner, 1000, kInvalidUtf8);
        return serialized + inner;
      }
      putLength(inner, path.back(), kInvalidUtf8);
      for (size_t i = path.size() - 1; i-- > 0;) {
        std::string outer;
        putLength(outer, path[i], inner);
        inner.swap(outer);
      }
      // A later occurrence of a field overrides or merges into the earlier.
      return serialized + inner;
    }
    case Misdeed::EmptyBytes:
      return "";
    case Misdeed::MismatchedWireTypes:
      return mismatchedWireTypes(replyType(method));
    case Misdeed::UnknownAdded: {
      std::string out = serialized;
      // Unknown fields 1000 (length-delimited), 1001 (varint 42) and 1002 (eight bytes of fixed64)
      // are appended.
      putLength(out, 1000, "unknown");
      putTag(out, 1001, kVarint);
      putVarint(out, 42);
      putTag(out, 1002, kFixed64);
      out.append(8, '\x07');
      return out;
    }
    case Misdeed::Oversized: {
      std::string out = serialized;
      putTag(out, 1000, kLength);
      // The length prefix announces exactly the bytes that follow, so the message is well formed
      // and only too large.
      putVarint(out, kOversize);
      out.append(kOversize, 'x');
      return out;
    }
    // These are done by the interceptor on the call rather than on the bytes, and Raw's bytes come
    // from the rule.
    case Misdeed::Disconnect:
    case Misdeed::Silence:
    case Misdeed::Raw:
      break;
  }
  return serialized;
}

// ---------------------------------------------------------------------------

namespace {

// times < 0 never runs out, and a positive value counts the bad answers left. skip counts the good
// answers still to give first. delay is used only by Silence and bytes only by Raw.
struct Rule {
  Misdeed misdeed = Misdeed::Garbage;
  int times = -1;
  int skip = 0;
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

// An address and port as IPv6 (IPv4 as an IPv4-mapped address), for
// comparing a socket's peer with gRPC's name of it.
struct Endpoint {
  in6_addr addr{};
  uint16_t port = 0;  // network order
};

// IPv4 becomes ::ffff:a.b.c.d, so the same peer compares equal whether it was seen on an IPv4
// socket or an IPv6 one. Ports stay in network order on both sides. Other families, such as Unix
// sockets, give false.
bool endpointOf(const sockaddr_storage& sa, Endpoint* e) {
  if (sa.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
    e->addr = a->sin6_addr;
    e->port = a->sin6_port;
    return true;
  }
  if (sa.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
    std::memset(&e->addr, 0, sizeof e->addr);
    e->addr.s6_addr[10] = 0xFF;
    e->addr.s6_addr[11] = 0xFF;
    std::memcpy(&e->addr.s6_addr[12], &a->sin_addr, 4);
    e->port = a->sin_port;
    return true;
  }
  return false;
}

// Shuts the server's end of the TCP connection from `peer` ("ipv4:a.b.c.d:port"
// or "ipv6:[addr]:port", as gRPC names a call's peer) down, so that the
// client sees the connection end in the middle of its call.
bool cutConnection(const std::string& peer) {
  sockaddr_storage sa{};
  // The port follows the last colon, which also holds for bracketed IPv6 addresses with colons
  // inside.
  const size_t colon = peer.rfind(':');
  if (colon == std::string::npos) return false;
  const auto port = htons(static_cast<uint16_t>(std::atoi(peer.c_str() + colon + 1)));
  if (peer.rfind("ipv4:", 0) == 0) {
    auto* a = reinterpret_cast<sockaddr_in*>(&sa);
    a->sin_family = AF_INET;
    a->sin_port = port;
    if (inet_pton(AF_INET, peer.substr(5, colon - 5).c_str(), &a->sin_addr) != 1) return false;
  } else if (peer.rfind("ipv6:[", 0) == 0 && colon > 7) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
    a->sin6_family = AF_INET6;
    a->sin6_port = port;
    // For "ipv6:[::1]:5000" the colon is at 10, so substr(6, 3) gives "::1"; colon > 7 keeps that
    // length at least 1.
    if (inet_pton(AF_INET6, peer.substr(6, colon - 7).c_str(), &a->sin6_addr) != 1) return false;
  } else {
    return false;
  }
  Endpoint want;
  endpointOf(sa, &want);

  bool cut = false;
  // Walks every descriptor of this process. A test client in the same process has the server's
  // address as its peer, so only the server's accepted socket matches the client's address and
  // port.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  while (dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    // Standard streams and the directory's own descriptor are skipped; "." and ".." give 0 from
    // atoi.
    if (fd <= 2 || fd == dirfd(dir)) continue;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage got{};
    socklen_t gotLen = sizeof got;
    Endpoint e2;
    // Listening sockets have no peer, so getpeername fails and they are passed over.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&got), &gotLen) != 0 ||
        !endpointOf(got, &e2)) {
      continue;
    }
    if (e2.port == want.port && std::memcmp(&e2.addr, &want.addr, sizeof want.addr) == 0) {
      ::shutdown(fd, SHUT_RDWR);
      cut = true;
    }
  }
  closedir(dir);
  return cut;
}

std::string shortMethodName(const char* path) {
  // "/kavro4.rpc.Service/Method" -> "Service/Method"
  std::string m = path ? path : "";
  // "/kavro4.rpc.ControlInfo/GetVersion": the slash after the service and the last dot before it
  // leave "ControlInfo/GetVersion".
  const size_t slash = m.find('/', 1);
  const size_t dot = m.rfind('.', slash);
  if (slash == std::string::npos || dot == std::string::npos) return m;
  return m.substr(dot + 1);
}

}  // namespace

struct Misbehaviour::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool ending = false;
  std::map<std::string, Rule> rules;
  size_t done = 0;

  // Counts a call of `method`; true with the rule when it is to misbehave.
  bool take(const std::string& method, Rule* rule) {
    std::lock_guard<std::mutex> l(mutex);
    auto it = rules.find(method);
    if (it == rules.end()) return false;
    // Skipped calls count toward neither times nor done.
    if (it->second.skip > 0) {
      --it->second.skip;
      return false;
    }
    *rule = it->second;
    if (it->second.times > 0 && --it->second.times == 0) rules.erase(it);
    ++done;
    return true;
  }

  // Returns early once ending is set, so destroying the Misbehaviour releases any delayed reply at
  // once.
  void sleep(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> l(mutex);
    wake.wait_for(l, delay, [this] { return ending; });
  }
};

namespace {

class MisbehavingInterceptor : public grpc::experimental::Interceptor {
 public:
  MisbehavingInterceptor(std::shared_ptr<Misbehaviour::State> state,
                         grpc::experimental::ServerRpcInfo* info)
      : state_(std::move(state)), info_(info), method_(shortMethodName(info->method())) {
    // The decision is made once, at creation, so every call counts against skip and times even if
    // it never sends anything.
    active_ = state_->take(method_, &rule_);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (active_) {
      const bool message =
          methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE);
      const bool status =
          methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS);
      // Acts at a stream's first message, or at the status when no message comes first; every
      // later hook passes through untouched.
      if (message || status) {
        active_ = false;
        misbehave(message ? methods->GetSerializedSendMessage() : nullptr);
      }
    }
    methods->Proceed();
  }

 private:
  void misbehave(grpc::ByteBuffer* reply) {
    switch (rule_.misdeed) {
      case Misdeed::Silence:
        // Sleeping inside Intercept, before Proceed, holds the reply back for the delay.
        state_->sleep(rule_.delay);
        return;
      case Misdeed::Disconnect:
        cutConnection(info_->server_context()->peer());
        return;
      default:
        break;
    }
    if (reply == nullptr) return;  // the call ends with a failed status
    std::string bytes;
    if (rule_.misdeed == Misdeed::Raw) {
      bytes = rule_.bytes;
    } else {
      std::vector<grpc::Slice> slices;
      std::string serialized;
      // If Dump fails, serialized stays empty and the misdeed works from an empty reply.
      if (reply->Dump(&slices).ok()) {
        for (const grpc::Slice& s : slices) {
          serialized.append(reinterpret_cast<const char*>(s.begin()), s.size());
        }
      }
      bytes = misdoReply(method_, rule_.misdeed, serialized);
    }
    // The replaced buffer is what gRPC sends on Proceed.
    grpc::Slice slice(bytes);
    *reply = grpc::ByteBuffer(&slice, 1);
  }

  std::shared_ptr<Misbehaviour::State> state_;
  grpc::experimental::ServerRpcInfo* info_;
  std::string method_;
  Rule rule_;
  bool active_ = false;
};

class MisbehavingFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit MisbehavingFactory(std::shared_ptr<Misbehaviour::State> state)
      : state_(std::move(state)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    return new MisbehavingInterceptor(state_, info);
  }

 private:
  std::shared_ptr<Misbehaviour::State> state_;
};

}  // namespace

Misbehaviour::Misbehaviour(ControllerSim& sim) : state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  // The lambda holds its own shared_ptr, so the factory made at each start(), and its
  // interceptors, keep State alive after the Misbehaviour is gone.
  sim.addInterceptor([state] { return std::make_unique<MisbehavingFactory>(state); });
}

Misbehaviour::~Misbehaviour() {
  {
    std::lock_guard<std::mutex> l(state_->mutex);
    // ending is never reset, and with the rules cleared, every later call passes through
    // unchanged.
    state_->ending = true;
    state_->rules.clear();
  }
  state_->wake.notify_all();
}

void Misbehaviour::set(const std::string& method, Misdeed misdeed, int times, int skip) {
  Rule rule;
  rule.misdeed = misdeed;
  rule.times = times;
  rule.skip = skip;
  std::lock_guard<std::mutex> l(state_->mutex);
  // times == 0 only removes any rule for the method.
  if (times == 0) {
    state_->rules.erase(method);
  } else {
    state_->rules[method] = rule;
  }
}

void Misbehaviour::silence(const std::string& method, std::chrono::milliseconds delay, int times,
                           int skip) {
  set(method, Misdeed::Silence, times, skip);
  std::lock_guard<std::mutex> l(state_->mutex);
  auto it = state_->rules.find(method);
  if (it != state_->rules.end()) it->second.delay = delay;
}

void Misbehaviour::raw(const std::string& method, std::string bytes, int times, int skip) {
  set(method, Misdeed::Raw, times, skip);
  std::lock_guard<std::mutex> l(state_->mutex);
  auto it = state_->rules.find(method);
  if (it != state_->rules.end()) it->second.bytes = std::move(bytes);
}

void Misbehaviour::clear() {
  std::lock_guard<std::mutex> l(state_->mutex);
  state_->rules.clear();
}

size_t Misbehaviour::done() const {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->done;
}

}  // namespace kavro4sim
