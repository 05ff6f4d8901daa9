// A KAVRO4 controller simulator: a real gRPC server on loopback that serves
// the ControlInfo, DataStream and Peripheral services from state a test sets.
//
//   kavro4sim::ControllerSim sim;          // empty controller
//   sim.loadDemo();                        // or: a plausible demo controller
//   sim.setRegisterAtOffset(0x000, 0x5A3); // ... or set single items
//   ASSERT_TRUE(sim.start());              // 127.0.0.1, a free port
//   kavro4::Kavro4Connection c(sim.target(), out);   // "127.0.0.1:<port>"
//   auto reqs = sim.calls("ControlInfo/RegMapAccess");
//   reqs[0].as<kavro4::rpc::RegMapActionList>() ...
//
// Recording, failure injection and odd replies come from SimCore (see
// SimCore.h); method names are "ControlInfo/<Rpc>", "DataStream/<Rpc>" and
// "Peripheral/<Rpc>".
//
// Every setter and getter below takes the simulator's mutex; withState()
// runs a function on the whole state under the mutex for anything else.
//
// How the simulated controller answers:
// - GetVersion, GetFirmwareVersion, GetSerial, GetChipBoardInfo,
//   GetPixelChipInfo: the state's identity, board and chip list.
// - RegMapAccess: the actions in order on a register memory addressed by
//   wire address (offset + kRegBase; unset registers read 0). READ gives one
//   reply item {addr as sent, value}; WRITE stores; MODIFY stores
//   (old & ~mask) | (value & mask); WRITE_READ and MODIFY_READ do both.
//   The packet statistics block at offsets 0x300-0x30C behaves as the
//   controller's: a write to 0x300 sets the statistics control register
//   (bit 1 set: Top half, clear: Bottom half; bits 2-4: control-counter
//   select; bit 5 held set: disabled, and clearing it again resets every
//   counter to 0). 0x304/0x308 read the low/high 32 bits of the hit counter
//   of the half last written to 0x300, 0x30C the control counter that half
//   and select choose. A test sets the counters with setHitCounter and
//   setCtrlCounter. Odd replies: EmptyList answers no item, TooMany adds an
//   item (addr kRegBase + 0x1000, value 0xDEADBEEF) after the real ones.
// - FpgaRegWrite / FpgaRegRead: the same register memory at kRegBase+offset.
// - ResetPixelChips, Shutdown, PowerDisable, SysConfig (echo), SysUpdate
//   (SUCCESS): recorded only. Set/GetPixelChipClockDelay: the state's delay.
// - GetLogging: streams the state's log lines, then ends the stream, or,
//   with logHoldOpen, keeps it open, sending lines appended later, until the
//   client cancels or the simulator stops. Odd replies: EmptyList ends at
//   once, InvalidText sends a line that is not UTF-8 first.
// - DataStream ConfigXGbe / ConfigOptical / ConfigSlowControl / ConfigNone:
//   replace the stream entries of that chip index by the new one (ConfigNone
//   just removes them); the controller fills in the destination MAC address
//   (state destMac) of a 10GbE link. GetConfig: the stream list. Odd replies
//   of GetConfig: EmptyList, TooMany (256 more slow-control entries),
//   InvalidText (dest_mac of every 10GbE link not UTF-8).
//   GetChipCapabilities: XGBE and OPTICAL.
// - Peripheral SenseNow: one data point per requested name that the state's
//   sensors hold, in the order asked (unknown names are left out);
//   GetSenseData all sensors; the other calls answer empty lists or echo.
//   Odd replies of SenseNow: EmptyList, TooMany (an extra data point),
//   InvalidText (the ids not UTF-8).
// - GetVersion/GetFirmwareVersion/GetChipBoardInfo with InvalidText: the
//   texts are not UTF-8; GetPixelChipInfo with EmptyList / TooMany: no chip
//   / 256 more chips.
//
// Further services (e.g. Timepix4) are written as grpc::Service subclasses
// that use this object's SimCore::handle() for recording and failure
// injection, and are registered with addService() before start().
#ifndef KAVRO4SIM_CONTROLLERSIM_H
#define KAVRO4SIM_CONTROLLERSIM_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "SimCore.h"
#include "common.pb.h"
#include "control.pb.h"
#include "peripheral.pb.h"

namespace kavro4sim {

// Counters of the packet statistics block, per half.
struct StatsBlock {
  uint32_t control = 0;                  // last value written to 0x300
  std::array<uint64_t, 2> hit{};         // [0] Bottom, [1] Top
  std::array<std::array<uint32_t, 8>, 2> ctrl{};  // [half][select 0..7]
};

struct ControllerState {
  kavro4::rpc::Version version;
  kavro4::rpc::Version firmwareVersion;
  int64_t serial = 0;
  kavro4::rpc::ChipBoardInfo board;
  kavro4::rpc::PixelChipList chips;
  std::map<uint32_t, uint32_t> regs;  // by wire address
  StatsBlock stats;
  uint32_t clockDelay = 0;
  kavro4::rpc::LinkConfigList streams;
  std::string destMac = "02:00:00:00:00:01";
  std::map<std::string, kavro4::rpc::DataPoint> sensors;  // by id
  std::vector<std::string> logLines;
  bool logHoldOpen = false;
};

class ControllerSim : public SimCore {
 public:
  static constexpr uint32_t kRegBase = 0x43C00000;
  static constexpr uint32_t kStatsControl = 0x300;
  static constexpr uint32_t kStatsHitLow = 0x304;
  static constexpr uint32_t kStatsHitHigh = 0x308;
  static constexpr uint32_t kStatsCtrlCounter = 0x30C;

  ControllerSim();
  ~ControllerSim() override;

  // Adds a service to serve from the next start().
  void addService(std::shared_ptr<grpc::Service> service);
  // Adds a server interceptor that sees every call of every service from the
  // next start(); `make` gives a fresh factory at each start().
  using InterceptorMaker =
      std::function<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>()>;
  void addInterceptor(InterceptorMaker make);

  // Starts serving on `address` ("host:port"; port 0 picks a free port).
  // False when the address cannot be bound or the server is running.
  bool start(const std::string& address = "127.0.0.1:0");
  // Ends open streams and stops the server; start() may follow again.
  void stop();
  bool running() const;
  int port() const;
  // "host:port" for a client: the host of the start address (127.0.0.1 for
  // a wildcard host) and the port actually bound.
  std::string target() const;

  // ---- State.
  template <class F>
  auto withState(F&& f) {
    Lock l(mutex_);
    return f(state_);
  }
  ControllerState state() const;

  void setVersion(const std::string& product, int majr, int minr, int patch,
                  const std::string& buildDate, const std::string& commitInfo);
  void setFirmwareVersion(const std::string& product, int majr, int minr, int patch,
                          const std::string& buildDate, const std::string& commitInfo);
  void setSerial(int64_t serial);
  void setChipBoard(const std::string& type, const std::string& serial);
  void addChip(kavro4::rpc::PixelChipType type, uint32_t chipId, uint32_t idx, int32_t revision);
  void clearChips();

  // Register memory, by wire address or by offset from kRegBase. The
  // statistics block (offsets 0x300-0x30C) is not kept here.
  void setRegister(uint32_t wireAddr, uint32_t value);
  uint32_t reg(uint32_t wireAddr) const;
  void setRegisterAtOffset(uint32_t offset, uint32_t value);
  uint32_t regAtOffset(uint32_t offset) const;

  void setHitCounter(bool top, uint64_t value);
  void setCtrlCounter(bool top, unsigned select, uint32_t value);
  uint32_t statsControl() const;

  void setClockDelay(uint32_t delay);
  void setStreamConfig(const kavro4::rpc::LinkConfigList& streams);
  kavro4::rpc::LinkConfigList streamConfig() const;
  void setSensorFloat(const std::string& id, float value);
  void setSensor(const kavro4::rpc::DataPoint& point);

  void setLogLines(std::vector<std::string> lines, bool holdOpen = false);
  void appendLogLine(const std::string& line);

  // A plausible controller: identity, one Timepix4 chip (idx 0), a 10GbE
  // and an optical stream, firmware registers, statistics counters and a
  // chip-board voltage.
  void loadDemo();

  // ---- For the service implementations.
  ControllerState& stateLocked() { return state_; }
  uint32_t readRegLocked(uint32_t wireAddr) const;
  void writeRegLocked(uint32_t wireAddr, uint32_t value);
  // Waits (mutex held through `l`) until a log line past `pos` exists, the
  // stream is not held open, the simulator stops or `ctx` is cancelled.
  void waitLogLocked(Lock& l, size_t pos, grpc::ServerContext* ctx);
  bool stoppingLocked() const { return stopping_; }

 private:
  ControllerState state_;
  std::vector<std::shared_ptr<grpc::Service>> services_;
  std::vector<InterceptorMaker> interceptors_;
  std::unique_ptr<grpc::Server> server_;
  std::condition_variable logCv_;
  bool stopping_ = false;
  int port_ = 0;
  std::string host_;
};

}  // namespace kavro4sim

#endif  // KAVRO4SIM_CONTROLLERSIM_H
