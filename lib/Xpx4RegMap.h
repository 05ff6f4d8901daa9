#ifndef KAVRO4_XPX4REGMAP_H
#define KAVRO4_XPX4REGMAP_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// One chip register, or a group of identical registers at consecutive
// addresses: instance i (0 .. count - 1) lives at addr + i.
struct tpx4reg_s {
  int32_t addr;       // chip register address of the first instance
  const char* name;   // register name, "REG_..."; "" in the terminator row
  int32_t count;      // number of instances
  int32_t bytes;      // size of one instance in bytes
  const char* descr;  // human-readable description
};

// One bit field of a register.  Bit k of a register is bit k % 8 of byte
// k / 8, bytes counted from the least significant.
struct tpx4field_s {
  int32_t addr;       // address of the first instance of the register
  const char* name;   // field name; "" in the terminator row
  int32_t count;      // number of instances, as the register's
  int32_t bitpos;     // lowest bit of the field within one instance
  int32_t bits;       // width in bits
  bool readonly;      // read-only on the chip (shown only, never enforced)
  const char* descr;  // human-readable description
};

namespace kavro4 {

// The register map of one pixel chip: the Timepix4 or Medipix4 register and
// field tables, lookups by name and address, a current selection, info
// strings, listings, and a list of register contents read from the chip.
class Xpx4RegMap {
 public:
  // One register instance read from the chip.
  struct tpx4regcontent_s {
    uint32_t addr = 0;          // register addr + instance index
    std::vector<uint8_t> data;  // least significant byte first
  };

  explicit Xpx4RegMap(bool medipix4 = false);
  ~Xpx4RegMap();

  // Chooses the Medipix4 (true) or Timepix4 (false) tables; clears the
  // selection, keeps the content list.
  void setMedipix4(bool medipix4);
  bool isMedipix4() const { return _medipix4; }

  // First row of the register table in use.
  const tpx4reg_s* regList() const { return _regList; }
  // First row of the field table in use.
  const tpx4field_s* fieldList() const { return _fieldList; }

  void clearContents();

  void listAllRegisters(std::ostream& os) const;
  void listAllBitfields(std::ostream& os) const;

  // Selecting operations: on success info becomes the verbose description of
  // the selected row; otherwise info lists the candidates (see the source).
  bool selectRegister(const char* name, std::string& info);
  bool selectRegister(int addr, std::string& info);
  bool selectField(const char* name, std::string& info);

  // Lookups; the selection is not touched.  Null when nothing matches.
  const tpx4reg_s* selectRegister(const char* name) const;
  const tpx4reg_s* selectRegister(int addr) const;
  const tpx4field_s* selectField(const char* name) const;

  static std::string regInfoString(const tpx4reg_s* reg, bool verbose, bool withDescr, int index);
  static std::string fieldInfoString(const tpx4field_s* field, bool verbose, bool withDescr,
                                     int index);

  // The selection.
  std::string regName() const;
  int regCount() const;
  int regAddress() const;
  int regBytes() const;
  std::string fieldName() const;
  int fieldBits() const;

  // Content list and its serialized form.
  void appendRegContent(const tpx4regcontent_s& content);
  void serializeRegContents();
  const std::vector<tpx4regcontent_s>& regContents() const { return _regContents; }
  std::size_t serialSize() const { return _serialSize; }
  const std::vector<uint8_t>& serialData() const { return _serialData; }

  // Displays; they leave os in upper-case hexadecimal with '0' as fill.
  void displayRegContents(int maxEntries, int maxBytes, std::ostream& os) const;
  void displayAllRegs(int index, std::ostream& os) const;
  void displayAllFields(int index, std::ostream& os) const;

 private:
  const tpx4regcontent_s* findContent(uint32_t addr) const;

  bool _medipix4;
  const tpx4reg_s* _regList;
  const tpx4field_s* _fieldList;
  const tpx4reg_s* _pSelectedReg;
  const tpx4field_s* _pSelectedField;
  std::vector<tpx4regcontent_s> _regContents;
  std::size_t _serialSize;
  std::vector<uint8_t> _serialData;
};

}  // namespace kavro4

#endif
