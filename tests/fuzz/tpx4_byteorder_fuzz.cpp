// Fuzz target: Tpx4Connection's handling of chip register replies. A
// controller simulator in the same process answers every ReadReg with the
// input's bytes (the serialized reply, well-formed or not); the target reads
// and writes registers and fields through a real connection and checks the
// chip register byte order against the reply, with buffers exactly as large
// as the caller says, so that an overrun shows.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "ControllerSim.h"
#include "Misbehaviour.h"
#include "Timepix4Sim.h"
#include "Tpx4Connection.h"
#include "pixelchip.pb.h"

namespace {

// Does nothing when ok; otherwise names the broken rule and aborts so the fuzzer keeps the input.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "tpx4_byteorder_fuzz: %s\n", what);
  std::abort();
}

// One controller and one connection for the whole run (never torn down:
// gRPC's threads outlive the fuzzer's last input).
struct World {
  kavro4sim::ControllerSim sim;
  // Set up on sim; each input uses it to replace the answer to every ReadReg.
  kavro4sim::Misbehaviour bad{sim};
  std::shared_ptr<kavro4sim::Timepix4Sim> tpx4;
  // The connection's output stream; it is emptied before each input.
  std::ostringstream out;
  std::unique_ptr<kavro4::Tpx4Connection> conn;

  // The demo is loaded and the Timepix4 service attached before start, and the connection is made
  // only once the simulator runs.
  World() {
    sim.loadDemo();
    tpx4 = kavro4sim::Timepix4Sim::attach(sim);
    check(sim.start(), "the simulator did not start");
    conn = std::make_unique<kavro4::Tpx4Connection>(sim.target(), 0, out);
    check(conn->isConnected(), "no connection to the simulator");
  }
};

// Built in LLVMFuzzerInitialize and never deleted.
World* world = nullptr;

int rows(const tpx4reg_s* t) {
  int n = 0;
  while (t[n].name[0] != '\0') ++n;
  return n;
}

int rows(const tpx4field_s* t) {
  int n = 0;
  while (t[n].name[0] != '\0') ++n;
  return n;
}

// Bit k counts from the least significant bit of byte 0; bits past the data read as 0, so a short
// reply compares as if padded with zeros.
unsigned bitAt(const std::string& memory, int k) {
  const auto byte = static_cast<size_t>(k / 8);
  if (byte >= memory.size()) return 0;
  return (static_cast<unsigned char>(memory[byte]) >> (k % 8)) & 1u;
}

// The reply's data in memory order: each of `count` items reversed.
std::string memoryOrder(const std::string& wire, int count) {
  // Wire "ABCD" with count 2 gives item size 2 and memory "BADC"; bytes past count times size keep
  // their wire order because m starts as a copy.
  std::string m = wire;
  const size_t s = wire.size() / static_cast<size_t>(count);
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    for (size_t j = 0; j < s; ++j) m[i * s + j] = wire[i * s + s - 1 - j];
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Malformed replies are the common case here, so protobuf logging is switched off; the World is
  // built once for all inputs.
  google::protobuf::SetLogHandler(nullptr);
  world = new World;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = *world;
  kavro4::Tpx4Connection& conn = *w.conn;
  FuzzedDataProvider in(data, size);
  // The later values are drawn in a fixed order, so the same bytes always give the same case.
  const int op = in.ConsumeIntegralInRange(0, 4);
  const tpx4reg_s& reg = conn.regMap().regList()[in.ConsumeIntegralInRange(0, rows(conn.regMap().regList()) - 1)];
  // A name that several rows share (the reserved bits) names the first.
  const tpx4field_s& field = *conn.regMap().selectField(
      conn.regMap().fieldList()[in.ConsumeIntegralInRange(0, rows(conn.regMap().fieldList()) - 1)].name);
  // Item count runs from 1 to the row's count, capped at 8.
  const int count = in.ConsumeIntegralInRange(1, reg.count < 8 ? reg.count : 8);
  // A capacity of 0 gives a zero-length buffer, so any write into it is an overrun.
  const int capacity = in.ConsumeIntegralInRange(0, 1200);
  const uint64_t value = in.ConsumeIntegral<uint64_t>();
  // Half the time the mask is 0, which the writeItem check treats as selecting every bit of the
  // field.
  const uint64_t mask = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint64_t>();
  const std::string reply = in.ConsumeRemainingBytesAsString();

  kavro4::rpc::ReadRegReply parsed;
  // When the reply does not parse, wire is empty and any read that succeeds breaks the checks
  // below.
  const bool parses = parsed.ParseFromString(reply);
  const std::string& wire = parsed.data();
  w.bad.raw("Timepix4/ReadReg", reply);
  // Clearing the calls and the output makes the WriteReg counts and the text cover this input
  // only.
  w.sim.clearCalls();
  w.out.str("");

  switch (op) {
    case 0: {  // readReg into exactly `capacity` bytes
      std::unique_ptr<char[]> buf(new char[static_cast<size_t>(capacity) + 0]);
      int n = -1;
      // n starts at -1, so a call that leaves it unset is caught; on success it must equal the
      // data size, with each item's bytes reversed.
      if (conn.readReg(reg.addr, buf.get(), &n, count, capacity)) {
        check(parses && wire.size() <= static_cast<size_t>(capacity), "readReg took a reply it could not hold");
        check(n == static_cast<int>(wire.size()), "readReg reported another byte count");
        check(std::string(buf.get(), wire.size()) == memoryOrder(wire, count), "readReg byte order");
      } else {
        check(n == 0, "a failed readReg reported bytes");
        check(!parses || wire.size() > static_cast<size_t>(capacity), "readReg refused a reply that fits");
      }
      break;
    }
    case 1: {  // readReg32 and readReg16
      int v32 = 0x13579BDF;
      if (conn.readReg32(reg.addr, &v32)) {
        check(wire.size() == 4, "readReg32 took a reply of another size");
        const std::string m = memoryOrder(wire, 1);
        // The value is the little-endian reading of the reversed wire: wire 12 34 56 78 must give
        // 0x12345678.
        const uint32_t expect = static_cast<uint32_t>(static_cast<unsigned char>(m[0])) |
                                static_cast<uint32_t>(static_cast<unsigned char>(m[1])) << 8 |
                                static_cast<uint32_t>(static_cast<unsigned char>(m[2])) << 16 |
                                static_cast<uint32_t>(static_cast<unsigned char>(m[3])) << 24;
        check(static_cast<uint32_t>(v32) == expect, "readReg32 value");
      } else {
        check(v32 == 0x13579BDF, "a failed readReg32 changed the value");
      }
      // The upper 16 bits must survive: with sentinel 0x7EDC0000 and wire AB CD the result must be
      // 0x7EDCABCD.
      int v16 = 0x7EDC0000;
      if (conn.readReg16(reg.addr, &v16)) {
        check(wire.size() == 2, "readReg16 took a reply of another size");
        const uint32_t low = static_cast<uint32_t>(static_cast<unsigned char>(wire[0])) << 8 |
                             static_cast<unsigned char>(wire[1]);
        check(static_cast<uint32_t>(v16) == (0x7EDC0000u | low), "readReg16 value");
      }
      break;
    }
    case 2: {  // readItem of a field, with a bytes buffer of exactly its size
      const int width = field.bits;
      // The buffer holds exactly the field's bits rounded up, so a 12-bit field gets 2 bytes.
      std::unique_ptr<char[]> bytes(new char[static_cast<size_t>((width + 7) / 8)]);
      int gotWidth = -1;
      uint64_t got = 0;
      if (conn.readItem(field.name, 0, &gotWidth, &got, bytes.get())) {
        check(parses && wire.size() <= static_cast<size_t>(kavro4::Tpx4Connection::kItemBufferSize),
              "readItem took a reply it could not hold");
        check(gotWidth == width, "readItem width");
        const std::string m = memoryOrder(wire, 1);
        uint64_t expect = 0;
        // Field bit i is register bit bitpos + i in memory order; only the first 64 bits go into
        // the value, but all of them go into the bytes.
        for (int i = 0; i < width; ++i) {
          const unsigned bit = bitAt(m, field.bitpos + i);
          if (width <= 64) expect |= static_cast<uint64_t>(bit) << i;
          check(((static_cast<unsigned char>(bytes[static_cast<size_t>(i / 8)]) >> (i % 8)) & 1u) == bit,
                "readItem bytes");
        }
        check(got == expect, "readItem value");
      }
      break;
    }
    case 3: {  // writeItem of a field: a read-modify-write of its bits only
      if (conn.writeItem(field.name, value, mask)) {
        const auto writes = w.sim.calls("Timepix4/WriteReg");
        check(writes.size() == 1, "writeItem made no single write");
        const std::string& sent = writes[0].as<kavro4::rpc::WriteRegRequest>().data();
        check(sent.size() == wire.size(), "writeItem wrote another number of bytes than it read");
        // The register written back must be at least as long as the simulator's register at the
        // field's address.
        check(wire.size() >= static_cast<size_t>(w.tpx4->registerBytes(0, field.addr)),
              "writeItem wrote back a short register");
        const std::string before = memoryOrder(wire, 1);
        const std::string after = memoryOrder(sent, 1);
        // A field bit among the first 64 that the mask selects takes value's bit. Field bits past
        // 64 are cleared only when the mask is 0. Every other bit must keep what was read.
        for (int k = 0; k < 8 * static_cast<int>(before.size()); ++k) {
          const int i = k - field.bitpos;
          unsigned expect = bitAt(before, k);
          if (i >= 0 && i < field.bits && i < 64 && (mask == 0 || ((mask >> i) & 1u))) {
            expect = static_cast<unsigned>((value >> i) & 1u);
          } else if (i >= 64 && i < field.bits && mask == 0) {
            expect = 0;
          }
          check(bitAt(after, k) == expect, "writeItem changed a bit it should not have, or not the one it should");
        }
      } else {
        check(w.sim.callCount("Timepix4/WriteReg") == 0, "a failed writeItem wrote");
      }
      break;
    }
    default: {  // writeItemSubfield with odd subfields
      // The ranges reach -1 and far past any field width, so subfield limits at both ends are
      // tried.
      const int subWidth = in.ConsumeIntegralInRange(-1, 70);
      const int subIndex = in.ConsumeIntegralInRange(-1, 5000);
      const int repeat = in.ConsumeIntegralInRange(-2, 5000);
      // The low bit of value chooses between a register name and a field name.
      const char* name = (value & 1) ? reg.name : field.name;
      if (conn.writeItemSubfield(name, 0, value, mask, subWidth, subIndex, repeat)) {
        const auto writes = w.sim.calls("Timepix4/WriteReg");
        check(writes.size() == 1, "writeItemSubfield made no single write");
        // Only the size of the write is checked; its content is not.
        check(writes[0].as<kavro4::rpc::WriteRegRequest>().data().size() == wire.size(),
              "writeItemSubfield wrote another number of bytes than it read");
      }
      break;
    }
  }
  return 0;
}
