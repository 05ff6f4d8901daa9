/*
 * Simulates the controller as a gRPC server for the tool tests. ControlInfoService,
 * DataStreamService and PeripheralService each pass their calls to ControllerSim::handle with the
 * method name, the request and a lambda. The lambda fills the reply from the shared
 * ControllerState, then bends it when the OddReply asks for an empty list, extra items or invalid
 * text. ControllerSim's setters change that state under mutex_, while register accesses go through
 * readRegLocked and writeRegLocked, which emulate the statistics block on top of a plain
 * address-to-value map. Services and interceptors must be added before start builds the server,
 * and stop wakes waiting log streams before it shuts the server down.
 */
#include "ControllerSim.h"

#include <chrono>

#include "control.grpc.pb.h"
#include "peripheral.grpc.pb.h"

namespace kavro4sim {

using grpc::ServerContext;
using grpc::Status;
namespace rpc = kavro4::rpc;

namespace {

// Bits of the statistics control register: kStatsDisable stops the counters and kStatsTop selects
// the Top half, whose counters sit at index 1 of the hit and ctrl arrays.
const uint32_t kStatsDisable = 0x20;
const uint32_t kStatsTop = 0x2;

// Number of extra list items a TooMany reply adds.
const int kTooMany = 256;

// Returns the idx of whichever link variant is set, or UINT32_MAX when none is, so such an entry
// matches no ordinary chip index.
uint32_t linkIdx(const rpc::LinkConfig& link) {
  switch (link.link_case()) {
    case rpc::LinkConfig::kXgbe: return link.xgbe().idx();
    case rpc::LinkConfig::kOptical: return link.optical().idx();
    case rpc::LinkConfig::kSc: return link.sc().idx();
    default: return UINT32_MAX;
  }
}

// Walks backwards so that deleting an item does not shift the ones still to be checked; every
// matching entry is removed, not just the first.
void removeStreamsOf(rpc::LinkConfigList& streams, uint32_t idx) {
  auto* items = streams.mutable_items();
  for (int i = items->size() - 1; i >= 0; --i) {
    if (linkIdx(items->Get(i)) == idx) items->DeleteSubrange(i, 1);
  }
}

void fillVersion(rpc::Version* v, const std::string& product, int majr, int minr, int patch,
                 const std::string& buildDate, const std::string& commitInfo) {
  v->set_product(product);
  v->set_majr(majr);
  v->set_minr(minr);
  v->set_patch(patch);
  v->set_build_date(buildDate);
  v->set_commit_info(commitInfo);
}

// ---------------------------------------------------------------------------

class ControlInfoService final : public rpc::ControlInfo::Service {
 public:
  explicit ControlInfoService(ControllerSim& sim) : sim_(sim) {}

  // Replies with the stored version; InvalidText swaps the product for kInvalidUtf8 so tests can
  // see how the tool treats bad UTF-8.
  Status GetVersion(ServerContext*, const rpc::Empty* req, rpc::Version* reply) override {
    return sim_.handle("ControlInfo/GetVersion", *req, reply, [&](OddReply odd) {
      *reply = sim_.stateLocked().version;
      if (odd == OddReply::InvalidText) reply->set_product(kInvalidUtf8);
      return Status::OK;
    });
  }

  Status GetFirmwareVersion(ServerContext*, const rpc::Empty* req, rpc::Version* reply) override {
    return sim_.handle("ControlInfo/GetFirmwareVersion", *req, reply, [&](OddReply odd) {
      *reply = sim_.stateLocked().firmwareVersion;
      if (odd == OddReply::InvalidText) reply->set_product(kInvalidUtf8);
      return Status::OK;
    });
  }

  Status GetSerial(ServerContext*, const rpc::Empty* req, rpc::Int64Value* reply) override {
    return sim_.handle("ControlInfo/GetSerial", *req, reply, [&](OddReply) {
      reply->set_value(sim_.stateLocked().serial);
      return Status::OK;
    });
  }

  Status Shutdown(ServerContext*, const rpc::ShutdownRequest* req, rpc::Empty* reply) override {
    return sim_.handle("ControlInfo/Shutdown", *req, reply, [](OddReply) { return Status::OK; });
  }

  // Echoes the request string back unchanged.
  Status SysConfig(ServerContext*, const rpc::StringValue* req, rpc::StringValue* reply) override {
    return sim_.handle("ControlInfo/SysConfig", *req, reply, [&](OddReply) {
      *reply = *req;
      return Status::OK;
    });
  }

  Status SysUpdate(ServerContext*, const rpc::UpdateCall* req,
                   rpc::UpdateResponse* reply) override {
    // Always reports SUCCESS and echoes the request's sequence number, so each chunk a client
    // sends is acknowledged by its own number.
    return sim_.handle("ControlInfo/SysUpdate", *req, reply, [&](OddReply) {
      reply->set_result(rpc::SUCCESS);
      reply->set_sequence(req->sequence());
      return Status::OK;
    });
  }

  Status PowerDisable(ServerContext*, const rpc::Empty* req, rpc::Empty* reply) override {
    return sim_.handle("ControlInfo/PowerDisable", *req, reply, [](OddReply) { return Status::OK; });
  }

  Status GetPixelChipInfo(ServerContext*, const rpc::Empty* req,
                          rpc::PixelChipList* reply) override {
    return sim_.handle("ControlInfo/GetPixelChipInfo", *req, reply, [&](OddReply odd) {
      // EmptyList returns before the stored chips are copied, giving a reply with no items.
      if (odd == OddReply::EmptyList) return Status::OK;
      *reply = sim_.stateLocked().chips;
      // TooMany appends 256 Timepix4 chips with idx 100 to 355 after the stored ones.
      if (odd == OddReply::TooMany) {
        for (int i = 0; i < kTooMany; ++i) {
          rpc::PixelChipInfo* chip = reply->add_items();
          chip->set_type(rpc::TIMEPIX4);
          chip->set_idx(static_cast<uint32_t>(100 + i));
        }
      }
      return Status::OK;
    });
  }

  Status GetChipBoardInfo(ServerContext*, const rpc::Empty* req,
                          rpc::ChipBoardInfo* reply) override {
    return sim_.handle("ControlInfo/GetChipBoardInfo", *req, reply, [&](OddReply odd) {
      *reply = sim_.stateLocked().board;
      if (odd == OddReply::InvalidText) reply->set_type(kInvalidUtf8);
      return Status::OK;
    });
  }

  Status ResetPixelChips(ServerContext*, const rpc::Empty* req, rpc::Empty* reply) override {
    return sim_.handle("ControlInfo/ResetPixelChips", *req, reply,
                       [](OddReply) { return Status::OK; });
  }

  Status SetPixelChipClockDelay(ServerContext*, const rpc::UInt32Value* req,
                                rpc::Empty* reply) override {
    return sim_.handle("ControlInfo/SetPixelChipClockDelay", *req, reply, [&](OddReply) {
      // The stored value is what GetPixelChipClockDelay returns next.
      sim_.stateLocked().clockDelay = req->value();
      return Status::OK;
    });
  }

  Status GetPixelChipClockDelay(ServerContext*, const rpc::Empty* req,
                                rpc::UInt32Value* reply) override {
    return sim_.handle("ControlInfo/GetPixelChipClockDelay", *req, reply, [&](OddReply) {
      reply->set_value(sim_.stateLocked().clockDelay);
      return Status::OK;
    });
  }

  Status RegMapAccess(ServerContext*, const rpc::RegMapActionList* req,
                      rpc::RegMapValueList* reply) override {
    // Actions run in request order against the same register memory, so a later read in one list
    // sees an earlier write, including a counter read after the statistics selection changed.
    return sim_.handle("ControlInfo/RegMapAccess", *req, reply, [&](OddReply odd) {
      for (const rpc::RegMapAction& a : req->items()) {
        // Taken before the operation, for MODIFY's merge.
        const uint32_t old = sim_.readRegLocked(a.addr());
        bool read = false;
        // The *_READ forms set read and fall through to their write case; an unknown operation
        // changes nothing and adds no reply item.
        switch (a.oper()) {
          case rpc::READ: read = true; break;
          case rpc::WRITE_READ: read = true; [[fallthrough]];
          case rpc::WRITE: sim_.writeRegLocked(a.addr(), a.value()); break;
          case rpc::MODIFY_READ: read = true; [[fallthrough]];
          case rpc::MODIFY:
            // Only masked bits change: old 0xF0, mask 0x0F and value 0x05 give 0xF5.
            sim_.writeRegLocked(a.addr(), (old & ~a.mask()) | (a.value() & a.mask()));
            break;
          default: break;
        }
        if (read) {
          rpc::RegMapValue* v = reply->add_items();
          v->set_addr(a.addr());
          // Read back after the write, so a write to a read-only counter reports the counter, not
          // the written value.
          v->set_value(sim_.readRegLocked(a.addr()));
        }
      }
      // Cleared only after every write was applied, so the registers still change even though the
      // reply is empty.
      if (odd == OddReply::EmptyList) reply->clear_items();
      if (odd == OddReply::TooMany) {
        // TooMany adds one value the request did not ask for.
        rpc::RegMapValue* v = reply->add_items();
        v->set_addr(ControllerSim::kRegBase + 0x1000);
        v->set_value(0xDEADBEEF);
      }
      return Status::OK;
    });
  }

  Status FpgaRegWrite(ServerContext*, const rpc::FpgaRegWriteReq* req,
                      rpc::FpgaRegRpl* reply) override {
    return sim_.handle("ControlInfo/FpgaRegWrite", *req, reply, [&](OddReply) {
      // Offsets here are relative to kRegBase, unlike RegMapAccess, whose addresses are wire
      // addresses.
      const uint32_t addr = ControllerSim::kRegBase + req->offset();
      uint32_t value = req->value();
      // A mask of zero writes the whole value; otherwise only masked bits change, as in
      // RegMapAccess MODIFY.
      if (req->mask() != 0) value = (sim_.readRegLocked(addr) & ~req->mask()) | (value & req->mask());
      sim_.writeRegLocked(addr, value);
      reply->set_offset(req->offset());
      reply->set_value(sim_.readRegLocked(addr));
      return Status::OK;
    });
  }

  Status FpgaRegRead(ServerContext*, const rpc::FpgaRegReadReq* req,
                     rpc::FpgaRegRpl* reply) override {
    return sim_.handle("ControlInfo/FpgaRegRead", *req, reply, [&](OddReply) {
      reply->set_offset(req->offset());
      reply->set_value(sim_.readRegLocked(ControllerSim::kRegBase + req->offset()));
      return Status::OK;
    });
  }

  Status GetLogging(ServerContext* ctx, const rpc::Empty* req,
                    grpc::ServerWriter<rpc::LogLine>* writer) override {
    // A stream, so the lock is held only to register the call and to take each line, and released
    // around writer->Write so a slow client does not hold up other calls or the test's setters.
    OddReply odd;
    SimCore::ReplyHook hook;
    {
      SimCore::Lock l = sim_.lock();
      SimCore::Entry entry = sim_.enterLocked("ControlInfo/GetLogging", *req);
      // An error status from enterLocked ends the call before any line is sent.
      if (!entry.status.ok()) return entry.status;
      odd = entry.odd;
      hook = entry.hook;
    }
    // EmptyList ends the stream with no lines; InvalidText sends one bad line before the stored
    // ones.
    if (odd == OddReply::EmptyList) return Status::OK;
    if (odd == OddReply::InvalidText) {
      rpc::LogLine bad;
      bad.set_text(kInvalidUtf8);
      // Write returning false means the client went away, which ends the call quietly with OK.
      if (!writer->Write(bad)) return Status::OK;
    }
    size_t pos = 0;
    for (;;) {
      rpc::LogLine line;
      {
        SimCore::Lock l = sim_.lock();
        // Blocks while no line lies past pos and the log is held open; returns at once otherwise.
        sim_.waitLogLocked(l, pos, ctx);
        // Stopping or a client cancel ends the stream with CANCELLED even when lines remain.
        if (sim_.stoppingLocked() || ctx->IsCancelled()) return Status::CANCELLED;
        const std::vector<std::string>& lines = sim_.stateLocked().logLines;
        // Caught up and not held open: the stream ends normally.
        if (pos >= lines.size()) return Status::OK;
        line.set_text(lines[pos++]);
      }
      // The entry's hook sees or changes each line before it is sent.
      if (hook) hook(line);
      if (!writer->Write(line)) return Status::OK;
    }
  }

 private:
  ControllerSim& sim_;
};

// ---------------------------------------------------------------------------

class DataStreamService final : public rpc::DataStream::Service {
 public:
  explicit DataStreamService(ControllerSim& sim) : sim_(sim) {}

  Status ConfigXGbe(ServerContext*, const rpc::XGbeConfig* req, rpc::Empty* reply) override {
    // Each Config call first drops any stream set for the same idx, so the new one replaces it
    // instead of adding a second entry.
    return sim_.handle("DataStream/ConfigXGbe", *req, reply, [&](OddReply) {
      ControllerState& s = sim_.stateLocked();
      removeStreamsOf(s.streams, req->idx());
      rpc::LinkConfig* link = s.streams.add_items();
      // A secondary link makes the path the dual XGbe one.
      link->set_path(req->has_secondary() ? rpc::DSPATH_2XGBE : rpc::DSPATH_XGBE);
      rpc::XGbeConfig* cfg = link->mutable_xgbe();
      *cfg = *req;
      // The requested destination MAC is replaced with the simulator's destMac on both links.
      cfg->mutable_primary()->set_dest_mac(s.destMac);
      if (req->has_secondary()) cfg->mutable_secondary()->set_dest_mac(s.destMac);
      return Status::OK;
    });
  }

  Status ConfigOptical(ServerContext*, const rpc::OpticalLinkConfig* req,
                       rpc::Empty* reply) override {
    return sim_.handle("DataStream/ConfigOptical", *req, reply, [&](OddReply) {
      ControllerState& s = sim_.stateLocked();
      removeStreamsOf(s.streams, req->idx());
      rpc::LinkConfig* link = s.streams.add_items();
      link->set_path(rpc::DSPATH_OPTICAL);
      *link->mutable_optical() = *req;
      return Status::OK;
    });
  }

  Status ConfigSlowControl(ServerContext*, const rpc::ChipIndex* req, rpc::Empty* reply) override {
    return sim_.handle("DataStream/ConfigSlowControl", *req, reply, [&](OddReply) {
      ControllerState& s = sim_.stateLocked();
      removeStreamsOf(s.streams, req->idx());
      rpc::LinkConfig* link = s.streams.add_items();
      link->set_path(rpc::DSPATH_SLOW_CONTROL);
      *link->mutable_sc() = *req;
      return Status::OK;
    });
  }

  Status ConfigNone(ServerContext*, const rpc::ChipIndex* req, rpc::Empty* reply) override {
    // Only removes, leaving that index with no stream.
    return sim_.handle("DataStream/ConfigNone", *req, reply, [&](OddReply) {
      removeStreamsOf(sim_.stateLocked().streams, req->idx());
      return Status::OK;
    });
  }

  Status GetChipCapabilities(ServerContext*, const rpc::ChipIndex* req,
                             rpc::DataStreamPathList* reply) override {
    // The same two paths for every chip index.
    return sim_.handle("DataStream/GetChipCapabilities", *req, reply, [&](OddReply) {
      reply->add_items(rpc::DSPATH_XGBE);
      reply->add_items(rpc::DSPATH_OPTICAL);
      return Status::OK;
    });
  }

  Status GetConfig(ServerContext*, const rpc::Empty* req, rpc::LinkConfigList* reply) override {
    return sim_.handle("DataStream/GetConfig", *req, reply, [&](OddReply odd) {
      if (odd == OddReply::EmptyList) return Status::OK;
      *reply = sim_.stateLocked().streams;
      // TooMany appends 256 slow-control links with idx 100 to 355.
      if (odd == OddReply::TooMany) {
        for (int i = 0; i < kTooMany; ++i) {
          rpc::LinkConfig* link = reply->add_items();
          link->set_path(rpc::DSPATH_SLOW_CONTROL);
          link->mutable_sc()->set_idx(static_cast<uint32_t>(100 + i));
        }
      }
      // Only XGbe links get the bad primary MAC; the links TooMany added are slow-control links
      // and stay unchanged.
      if (odd == OddReply::InvalidText) {
        for (rpc::LinkConfig& link : *reply->mutable_items()) {
          if (link.has_xgbe()) link.mutable_xgbe()->mutable_primary()->set_dest_mac(kInvalidUtf8);
        }
      }
      return Status::OK;
    });
  }

 private:
  ControllerSim& sim_;
};

// ---------------------------------------------------------------------------

class PeripheralService final : public rpc::Peripheral::Service {
 public:
  explicit PeripheralService(ControllerSim& sim) : sim_(sim) {}

  Status GetSenseData(ServerContext*, const rpc::Empty* req, rpc::DataPointList* reply) override {
    return sim_.handle("Peripheral/GetSenseData", *req, reply, [&](OddReply) {
      // Every stored sensor, in the container's iteration order.
      for (const auto& s : sim_.stateLocked().sensors) *reply->add_items() = s.second;
      return Status::OK;
    });
  }

  Status SenseNow(ServerContext*, const rpc::StringList* req, rpc::DataPointList* reply) override {
    return sim_.handle("Peripheral/SenseNow", *req, reply, [&](OddReply odd) {
      if (odd == OddReply::EmptyList) return Status::OK;
      const auto& sensors = sim_.stateLocked().sensors;
      // Ids with no stored sensor are skipped, so the reply may be shorter than the request.
      for (const std::string& id : req->items()) {
        auto it = sensors.find(id);
        if (it != sensors.end()) *reply->add_items() = it->second;
      }
      if (odd == OddReply::TooMany) {
        rpc::DataPoint* extra = reply->add_items();
        extra->set_id("carrier/adc/extra");
        extra->mutable_value()->set_type(rpc::FLOAT);
        extra->mutable_value()->set_float_value(99.0f);
        extra->set_valid(true);
      }
      // Runs after TooMany, so the extra point's id is replaced too.
      if (odd == OddReply::InvalidText) {
        for (rpc::DataPoint& p : *reply->mutable_items()) p.set_id(kInvalidUtf8);
      }
      return Status::OK;
    });
  }

  Status GetMetaData(ServerContext*, const rpc::StringList* req, rpc::MetaDataList* reply) override {
    return sim_.handle("Peripheral/GetMetaData", *req, reply, [&](OddReply) {
      const auto& sensors = sim_.stateLocked().sensors;
      for (const std::string& id : req->items()) {
        // Only known ids get metadata, each with role SENSOR.
        if (sensors.count(id) == 0) continue;
        rpc::MetaData* m = reply->add_items();
        m->set_id(id);
        m->set_role(rpc::SENSOR);
      }
      return Status::OK;
    });
  }

  Status GetConfigData(ServerContext*, const rpc::Empty* req, rpc::DataPointList* reply) override {
    return sim_.handle("Peripheral/GetConfigData", *req, reply, [](OddReply) { return Status::OK; });
  }

  Status GetActuateData(ServerContext*, const rpc::Empty* req, rpc::DataPointList* reply) override {
    return sim_.handle("Peripheral/GetActuateData", *req, reply,
                       [](OddReply) { return Status::OK; });
  }

  Status ActuateNow(ServerContext*, const rpc::DataPointList* req, rpc::Empty* reply) override {
    return sim_.handle("Peripheral/ActuateNow", *req, reply, [](OddReply) { return Status::OK; });
  }

  Status GetDeviceStatus(ServerContext*, const rpc::Empty* req,
                         rpc::DeviceStatusList* reply) override {
    return sim_.handle("Peripheral/GetDeviceStatus", *req, reply,
                       [](OddReply) { return Status::OK; });
  }

  Status EnableDevice(ServerContext*, const rpc::StringValue* req,
                      rpc::DeviceStatus* reply) override {
    // Echoes the name and marks it valid; no device state is kept.
    return sim_.handle("Peripheral/EnableDevice", *req, reply, [&](OddReply) {
      reply->set_name(req->value());
      reply->set_valid(true);
      return Status::OK;
    });
  }

  Status DisableDevice(ServerContext*, const rpc::StringValue* req,
                       rpc::DeviceStatus* reply) override {
    return sim_.handle("Peripheral/DisableDevice", *req, reply, [&](OddReply) {
      reply->set_name(req->value());
      reply->set_valid(true);
      reply->set_disabled(true);
      return Status::OK;
    });
  }

 private:
  ControllerSim& sim_;
};

}  // namespace

// ---------------------------------------------------------------------------

ControllerSim::ControllerSim() {
  // start registers these in this order; services added later with addService follow them.
  services_.push_back(std::make_shared<ControlInfoService>(*this));
  services_.push_back(std::make_shared<DataStreamService>(*this));
  services_.push_back(std::make_shared<PeripheralService>(*this));
}

ControllerSim::~ControllerSim() { stop(); }

// Takes effect only at the next start, since start reads services_ when it builds the server.
void ControllerSim::addService(std::shared_ptr<grpc::Service> service) {
  Lock l(mutex_);
  services_.push_back(std::move(service));
}

void ControllerSim::addInterceptor(InterceptorMaker make) {
  Lock l(mutex_);
  interceptors_.push_back(std::move(make));
}

bool ControllerSim::start(const std::string& address) {
  // Already running: a second start fails rather than replacing the server.
  if (server_) return false;
  {
    Lock l(mutex_);
    // Cleared so that after a stop, new log streams do not end at once.
    stopping_ = false;
  }
  grpc::ServerBuilder builder;
  int port = 0;
  // gRPC writes the bound port into port; with port 0 in the address it picks a free one, and port
  // stays 0 when binding fails.
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  // A second simulator on a taken port must fail, not share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  for (const auto& s : services_) builder.RegisterService(s.get());
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  for (const auto& make : interceptors_) creators.push_back(make());
  if (!creators.empty()) builder.experimental().SetInterceptorCreators(std::move(creators));
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // On failure server_ stays null, so running() stays false and stop does nothing.
  if (!server || port == 0) {
    if (server) server->Shutdown();
    return false;
  }
  server_ = std::move(server);
  port_ = port;
  std::string host = address.substr(0, address.rfind(':'));
  if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "localhost") {
    host = "127.0.0.1";
  }
  host_ = host;
  return true;
}

void ControllerSim::stop() {
  // stopping_ is set and waiters notified before Shutdown, so log streams blocked in waitLogLocked
  // return; after 2 s Shutdown cancels whatever is left.
  if (!server_) return;
  {
    Lock l(mutex_);
    stopping_ = true;
  }
  logCv_.notify_all();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
  // port_ and host_ are kept, so target() still names the last address.
  server_.reset();
}

bool ControllerSim::running() const { return server_ != nullptr; }

int ControllerSim::port() const { return port_; }

std::string ControllerSim::target() const { return host_ + ":" + std::to_string(port_); }

// ---- State

ControllerState ControllerSim::state() const {
  // Returns a copy taken under the lock, not a live view.
  Lock l(mutex_);
  return state_;
}

void ControllerSim::setVersion(const std::string& product, int majr, int minr, int patch,
                               const std::string& buildDate, const std::string& commitInfo) {
  Lock l(mutex_);
  fillVersion(&state_.version, product, majr, minr, patch, buildDate, commitInfo);
}

void ControllerSim::setFirmwareVersion(const std::string& product, int majr, int minr, int patch,
                                       const std::string& buildDate,
                                       const std::string& commitInfo) {
  Lock l(mutex_);
  fillVersion(&state_.firmwareVersion, product, majr, minr, patch, buildDate, commitInfo);
}

void ControllerSim::setSerial(int64_t serial) {
  Lock l(mutex_);
  state_.serial = serial;
}

void ControllerSim::setChipBoard(const std::string& type, const std::string& serial) {
  Lock l(mutex_);
  state_.board.set_type(type);
  state_.board.set_serial(serial);
}

void ControllerSim::addChip(rpc::PixelChipType type, uint32_t chipId, uint32_t idx,
                            int32_t revision) {
  Lock l(mutex_);
  rpc::PixelChipInfo* chip = state_.chips.add_items();
  chip->set_type(type);
  chip->set_chip_id(chipId);
  chip->set_idx(idx);
  chip->set_revision(revision);
}

void ControllerSim::clearChips() {
  Lock l(mutex_);
  state_.chips.Clear();
}

void ControllerSim::setRegister(uint32_t wireAddr, uint32_t value) {
  Lock l(mutex_);
  // A raw store; statistics addresses are answered from the statistics block by readRegLocked, so
  // a value stored there is not returned by reg or a register access.
  state_.regs[wireAddr] = value;
}

uint32_t ControllerSim::reg(uint32_t wireAddr) const {
  Lock l(mutex_);
  // Goes through readRegLocked, so statistics registers show the counter that the current control
  // value selects.
  return readRegLocked(wireAddr);
}

void ControllerSim::setRegisterAtOffset(uint32_t offset, uint32_t value) {
  setRegister(kRegBase + offset, value);
}

uint32_t ControllerSim::regAtOffset(uint32_t offset) const { return reg(kRegBase + offset); }

void ControllerSim::setHitCounter(bool top, uint64_t value) {
  Lock l(mutex_);
  // top true means index 1, the half that the kStatsTop bit selects.
  state_.stats.hit[top ? 1 : 0] = value;
}

void ControllerSim::setCtrlCounter(bool top, unsigned select, uint32_t value) {
  Lock l(mutex_);
  // select is masked to 0..7, so 8 lands on 0.
  state_.stats.ctrl[top ? 1 : 0][select & 7] = value;
}

uint32_t ControllerSim::statsControl() const {
  Lock l(mutex_);
  // Lets tests check the last value written to the control register.
  return state_.stats.control;
}

void ControllerSim::setClockDelay(uint32_t delay) {
  Lock l(mutex_);
  state_.clockDelay = delay;
}

void ControllerSim::setStreamConfig(const rpc::LinkConfigList& streams) {
  Lock l(mutex_);
  state_.streams = streams;
}

rpc::LinkConfigList ControllerSim::streamConfig() const {
  Lock l(mutex_);
  return state_.streams;
}

void ControllerSim::setSensorFloat(const std::string& id, float value) {
  rpc::DataPoint point;
  point.set_id(id);
  point.mutable_value()->set_type(rpc::FLOAT);
  point.mutable_value()->set_float_value(value);
  point.set_valid(true);
  setSensor(point);
}

void ControllerSim::setSensor(const rpc::DataPoint& point) {
  Lock l(mutex_);
  state_.sensors[point.id()] = point;
}

void ControllerSim::setLogLines(std::vector<std::string> lines, bool holdOpen) {
  {
    Lock l(mutex_);
    // Replaces all lines; the notify after the lock is released wakes streams waiting for lines.
    state_.logLines = std::move(lines);
    // While held open, streams that have sent every line wait for appended ones instead of ending.
    state_.logHoldOpen = holdOpen;
  }
  logCv_.notify_all();
}

void ControllerSim::appendLogLine(const std::string& line) {
  {
    Lock l(mutex_);
    state_.logLines.push_back(line);
  }
  logCv_.notify_all();
}

// ---- Register memory with the statistics block

uint32_t ControllerSim::readRegLocked(uint32_t wireAddr) const {
  const StatsBlock& st = state_.stats;
  // Example: control 0x16 has bit 0x2 set, so half 1 (Top), and (0x16 >> 2) & 7 = 5 selects
  // counter 5; 0x14 gives Bottom counter 5.
  const int half = (st.control & kStatsTop) ? 1 : 0;
  switch (wireAddr - kRegBase) {
    case kStatsControl: return st.control;
    case kStatsHitLow: return static_cast<uint32_t>(st.hit[half]);
    // A hit count of (1 << 32) + 5 reads as 5 from the low word and 1 from the high word.
    case kStatsHitHigh: return static_cast<uint32_t>(st.hit[half] >> 32);
    case kStatsCtrlCounter: return st.ctrl[half][(st.control >> 2) & 7];
    default: break;
  }
  auto it = state_.regs.find(wireAddr);
  // Addresses never written read as 0.
  return it == state_.regs.end() ? 0 : it->second;
}

void ControllerSim::writeRegLocked(uint32_t wireAddr, uint32_t value) {
  StatsBlock& st = state_.stats;
  switch (wireAddr - kRegBase) {
    case kStatsControl:
      // Counters are zeroed only when the disable bit goes from set to clear: writing 0x34 then
      // 0x14 resets them, while writing 0x14 alone keeps the counts.
      if ((st.control & kStatsDisable) && !(value & kStatsDisable)) {
        st.hit = {};
        st.ctrl = {};
      }
      st.control = value;
      return;
    case kStatsHitLow:
    case kStatsHitHigh:
    case kStatsCtrlCounter:
      // Writes to the counters are dropped and not stored in regs.
      return;  // read-only counters
    default: break;
  }
  state_.regs[wireAddr] = value;
}

void ControllerSim::waitLogLocked(Lock& l, size_t pos, grpc::ServerContext* ctx) {
  // A timed wait, so a client cancel, which does not notify logCv_, is noticed within 20 ms.
  while (pos >= state_.logLines.size() && state_.logHoldOpen && !stopping_ &&
         !ctx->IsCancelled()) {
    logCv_.wait_for(l, std::chrono::milliseconds(20));
  }
}

// ---- Demo controller

void ControllerSim::loadDemo() {
  setVersion("kavro4-ctrl", 1, 4, 2, "2024-10-05", "a1b2c3d");
  setFirmwareVersion("kavro4-fw", 2, 1, 0, "2024-09-19", "f00dcafe");
  setSerial(4711);
  setChipBoard("TPX4-CB", "CB-0042");
  clearChips();
  addChip(rpc::TIMEPIX4, 0x1234, 0, 2);
  setRegisterAtOffset(0x000, 0x5A3);
  // 2024-09-19 14:05:30
  setRegisterAtOffset(0x07C, (19u << 27) | (9u << 23) | (24u << 17) | (14u << 12) | (5u << 6) | 30u);
  setRegisterAtOffset(0x0AC, 0x3);
  setClockDelay(12);

  rpc::LinkConfigList streams;
  rpc::LinkConfig* xgbe = streams.add_items();
  xgbe->set_path(rpc::DSPATH_XGBE);
  xgbe->mutable_xgbe()->set_idx(0);
  rpc::XGbeLinkConfig* primary = xgbe->mutable_xgbe()->mutable_primary();
  primary->set_source_ip("192.168.100.2");
  primary->set_dest_ip("192.168.100.1");
  primary->set_dest_mac("02:00:00:00:00:01");
  primary->set_port(8192);
  rpc::LinkConfig* optical = streams.add_items();
  optical->set_path(rpc::DSPATH_OPTICAL);
  optical->mutable_optical()->set_idx(1);
  optical->mutable_optical()->set_channels(0xFFFF);
  optical->mutable_optical()->set_link_speed(2560.0f);
  setStreamConfig(streams);

  // The Bottom counters are the Top ones plus 3, so the two blocks differ.
  const uint32_t demoCtrl[6] = {120, 4, 4, 1, 7, 0};
  for (unsigned sel = 0; sel < 6; ++sel) {
    setCtrlCounter(true, sel, demoCtrl[sel]);
    setCtrlCounter(false, sel, demoCtrl[sel] + 3);
  }
  setHitCounter(true, 123456789ull);
  // Wider than 32 bits, so both words of the Bottom hit counter are non-zero.
  setHitCounter(false, (1ull << 32) + 5);

  setSensorFloat("carrier/adc/volt", 1.2f);
  setLogLines({"kavro4-ctrl: service started", "kavro4-ctrl: chip 0 (Timepix4) ready"});
}

}  // namespace kavro4sim
