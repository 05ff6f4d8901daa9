/*
 * Implements the client of one Timepix4 or Medipix4 chip on a KAVRO4 controller, built on
 * Kavro4Connection and using the Timepix4 gRPC service with a chip index fixed at construction.
 * Raw register access goes through readRaw, readReg and writeReg, which convert each item between
 * wire order and memory order by reversing its bytes. Named items are either whole registers or
 * bit fields found in _regMap. They are read into one item buffer and edited bit by bit, and
 * fields are read back first so their neighbouring bits survive the write. The readout
 * configuration is cached, slow-control packets are buffered between reads, and register dumps
 * fill _regMap's content store.
 */
#include "Tpx4Connection.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <utility>

namespace kavro4 {

namespace {

// Registers that a dump never reads: the packet readout windows and the
// broadcast registers; the pixel-group registers only on request.
const char* const kNeverDumped[] = {"REG_PACKETREADBOTTOM", "REG_PACKETREADTOP", "REG_SP_BROADCAST",
                                    "REG_PIXEL_BROADCAST"};
// Skipped by readRegs only when skipGroups is true.
const char* const kPixelGroups[] = {"REG_PIXEL_GR_TOP", "REG_PIXEL_GR_BOT"};

// Returned by readoutMode when no mode could be read.
const int kReadoutModeUnknown = 99;

// Exact, case-sensitive comparison; name must not be null.
bool nameIn(const char* name, const char* const* names, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (std::strcmp(name, names[i]) == 0) return true;
  return false;
}

// Bit i of a 64-bit value; 0 from bit 64 on.
unsigned bitOf(uint64_t v, int i) { return i >= 0 && i < 64 ? static_cast<unsigned>((v >> i) & 1u) : 0u; }

// Bits are numbered least significant first within each byte: k = 10 is bit 2 of byte 1. putBit
// uses the same numbering and leaves the rest of the byte alone.
unsigned getBit(const unsigned char* buf, int k) { return (buf[k / 8] >> (k % 8)) & 1u; }

void putBit(unsigned char* buf, int k, unsigned bit) {
  const auto m = static_cast<unsigned char>(1u << (k % 8));
  if (bit != 0)
    buf[k / 8] = static_cast<unsigned char>(buf[k / 8] | m);
  else
    buf[k / 8] = static_cast<unsigned char>(buf[k / 8] & ~m);
}

// Bit `i` of value goes to buffer bit k; with a non-zero mask only where
// mask bit i is 1.
void applyBit(unsigned char* buf, int k, int i, uint64_t value, uint64_t mask) {
  // mask 0 writes every bit of the window; mask 0b101 over a 3-bit window writes bits 0 and 2 and
  // keeps bit 1 as the buffer had it.
  if (mask == 0 || bitOf(mask, i) != 0) putBit(buf, k, bitOf(value, i));
}

// Wire order to memory order (or back): reverses each of `count` items of
// n / count bytes.
void reverseItems(unsigned char* buf, int n, int count) {
  // Each item is n / count bytes: 8 bytes as 2 items reverses bytes 0-3 and 4-7 separately, and
  // trailing bytes of an uneven split stay in place. count must be positive; callers check it.
  const int s = n / count;
  for (int i = 0; i < count; ++i) std::reverse(buf + i * s, buf + i * s + s);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

Tpx4Connection::Tpx4Connection(std::string address, int devnr, std::ostream& os)
    : Kavro4Connection(std::move(address), os),
      _chipIndex(chipIndex(devnr)),
      _regMap(false),
      _scContext(std::make_unique<grpc::ClientContext>()) {
  // The base constructor has already read the chip list, so _chipIndex maps devnr through it; no
  // method here changes it afterwards.
  if (isConnected()) {
    // The Timepix4 stub exists only when the channel was ready, so the chip calls below fail on an
    // object that never connected.
    _tpx4Stub = rpc::Timepix4::NewStub(_channel);
    // chipType answers UNKNOWN for a position beyond the chip list.
    _regMap.setMedipix4(chipType(devnr) == rpc::MEDIPIX4);
  }
}

Tpx4Connection::~Tpx4Connection() {
  // The cached readout configuration goes first; the base destructor runs after this body and
  // handles the log stream.
  _readoutConfig.reset();
  if (isConnected()) closeConnection();
  // An open packet stream is cancelled before its reader and context go.
  if (_scReader) _scContext->TryCancel();
  _scReader.reset();
}

// ---------------------------------------------------------------------------
// Chip registers

bool Tpx4Connection::readRaw(int addr, int count, std::string* wire) {
  // wire is emptied first, so a failed call leaves no stale bytes; reply bytes are returned
  // unreversed, in wire order, and stride is always 1.
  wire->clear();
  if (!_tpx4Stub || count <= 0) return false;
  grpc::ClientContext ctx;
  rpc::ReadRegRequest request;
  rpc::ReadRegReply reply;
  request.set_idx(static_cast<uint32_t>(_chipIndex));
  request.set_addr(addr);
  request.set_count(count);
  request.set_stride(1);
  const grpc::Status status = _tpx4Stub->ReadReg(&ctx, request, &reply);
  if (!status.ok()) {
    reportRegFailure("Timepix4::ReadReg", static_cast<uint32_t>(addr), status.error_message());
    return false;
  }
  *wire = reply.data();
  return true;
}

bool Tpx4Connection::readReg(int addr, char* data, int* nbytes, int count, int capacity) {
  if (nbytes != nullptr) *nbytes = 0;
  if (count <= 0 || data == nullptr) return false;
  if (capacity < 0) {
    const tpx4reg_s* reg = _regMap.selectRegister(addr);
    // With a negative capacity the limit comes from the register map: count 2 of a 4-byte register
    // allows 8 bytes. An address not in the map allows 0, so any non-empty reply is rejected.
    capacity = reg != nullptr ? count * reg->bytes : 0;
  }
  std::string wire;
  if (!readRaw(addr, count, &wire)) return false;
  // An oversized reply is reported and nothing is copied into data; a shorter one is accepted and
  // its length returned in *nbytes.
  if (wire.size() > static_cast<size_t>(capacity)) {
    std::ostringstream msg;
    msg << "reply of " << wire.size() << " bytes exceeds the " << capacity << " bytes expected";
    reportRegFailure("Timepix4::ReadReg", static_cast<uint32_t>(addr), msg.str());
    return false;
  }
  const int n = static_cast<int>(wire.size());
  std::memcpy(data, wire.data(), wire.size());
  // Each item is turned into memory order: wire bytes 12 34 56 78 of one item become 78 56 34 12.
  reverseItems(reinterpret_cast<unsigned char*>(data), n, count);
  if (nbytes != nullptr) *nbytes = n;
  return true;
}

bool Tpx4Connection::writeReg(int addr, char* data, int nbytes, int count) {
  if (!_tpx4Stub || count <= 0 || nbytes < 0 || (data == nullptr && nbytes > 0)) return false;
  grpc::ClientContext ctx;
  rpc::WriteRegRequest request;
  rpc::WriteRegReply reply;
  request.set_idx(static_cast<uint32_t>(_chipIndex));
  request.set_addr(addr);
  request.set_count(count);
  request.set_stride(1);
  if (nbytes > 0) {
    // Reversed in place, so after the call the caller's buffer holds wire order; nbytes 0 sends
    // the request with no data.
    reverseItems(reinterpret_cast<unsigned char*>(data), nbytes, count);
    request.set_data(data, static_cast<size_t>(nbytes));
  }
  const grpc::Status status = _tpx4Stub->WriteReg(&ctx, request, &reply);
  if (!status.ok()) {
    reportRegFailure("Timepix4::WriteReg", static_cast<uint32_t>(addr), status.error_message());
    return false;
  }
  return true;
}

bool Tpx4Connection::readReg32(int addr, int* value) {
  unsigned char buf[kItemBufferSize] = {};
  int n = 0;
  if (!readReg(addr, reinterpret_cast<char*>(buf), &n, 1, kItemBufferSize) || n != 4) return false;
  // After readReg's reversal buf[0] holds the least significant byte: buf 78 56 34 12 gives v =
  // 0x12345678. A reply of any length other than 4 fails.
  const uint32_t v = static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
                     static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
  if (value != nullptr) *value = static_cast<int>(v);
  return true;
}

bool Tpx4Connection::writeReg32(int addr, int value) {
  const auto v = static_cast<uint32_t>(value);
  // Built least significant byte first; writeReg reverses it, so 0x12345678 leaves as wire bytes
  // 12 34 56 78, matching readReg32.
  char buf[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                 static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  return writeReg(addr, buf, 4, 1);
}

bool Tpx4Connection::readReg16(int addr, int* value) {
  unsigned char buf[kItemBufferSize] = {};
  int n = 0;
  if (!readReg(addr, reinterpret_cast<char*>(buf), &n, 1, kItemBufferSize) || n != 2) return false;
  if (value != nullptr) {
    // Only the low 16 bits of *value are replaced: a caller value of 0x7FFF0000 and a read of
    // 0x1234 give 0x7FFF1234, so *value must hold a defined value beforehand.
    const uint32_t low = static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8;
    *value = static_cast<int>((static_cast<uint32_t>(*value) & 0xFFFF0000u) | low);
  }
  return true;
}

bool Tpx4Connection::writeReg16(int addr, int value) {
  const auto v = static_cast<uint32_t>(value);
  char buf[2] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
  return writeReg(addr, buf, 2, 1);
}

// ---------------------------------------------------------------------------
// Items by name

bool Tpx4Connection::findItem(const std::string& name, int index, Item* item) const {
  *item = Item();
  // A register name wins over a field of the same name; the field table is searched only when no
  // register matches.
  item->reg = _regMap.selectRegister(name.c_str());
  if (item->reg == nullptr) item->field = _regMap.selectField(name.c_str());
  if (item->reg == nullptr && item->field == nullptr) return false;
  const int count = item->reg != nullptr ? item->reg->count : item->field->count;
  // index counts the instances of the register or field and must be below their count; each
  // instance lies at the base address plus index.
  if (index < 0 || index >= count) return false;
  if (item->reg != nullptr) {
    item->addr = item->reg->addr + index;
    item->start = 0;
    item->width = 8 * item->reg->bytes;
    item->registerBytes = item->reg->bytes;
  } else {
    item->addr = item->field->addr + index;
    item->start = item->field->bitpos;
    item->width = item->field->bits;
    const tpx4reg_s* reg = _regMap.selectRegister(item->field->addr);
    // A field whose address has no register entry gets just enough bytes to cover its window:
    // bitpos 3 with 6 bits gives (3 + 6 + 7) / 8 = 2.
    item->registerBytes = reg != nullptr ? reg->bytes : (item->start + item->width + 7) / 8;
  }
  // The window must lie inside one item buffer.
  return item->start >= 0 && item->width > 0 && item->start + item->width <= 8 * kItemBufferSize;
}

// kItemBufferSize is the limit, so a reply longer than the buffer fails instead of overflowing it.
bool Tpx4Connection::readItemBuffer(const Item& item, unsigned char* buf, int* nbytes) {
  return readReg(item.addr, reinterpret_cast<char*>(buf), nbytes, 1, kItemBufferSize);
}

bool Tpx4Connection::readForUpdate(const Item& item, unsigned char* buf, int* nbytes) {
  if (!readItemBuffer(item, buf, nbytes)) return false;
  // A reply shorter than the register would be written back truncated, so the update is refused
  // before any write.
  if (*nbytes < item.registerBytes) {
    std::ostringstream msg;
    msg << "reply of " << *nbytes << " bytes for a register of " << item.registerBytes
        << " bytes, nothing written";
    reportRegFailure("Timepix4::ReadReg", static_cast<uint32_t>(item.addr), msg.str());
    return false;
  }
  return true;
}

bool Tpx4Connection::readItem(const std::string& name, int index, int* width, uint64_t* value, char* bytes) {
  Item item;
  if (!findItem(name, index, &item)) return false;
  unsigned char buf[kItemBufferSize] = {};
  int n = 0;
  if (!readItemBuffer(item, buf, &n)) return false;

  const int w = item.width;
  uint64_t v = 0;
  // Items wider than 64 bits can be read only through bytes, and value is then left 0.
  if (w > 64 && bytes == nullptr) return false;
  if (bytes != nullptr) std::memset(bytes, 0, static_cast<size_t>((w + 7) / 8));
  // Bits are taken least significant first from bit start: start 4 and width 3 over a first byte
  // of 0xB0 read 1, 1, 0, giving v = 3 and a bytes value of 0x03.
  for (int i = 0; i < w; ++i) {
    const unsigned bit = getBit(buf, item.start + i);
    if (w <= 64 && bit != 0) v |= uint64_t{1} << i;
    if (bytes != nullptr) putBit(reinterpret_cast<unsigned char*>(bytes), i, bit);
  }
  if (width != nullptr) *width = w;
  if (value != nullptr) *value = v;
  return true;
}

bool Tpx4Connection::readItem(const std::string& name, int index, int* width, int* value, char* bytes) {
  uint64_t v = 0;
  if (!readItem(name, index, width, &v, bytes)) return false;
  // Only the low 32 bits survive, so a 40-bit item loses its upper 8 bits here.
  if (value != nullptr) *value = static_cast<int>(static_cast<uint32_t>(v & 0xFFFFFFFFu));
  return true;
}

bool Tpx4Connection::readItem(const char* name, int* value) {
  if (name == nullptr) return false;
  return readItem(std::string(name), 0, nullptr, value, nullptr);
}

bool Tpx4Connection::writeItem(const std::string& name, int index, uint64_t value, uint64_t mask) {
  Item item;
  if (!findItem(name, index, &item)) return false;
  unsigned char buf[kItemBufferSize] = {};
  // A whole register is not read first: the buffer starts zeroed, so bits outside a non-zero mask
  // are sent as 0. For a field the register is read back, and its reply length n is what gets
  // written.
  int n = item.registerBytes;
  if (item.field != nullptr && !readForUpdate(item, buf, &n)) return false;
  for (int i = 0; i < item.width; ++i) applyBit(buf, item.start + i, i, value, mask);
  return writeReg(item.addr, reinterpret_cast<char*>(buf), n, 1);
}

bool Tpx4Connection::writeItem(const std::string& name, uint64_t value, uint64_t mask) {
  return writeItem(name, 0, value, mask);
}

bool Tpx4Connection::writeItem(const char* name, uint64_t value, uint64_t mask) {
  if (name == nullptr) return false;
  return writeItem(std::string(name), 0, value, mask);
}

bool Tpx4Connection::writeItemSubfield(const std::string& name, int index, uint64_t value, uint64_t mask,
                                       int subWidth, int subIndex, int repeat) {
  // Sub-fields are slots of subWidth bits inside the item window, counted from slot subIndex.
  if (subWidth <= 0 || subIndex < 0) return false;
  Item item;
  if (!findItem(name, index, &item)) return false;
  unsigned char buf[kItemBufferSize] = {};
  int n = 0;
  if (!readForUpdate(item, buf, &n)) return false;

  const int end = item.start + item.width;
  // Subfield positions in 64 bits: subIndex * subWidth may be large.
  int64_t k = item.start + static_cast<int64_t>(subIndex) * subWidth;
  // With start 0, width 16, subWidth 4, subIndex 1 and repeat 2, the value's low 4 bits go to bits
  // 4-7 and 12-15. repeat 0 writes one slot, 1 every slot from subIndex on, and a negative repeat
  // acts like 1.
  while (k < end) {
    // A slot cut by the end of the window is written only up to that end.
    for (int j = 0; j < subWidth && k + j < end; ++j) applyBit(buf, static_cast<int>(k + j), j, value, mask);
    k += subWidth;
    if (repeat == 0) break;
    if (repeat > 1) k += static_cast<int64_t>(repeat - 1) * subWidth;
  }
  return writeReg(item.addr, reinterpret_cast<char*>(buf), n, 1);
}

// ---------------------------------------------------------------------------
// Readout mode, matrix reset

bool Tpx4Connection::hasMedipix4() const { return _regMap.isMedipix4(); }

int Tpx4Connection::readoutMode() {
  // The cache is keyed by chip index and, once filled, is returned without asking the controller
  // again.
  if (_readoutConfig && _readoutConfig->idx() == _chipIndex) return _readoutConfig->mode();
  if (!_tpx4Stub) return kReadoutModeUnknown;
  if (!_readoutConfig) _readoutConfig = std::make_unique<rpc::Tpx4ReadoutConfig>();
  grpc::ClientContext ctx;
  rpc::ChipIndex request;
  request.set_idx(static_cast<uint32_t>(_chipIndex));
  const grpc::Status status = _tpx4Stub->ReadoutGetConfig(&ctx, request, _readoutConfig.get());
  // On failure the cache is dropped, so the next call asks again.
  if (!status.ok()) {
    reportFailure("Timepix4::ReadoutGetConfig", "", status.error_message());
    _readoutConfig.reset();
    return kReadoutModeUnknown;
  }
  return _readoutConfig->mode();
}

bool Tpx4Connection::resetMatrix() {
  // Without a stub false is returned and no diagnostic line is written.
  if (!_tpx4Stub) return false;
  grpc::ClientContext ctx;
  rpc::ChipIndex request;
  request.set_idx(static_cast<uint32_t>(_chipIndex));
  rpc::Empty reply(rpc::Empty::default_instance());
  const grpc::Status status = _tpx4Stub->PixelMatrixReset(&ctx, request, &reply);
  if (!status.ok()) {
    // This line has always named the call PixelResetMatrix.
    reportFailure("Timepix4::PixelResetMatrix", "", status.error_message());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Slow-control packet stream

void Tpx4Connection::openScPacketStream() {
  // Without a stub nothing changes, and an already open stream stays open.
  if (!_tpx4Stub) return;
  if (_scReader) {
    _scContext->TryCancel();
    _scReader.reset();
  }
  // A fresh context per stream, and packets buffered from the old stream are discarded so they do
  // not mix with the new one.
  _scContext = std::make_unique<grpc::ClientContext>();
  _pendingPackets.clear();
  _pendingPos = 0;
  rpc::ChipIndex request;
  request.set_idx(static_cast<uint32_t>(_chipIndex));
  _scReader = _tpx4Stub->PacketReadout(_scContext.get(), request);
}

void Tpx4Connection::closeScPacketStream() {
  // Cancels but keeps the reader; it is released only at the next open or in the destructor.
  if (_scReader) _scContext->TryCancel();
  _pendingPackets.clear();
  _pendingPos = 0;
}

int Tpx4Connection::readScPackets(char* data, int capacity) {
  if (!_scReader || data == nullptr) return 0;
  // A new message is read only once every buffered packet has been handed out; a failed Read
  // returns 0.
  if (_pendingPos >= _pendingPackets.size()) {
    rpc::Tpx4Packets message;
    if (!_scReader->Read(&message)) return 0;
    _pendingPackets.assign(message.packets().begin(), message.packets().end());
    _pendingPos = 0;
  }
  // Only whole 8-byte packets are copied: capacity 20 takes 2 packets, 16 bytes, and the rest wait
  // for the next call. A capacity below 8 or a message without packets returns 0 while the stream
  // stays open.
  const size_t room = capacity > 0 ? static_cast<size_t>(capacity) / sizeof(uint64_t) : 0;
  const size_t n = std::min(room, _pendingPackets.size() - _pendingPos);
  if (n > 0) std::memcpy(data, _pendingPackets.data() + _pendingPos, n * sizeof(uint64_t));
  _pendingPos += n;
  return static_cast<int>(n * sizeof(uint64_t));
}

// ---------------------------------------------------------------------------
// Register dumps

bool Tpx4Connection::readRegs(bool skipGroups, int index) {
  // Contents are cleared before any check, so even a refused index leaves the store empty.
  _regMap.clearContents();
  if (index < -1) return false;
  bool result = true;
  Xpx4RegMap::tpx4regcontent_s entry;
  for (const tpx4reg_s* reg = _regMap.regList(); reg->name != nullptr && reg->name[0] != '\0'; ++reg) {
    if (nameIn(reg->name, kNeverDumped, sizeof kNeverDumped / sizeof kNeverDumped[0])) continue;
    if (skipGroups && nameIn(reg->name, kPixelGroups, sizeof kPixelGroups / sizeof kPixelGroups[0])) continue;
    int first = 0;
    int last = 0;
    // Index -1 dumps every instance. Any other index dumps that one instance, or instance 0 where
    // the register has fewer, so index 5 on a 2-instance register reads instance 0.
    if (index == -1) {
      last = reg->count - 1;
    } else {
      first = last = index < reg->count ? index : 0;
    }
    for (int i = first; i <= last; ++i) {
      entry.addr = static_cast<uint32_t>(reg->addr + i);
      std::string wire;
      // A failed read is skipped and makes the result false; the dump goes on with the other
      // registers.
      if (!readRaw(reg->addr + i, 1, &wire)) {
        result = false;
        continue;
      }
      // The entry holds the register's bytes, or all that arrived when the
      // controller sent more.
      entry.data.assign(std::max(wire.size(), static_cast<size_t>(reg->bytes)), 0);
      // Wire bytes are stored reversed, as readReg does: a 4-byte register with a 2-byte reply A B
      // is stored as B A 0 0.
      std::reverse_copy(wire.begin(), wire.end(), entry.data.begin());
      if (wire.size() != static_cast<size_t>(reg->bytes)) {
        _os << "### readRegs(): size mismatch, got " << wire.size() << " expected " << reg->bytes
            << ", register: " << reg->name << std::endl;
      }
      _regMap.appendRegContent(entry);
    }
  }
  // Runs even when some reads failed, over whatever entries were appended.
  _regMap.serializeRegContents();
  return result;
}

// Both displays write to the connection's message stream, not to standard output.
void Tpx4Connection::displayAllRegs(int index) { _regMap.displayAllRegs(index, _os); }

void Tpx4Connection::displayAllFields(int index) { _regMap.displayAllFields(index, _os); }

}  // namespace kavro4
