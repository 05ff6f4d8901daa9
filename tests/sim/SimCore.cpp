/*
 * Implements SimCore's recording and injection, each public method holding mutex_ for its whole
 * run. Every served call passes through enterLocked(), which stores a deep copy of the request,
 * wakes waitForCalls() and then picks either an injected failure or the odd reply and hook for the
 * method.
 */
#include "SimCore.h"

namespace kavro4sim {

const char* const kInvalidUtf8 = "bad\xff\xfetext";

void SimCore::failCall(const std::string& method, grpc::StatusCode code,
                       const std::string& message, int times, int skip) {
  Lock l(mutex_);
  // times 0 removes the failure. A negative times stays negative as remaining and is never counted
  // down, so the method fails forever.
  if (times == 0) {
    failures_.erase(method);
  } else {
    failures_[method] = Failure{grpc::Status(code, message), times, skip};
  }
}

void SimCore::clearFailure(const std::string& method) {
  Lock l(mutex_);
  failures_.erase(method);
}

void SimCore::setOddReply(const std::string& method, OddReply odd) {
  Lock l(mutex_);
  if (odd == OddReply::None) {
    odd_.erase(method);
  } else {
    odd_[method] = odd;
  }
}

void SimCore::setReplyHook(const std::string& method, ReplyHook hook) {
  Lock l(mutex_);
  if (hook) {
    hooks_[method] = std::move(hook);
  } else {
    hooks_.erase(method);
  }
}

void SimCore::clearInjections() {
  Lock l(mutex_);
  failures_.clear();
  odd_.clear();
  hooks_.clear();
}

std::vector<RecordedCall> SimCore::calls() const {
  Lock l(mutex_);
  return calls_;
}

std::vector<RecordedCall> SimCore::calls(const std::string& method) const {
  Lock l(mutex_);
  std::vector<RecordedCall> out;
  for (const RecordedCall& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

size_t SimCore::callCount(const std::string& method) const {
  Lock l(mutex_);
  size_t n = 0;
  for (const RecordedCall& c : calls_) {
    if (c.method == method) ++n;
  }
  return n;
}

void SimCore::clearCalls() {
  Lock l(mutex_);
  calls_.clear();
}

bool SimCore::waitForCalls(const std::string& method, size_t n,
                           std::chrono::milliseconds timeout) const {
  Lock l(mutex_);
  // The predicate is checked again after each notify from enterLocked(); n 0 returns true at once.
  return callsCv_.wait_for(l, timeout, [&] {
    size_t count = 0;
    for (const RecordedCall& c : calls_) {
      if (c.method == method) ++count;
    }
    return count >= n;
  });
}

SimCore::Entry SimCore::enterLocked(const std::string& method,
                                    const google::protobuf::Message& request) {
  // New() makes an object of the request's own type, so RecordedCall::as() can dynamic_cast it.
  std::shared_ptr<google::protobuf::Message> copy(request.New());
  copy->CopyFrom(request);
  calls_.push_back(RecordedCall{method, std::move(copy)});
  callsCv_.notify_all();

  Entry entry;
  auto f = failures_.find(method);
  // Example, failCall(m, code, msg, 2, 1): the first call only drops skip to 0 and answers
  // normally, the next two fail and the second of them erases the entry, and the fourth answers
  // normally. A failing entry carries no odd reply or hook.
  if (f != failures_.end() && f->second.skip > 0) {
    --f->second.skip;
  } else if (f != failures_.end()) {
    entry.status = f->second.status;
    if (f->second.remaining > 0 && --f->second.remaining == 0) failures_.erase(f);
    return entry;
  }
  auto o = odd_.find(method);
  if (o != odd_.end()) entry.odd = o->second;
  auto h = hooks_.find(method);
  if (h != hooks_.end()) entry.hook = h->second;
  return entry;
}

}  // namespace kavro4sim
