/*
 * Serves the Timepix4 RPCs from per-chip maps that live in this object but are guarded by the
 * simulator's mutex. Each test setter takes sim_.lock(), and each unary RPC runs its body through
 * sim_.handle(), which records the call, applies injected failures and holds that same mutex while
 * the body reads or writes the maps. Register sizes come from the Xpx4RegMap tables, chosen per
 * chip by its type in the simulator's chip list, unless setReplySize overrides an address.
 * PacketReadout streams, so it calls enterLocked() itself and writes outside the lock.
 */
#include "Timepix4Sim.h"

#include <chrono>
#include <thread>
#include <utility>

#include "Xpx4RegMap.h"

namespace kavro4sim {

using grpc::ServerContext;
using grpc::Status;
namespace rpc = kavro4::rpc;

Timepix4Sim::Timepix4Sim(ControllerSim& sim) : sim_(sim) {}

std::shared_ptr<Timepix4Sim> Timepix4Sim::attach(ControllerSim& sim) {
  auto service = std::make_shared<Timepix4Sim>(sim);
  sim.addService(service);
  return service;
}

void Timepix4Sim::setChipReg(uint32_t idx, int addr, const std::string& wire) {
  SimCore::Lock l = sim_.lock();
  regs_[idx][addr] = wire;
}

std::string Timepix4Sim::chipReg(uint32_t idx, int addr) const {
  SimCore::Lock l = sim_.lock();
  auto chip = regs_.find(idx);
  if (chip == regs_.end()) return std::string();
  auto item = chip->second.find(addr);
  return item == chip->second.end() ? std::string() : item->second;
}

void Timepix4Sim::setReplySize(int addr, int bytes) {
  SimCore::Lock l = sim_.lock();
  // Any negative size removes the override; 0 is kept and makes reads of that address answer no
  // bytes.
  if (bytes < 0)
    replySize_.erase(addr);
  else
    replySize_[addr] = bytes;
}

int Timepix4Sim::registerBytes(uint32_t idx, int addr) const {
  SimCore::Lock l = sim_.lock();
  return registerBytesLocked(idx, addr);
}

// A chip index missing from the chip list falls back to the Timepix4 tables; an address the table
// does not hold gives 0.
int Timepix4Sim::registerBytesLocked(uint32_t idx, int addr) const {
  bool medipix4 = false;
  for (const rpc::PixelChipInfo& chip : sim_.stateLocked().chips.items()) {
    if (chip.idx() == idx) {
      medipix4 = chip.type() == rpc::MEDIPIX4;
      break;
    }
  }
  const kavro4::Xpx4RegMap map(medipix4);
  const tpx4reg_s* reg = map.selectRegister(addr);
  return reg != nullptr ? reg->bytes : 0;
}

int Timepix4Sim::replyBytesLocked(uint32_t idx, int addr) const {
  auto it = replySize_.find(addr);
  return it != replySize_.end() ? it->second : registerBytesLocked(idx, addr);
}

void Timepix4Sim::setReadoutConfig(uint32_t idx, const rpc::Tpx4ReadoutConfig& config) {
  SimCore::Lock l = sim_.lock();
  readout_[idx] = config;
}

void Timepix4Sim::setPackets(uint32_t idx, std::vector<std::vector<uint64_t>> messages) {
  SimCore::Lock l = sim_.lock();
  packets_[idx] = std::move(messages);
}

void Timepix4Sim::holdPacketStreamOpen(bool hold) {
  SimCore::Lock l = sim_.lock();
  holdOpen_ = hold;
}

namespace {

// Four hex digits from the low 16 bits, e.g. 0xCC02 and 0x1CC02 both give "0xCC02".
std::string hexAddr(int addr) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(addr >> shift) & 0xF];
  return out;
}

}  // namespace

Status Timepix4Sim::ReadReg(ServerContext*, const rpc::ReadRegRequest* req, rpc::ReadRegReply* reply) {
  return sim_.handle("Timepix4/ReadReg", *req, reply, [&](OddReply odd) {
    if (req->count() < 1) return Status(grpc::StatusCode::INVALID_ARGUMENT, "count must be at least 1");
    std::string data;
    for (int i = 0; i < req->count(); ++i) {
      const int addr = req->addr() + i;
      const int size = replyBytesLocked(req->idx(), addr);
      // An override from setReplySize counts as a register, so an address outside the table
      // becomes readable once a size is set for it.
      if (registerBytesLocked(req->idx(), addr) == 0 && replySize_.count(addr) == 0)
        return Status(grpc::StatusCode::NOT_FOUND, "no register at " + hexAddr(addr));
      std::string item;
      auto chip = regs_.find(req->idx());
      if (chip != regs_.end() && chip->second.count(addr) != 0) item = chip->second.at(addr);
      // Items are in wire order, most significant byte first, so padding goes in front and cutting
      // drops leading bytes: with size 2, "\xA5" becomes "\0\xA5" and "\x01\x02\x03" becomes
      // "\x02\x03".
      const auto want = static_cast<size_t>(size);
      if (item.size() < want)
        item.insert(0, want - item.size(), '\0');
      else
        item.erase(0, item.size() - want);
      data += item;
    }
    reply->set_idx(req->idx());
    reply->set_addr(req->addr());
    reply->set_count(req->count());
    reply->set_stride(req->stride());
    // stride is echoed back without use, the addresses having stepped by 1. A NOT_FOUND above
    // returns before any of these fields is set.
    if (odd != OddReply::EmptyList) reply->set_data(data);
    return Status::OK;
  });
}

Status Timepix4Sim::WriteReg(ServerContext*, const rpc::WriteRegRequest* req, rpc::WriteRegReply* reply) {
  return sim_.handle("Timepix4/WriteReg", *req, reply, [&](OddReply) {
    if (req->count() < 1) return Status(grpc::StatusCode::INVALID_ARGUMENT, "count must be at least 1");
    // Integer division: 5 bytes for count 2 give 2-byte items at offsets 0 and 2 and drop the last
    // byte. Items are stored as sent; ReadReg cuts or pads them to size.
    const size_t s = req->data().size() / static_cast<size_t>(req->count());
    for (int i = 0; i < req->count(); ++i) {
      const int addr = req->addr() + i;
      if (registerBytesLocked(req->idx(), addr) == 0 && replySize_.count(addr) == 0)
        return Status(grpc::StatusCode::NOT_FOUND, "no register at " + hexAddr(addr));
    }
    // Stores only after every address passed the check, so a NOT_FOUND leaves regs_ unchanged.
    for (int i = 0; i < req->count(); ++i)
      regs_[req->idx()][req->addr() + i] = req->data().substr(static_cast<size_t>(i) * s, s);
    reply->set_idx(req->idx());
    return Status::OK;
  });
}

Status Timepix4Sim::ReadoutGetConfig(ServerContext*, const rpc::ChipIndex* req, rpc::Tpx4ReadoutConfig* reply) {
  return sim_.handle("Timepix4/ReadoutGetConfig", *req, reply, [&](OddReply) {
    auto it = readout_.find(req->idx());
    if (it != readout_.end()) {
      *reply = it->second;
    } else {
      // Cleared so that only idx is set and every other field keeps its default.
      reply->Clear();
      reply->set_idx(static_cast<int32_t>(req->idx()));
    }
    return Status::OK;
  });
}

Status Timepix4Sim::PixelMatrixReset(ServerContext*, const rpc::ChipIndex* req, rpc::Empty* reply) {
  // Nothing to change, yet going through handle() still records the call and applies failures and
  // hooks.
  return sim_.handle("Timepix4/PixelMatrixReset", *req, reply, [&](OddReply) { return Status::OK; });
}

Status Timepix4Sim::PacketReadout(ServerContext* ctx, const rpc::ChipIndex* req,
                                  grpc::ServerWriter<rpc::Tpx4Packets>* writer) {
  // Messages are built under the lock and written after it is released, so a slow client does not
  // keep the mutex from other calls and from the tests.
  std::vector<rpc::Tpx4Packets> messages;
  SimCore::ReplyHook hook;
  bool hold = false;
  {
    SimCore::Lock l = sim_.lock();
    SimCore::Entry entry = sim_.enterLocked("Timepix4/PacketReadout", *req);
    if (!entry.status.ok()) return entry.status;
    hook = entry.hook;
    hold = holdOpen_;
    auto it = packets_.find(req->idx());
    if (it != packets_.end() && entry.odd != OddReply::EmptyList) {
      for (const std::vector<uint64_t>& packets : it->second) {
        rpc::Tpx4Packets m;
        m.set_idx(static_cast<int32_t>(req->idx()));
        for (uint64_t p : packets) m.add_packets(p);
        messages.push_back(std::move(m));
      }
    }
  }
  for (rpc::Tpx4Packets& m : messages) {
    if (hook) hook(m);
    // Write fails once the client has gone; the stream then ends with OK.
    if (!writer->Write(m)) return Status::OK;
  }
  // Checks the simulator's stopping state every 5 ms under its lock but sleeps outside it, so the
  // mutex stays free while the stream is held open.
  while (hold && !ctx->IsCancelled()) {
    {
      SimCore::Lock l = sim_.lock();
      if (sim_.stoppingLocked()) return Status::CANCELLED;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ctx->IsCancelled() ? Status::CANCELLED : Status::OK;
}

}  // namespace kavro4sim
