// A controller connection with one Timepix4 (or Medipix4) chip attached:
// chip register access in the chip register byte order, registers and bit
// fields by name, the readout mode, the pixel-matrix reset, the slow-control
// packet stream and register dumps.
//
// Chip register byte order: on the wire each register item travels most
// significant byte first; in memory (every buffer of this class) it is held
// least significant byte first, and bit k of an item is bit k % 8 of byte
// k / 8. The size of one item is the number of data bytes divided by the
// item count.
#ifndef KAVRO4_TPX4CONNECTION_H
#define KAVRO4_TPX4CONNECTION_H

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "Kavro4Connection.h"
#include "Xpx4RegMap.h"
#include "common.pb.h"
#include "pixelchip.grpc.pb.h"
#include "pixelchip.pb.h"

namespace kavro4 {

class Tpx4Connection : public Kavro4Connection {
 public:
  // Largest register instance of the chip tables, and so the size of the
  // buffer that the item operations work in.
  static constexpr int kItemBufferSize = 512;

  // Connects to the controller at `address` (see Kavro4Connection) for the
  // chip at position `devnr` of the controller's chip list. A Medipix4 chip
  // at that position switches the register map to the Medipix4 tables; a
  // position beyond the list keeps the Timepix4 tables.
  Tpx4Connection(std::string address, int devnr, std::ostream& os);
  ~Tpx4Connection();

  Tpx4Connection(const Tpx4Connection&) = delete;
  Tpx4Connection& operator=(const Tpx4Connection&) = delete;

  // ---- Chip registers. All fail (false) without a remote call when the
  // connection never became ready or `count` is not positive.

  // Reads `count` items from `addr` into `data` in memory order; *nbytes
  // receives the number of bytes the controller delivered. `capacity` is
  // the room in `data`; a negative capacity means count times the size of
  // the register at `addr` (0 for an address outside the tables). A reply
  // larger than the capacity is refused: false, a diagnostic line, and
  // nothing written to `data`.
  bool readReg(int addr, char* data, int* nbytes, int count, int capacity = -1);
  // Writes `count` items of nbytes / count bytes each. The caller's buffer
  // is turned into wire order in place.
  bool writeReg(int addr, char* data, int nbytes, int count);
  // One item of exactly 4 bytes into/from an int.
  bool readReg32(int addr, int* value);
  bool writeReg32(int addr, int value);
  // One item of exactly 2 bytes: the read fills only the two low-order
  // bytes of *value; the write sends the two low-order bytes of value.
  bool readReg16(int addr, int* value);
  bool writeReg16(int addr, int value);

  // ---- Registers and bit fields by name (register table first, then the
  // field table). An unknown name, or an instance index that is negative or
  // not below the item's count, fails without a remote call or message.

  // Reads instance `index` of the item. *width receives the item's width in
  // bits; *value its bits when it is at most 64 bits wide (0 otherwise);
  // `bytes`, when given, its bits packed from byte 0 up ((width + 7) / 8
  // bytes). An item wider than 64 bits needs `bytes`.
  bool readItem(const std::string& name, int index, int* width, uint64_t* value, char* bytes);
  // As above; *value receives the low-order 32 bits.
  bool readItem(const std::string& name, int index, int* width, int* value, char* bytes);
  // Instance 0, items up to 64 bits wide.
  bool readItem(const char* name, int* value);

  // Writes value into the item's bits; with a non-zero mask only the bits
  // whose mask bit is 1. A field is read first and only its bits change; a
  // register is not read, and every bit not set by value and mask goes out
  // as 0. A read that delivers fewer bytes than the register holds fails
  // the operation with a diagnostic line and nothing is written.
  bool writeItem(const std::string& name, int index, uint64_t value, uint64_t mask);
  bool writeItem(const std::string& name, uint64_t value, uint64_t mask);
  bool writeItem(const char* name, uint64_t value, uint64_t mask);
  // Writes value (with the mask rule of writeItem) into subfields of
  // `subWidth` bits of the item, starting at subfield `subIndex`: only that
  // one when repeat is 0, every repeat-th subfield to the end of the item
  // when repeat > 1, every subfield from there on when repeat is 1 or
  // negative. A subfield that reaches past the item's end is cut there.
  // The item is read first (registers too).
  bool writeItemSubfield(const std::string& name, int index, uint64_t value, uint64_t mask,
                         int subWidth, int subIndex, int repeat);

  // ---- Readout mode, matrix reset, packet stream, dumps.

  bool hasMedipix4() const;
  // The chip's readout mode (a Tpx4ReadoutOp number), or 99 when it could
  // not be read. The answer is kept while it names this chip.
  int readoutMode();
  bool resetMatrix();

  // Starts the slow-control packet stream of the chip. Opening again
  // cancels the stream that is open and starts a new one.
  void openScPacketStream();
  void closeScPacketStream();
  // Copies packets as 64-bit values in host byte order into `data`, at most
  // `capacity` bytes' worth; returns the number of bytes written, 0 when
  // the stream is not open, has ended or a message carried no packets.
  // Packets of a message that do not fit are kept for the next call.
  int readScPackets(char* data, int capacity);

  // Reads every register instance (index -1) or one instance of each
  // register (instance `index`, or 0 where the register has fewer) into
  // the register map's content list, and serializes the list. The packet
  // readout and broadcast registers are never read; the pixel-group
  // registers are skipped on request. True when every read succeeded; an
  // instance whose read failed is left out of the list.
  bool readRegs(bool skipGroups, int index);
  void displayAllRegs(int index);
  void displayAllFields(int index);

  const Xpx4RegMap& regMap() const { return _regMap; }

 protected:
  int _chipIndex;
  Xpx4RegMap _regMap;
  std::unique_ptr<kavro4::rpc::Timepix4::Stub> _tpx4Stub;
  std::unique_ptr<grpc::ClientReader<kavro4::rpc::Tpx4Packets>> _scReader;
  // Context of the packet stream; a fresh one for every open.
  std::unique_ptr<grpc::ClientContext> _scContext;
  std::unique_ptr<kavro4::rpc::Tpx4ReadoutConfig> _readoutConfig;

 private:
  // A register or field row found by name, and the item's bit window.
  struct Item {
    const tpx4reg_s* reg = nullptr;
    const tpx4field_s* field = nullptr;
    int addr = 0;         // instance address
    int start = 0;        // first bit of the window
    int width = 0;        // window width in bits
    int registerBytes = 0;
  };
  bool findItem(const std::string& name, int index, Item* item) const;
  // Reads one instance into the zeroed item buffer; *nbytes is what arrived.
  bool readItemBuffer(const Item& item, unsigned char* buf, int* nbytes);
  // Reads for a read-modify-write: fails with a line when the reply holds
  // fewer bytes than the register.
  bool readForUpdate(const Item& item, unsigned char* buf, int* nbytes);
  // The call itself: the reply's data in wire order.
  bool readRaw(int addr, int count, std::string* wire);

  std::vector<uint64_t> _pendingPackets;  // packets not yet handed out
  size_t _pendingPos = 0;
};

}  // namespace kavro4

#endif  // KAVRO4_TPX4CONNECTION_H
