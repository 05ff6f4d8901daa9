// The controller's Timepix4 service for the simulator: chip register memory
// per chip index, the readout configuration, the pixel-matrix reset and the
// slow-control packet stream.
//
//   kavro4sim::ControllerSim sim;
//   sim.addChip(rpc::TIMEPIX4, 0x1234, 0, 2);
//   auto tpx4 = kavro4sim::Timepix4Sim::attach(sim);   // before sim.start()
//   tpx4->setChipReg(0, 0xCC02, "\x01\xA5");           // wire order
//   ...
//   sim.calls("Timepix4/WriteReg")[0].as<rpc::WriteRegRequest>() ...
//
// How the simulated chips answer (calls recorded and failures injected
// through the ControllerSim as "Timepix4/<Rpc>"):
// - ReadReg / WriteReg: `count` items at addr, addr + 1, ...; an item holds
//   the size of its register in the chip's table (the Medipix4 tables for a
//   chip index that the chip list gives type MEDIPIX4, else the Timepix4
//   tables) and is kept in wire order, most significant byte first. A write
//   stores data.size() / count bytes per item as sent. A read answers what
//   was stored, or zeros for a register never written, cut or zero-extended
//   (at the most significant end) to the register's size, or to the size a
//   test set with setReplySize. An address outside the table answers
//   NOT_FOUND, a count below 1 INVALID_ARGUMENT. Odd reply EmptyList: no
//   data at all.
// - ReadoutGetConfig: the configuration set for the chip index, or one with
//   that idx and mode 0.
// - PixelMatrixReset: recorded only.
// - PacketReadout: one Tpx4Packets message per list given with setPackets
//   (idx of the request, half 0), then the end of the stream; with
//   holdPacketStreamOpen the stream stays open after them until the client
//   cancels or the simulator stops.
// - Every other call answers UNIMPLEMENTED.
#ifndef KAVRO4SIM_TIMEPIX4SIM_H
#define KAVRO4SIM_TIMEPIX4SIM_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "ControllerSim.h"
#include "pixelchip.grpc.pb.h"
#include "pixelchip.pb.h"

namespace kavro4sim {

class Timepix4Sim : public kavro4::rpc::Timepix4::Service {
 public:
  explicit Timepix4Sim(ControllerSim& sim);

  // Makes a Timepix4Sim and adds it to `sim`'s services (before start()).
  static std::shared_ptr<Timepix4Sim> attach(ControllerSim& sim);

  // Register item at `addr` of chip `idx`, in wire order; "" when it was
  // never written.
  void setChipReg(uint32_t idx, int addr, const std::string& wire);
  std::string chipReg(uint32_t idx, int addr) const;
  // The item at `addr` answers `bytes` bytes from now on (every chip);
  // a negative value goes back to the table's size.
  void setReplySize(int addr, int bytes);
  // Size of the register at `addr` in the tables of chip `idx`; 0 outside.
  int registerBytes(uint32_t idx, int addr) const;

  void setReadoutConfig(uint32_t idx, const kavro4::rpc::Tpx4ReadoutConfig& config);
  void setPackets(uint32_t idx, std::vector<std::vector<uint64_t>> messages);
  void holdPacketStreamOpen(bool hold);

  grpc::Status ReadReg(grpc::ServerContext*, const kavro4::rpc::ReadRegRequest* req,
                       kavro4::rpc::ReadRegReply* reply) override;
  grpc::Status WriteReg(grpc::ServerContext*, const kavro4::rpc::WriteRegRequest* req,
                        kavro4::rpc::WriteRegReply* reply) override;
  grpc::Status ReadoutGetConfig(grpc::ServerContext*, const kavro4::rpc::ChipIndex* req,
                                kavro4::rpc::Tpx4ReadoutConfig* reply) override;
  grpc::Status PixelMatrixReset(grpc::ServerContext*, const kavro4::rpc::ChipIndex* req,
                                kavro4::rpc::Empty* reply) override;
  grpc::Status PacketReadout(grpc::ServerContext* ctx, const kavro4::rpc::ChipIndex* req,
                             grpc::ServerWriter<kavro4::rpc::Tpx4Packets>* writer) override;

 private:
  // Both need the simulator's mutex held.
  int registerBytesLocked(uint32_t idx, int addr) const;
  int replyBytesLocked(uint32_t idx, int addr) const;

  ControllerSim& sim_;
  std::map<uint32_t, std::map<int, std::string>> regs_;  // [idx][addr], wire order
  std::map<int, int> replySize_;
  std::map<uint32_t, kavro4::rpc::Tpx4ReadoutConfig> readout_;
  std::map<uint32_t, std::vector<std::vector<uint64_t>>> packets_;
  bool holdOpen_ = false;
};

}  // namespace kavro4sim

#endif  // KAVRO4SIM_TIMEPIX4SIM_H
