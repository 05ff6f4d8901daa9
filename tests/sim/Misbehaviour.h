// A controller that misbehaves on request: per call of a method, the
// simulator answers bytes that are no valid reply, a reply too large for a
// client to take, nothing at all for a while, or closes the connection in
// the middle of the call.
//
//   kavro4sim::ControllerSim sim;
//   kavro4sim::Misbehaviour bad(sim);      // before sim.start()
//   bad.set("DataStream/GetConfig", kavro4sim::Misdeed::Truncated);
//   bad.set("ControlInfo/RegMapAccess", kavro4sim::Misdeed::Disconnect, 1, 2);
//   bad.silence("ControlInfo/GetVersion", std::chrono::milliseconds(1500));
//
// Method names are those of SimCore ("Service/Method"). The service answers
// the call as always (its state changes, its failures and odd replies from
// SimCore apply); the misdeed is done to what it sends, at the level of the
// serialized reply and the TCP connection, by a server interceptor that this
// object adds to the simulator. For a server stream it applies to the first
// message. The object may go before the simulator does.
#ifndef KAVRO4SIM_MISBEHAVIOUR_H
#define KAVRO4SIM_MISBEHAVIOUR_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kavro4sim {

class ControllerSim;

enum class Misdeed {
  // Bytes that no client can parse as the reply:
  Garbage,       // a tag of the undefined wire type 7
  UnendedGroup,  // a group that is started and never ended
  Truncated,     // the real reply without its last byte (a lone tag when empty)
  InvalidUtf8,   // the real reply with its first text field not UTF-8 (when the
                 // reply type has none, an unknown field that is not UTF-8)
  // Bytes that parse, with every field at its default:
  EmptyBytes,           // zero bytes
  MismatchedWireTypes,  // every field of the reply type once, with a wire type
                        // that does not fit it, so that it stays an unknown field
  // The real reply, but more of it:
  UnknownAdded,  // followed by fields that the reply type does not have
  Oversized,     // followed by an unknown field of 5 MiB, beyond a client's
                 // default limit of 4 MiB for a received message
  // The call itself:
  Disconnect,  // the connection is closed instead of answering
  Silence,     // the real reply after a delay (silence())
  Raw,         // the bytes given to raw()
};

// Bytes that are no valid message and make every client fail to parse them.
extern const char* const kGarbageReply;

// True when the reply type of `method` ("Service/Method") holds a text
// field, directly or in a message field, so that Misdeed::InvalidUtf8 can
// make its reply unreadable. False for a method that does not exist.
bool replyHoldsText(const std::string& method);

// The reply `serialized` (of the reply type of `method`) as `misdeed` makes
// it; Disconnect and Silence leave it as it is.
std::string misdoReply(const std::string& method, Misdeed misdeed, const std::string& serialized);

class Misbehaviour {
 public:
  // Adds the interceptor to `sim`; effective from its next start().
  explicit Misbehaviour(ControllerSim& sim);
  ~Misbehaviour();
  Misbehaviour(const Misbehaviour&) = delete;
  Misbehaviour& operator=(const Misbehaviour&) = delete;

  // Misbehaves on the calls of `method`: the first `skip` calls are answered
  // well, then `times` calls (times < 0: every one) badly. A later set() for
  // the same method replaces the earlier one.
  void set(const std::string& method, Misdeed misdeed, int times = -1, int skip = 0);
  // Misdeed::Silence with its delay.
  void silence(const std::string& method, std::chrono::milliseconds delay, int times = -1,
               int skip = 0);
  // Misdeed::Raw with the bytes to answer.
  void raw(const std::string& method, std::string bytes, int times = -1, int skip = 0);
  void clear();

  // How many calls were answered badly so far.
  std::size_t done() const;

  struct State;  // shared with the interceptor

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kavro4sim

#endif  // KAVRO4SIM_MISBEHAVIOUR_H
