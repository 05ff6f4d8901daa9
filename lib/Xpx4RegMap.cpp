#include "Xpx4RegMap.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "Xpx4Tables.inc"

namespace kavro4 {

namespace {

bool isEnd(const char* name) { return name == nullptr || name[0] == '\0'; }

const char* text(const char* s) { return s != nullptr ? s : ""; }

bool startsWith(const char* text, const char* prefix, std::size_t len) {
  return std::strncmp(text, prefix, len) == 0;
}

// An address as the chip sees it: 32 bits, upper-case hexadecimal, at least 4 digits.
std::string hexAddr(int64_t addr) {
  std::ostringstream s;
  s << std::uppercase << std::hex << std::setw(4) << std::setfill('0') << static_cast<uint32_t>(addr);
  return s.str();
}

// " [high:low]", or " [low]" for a one-bit field.
std::string bitRange(const tpx4field_s* f) {
  std::string out = " [";
  if (f->bits > 1) out += std::to_string(static_cast<int64_t>(f->bitpos) + f->bits - 1) + ":";
  return out + std::to_string(f->bitpos) + "]";
}

std::size_t paddedSize(std::size_t n) { return (n + 7) / 8 * 8; }

void putLe32(std::vector<uint8_t>& out, std::size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[off + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// The displays show the given instance when the register has it, else instance 0.
int displayInstance(int index, int count) { return (index >= 0 && index < count) ? index : 0; }

bool dataBit(const std::vector<uint8_t>& data, int64_t k) {
  return ((data[static_cast<std::size_t>(k / 8)] >> (k % 8)) & 1u) != 0;
}

// Writes the bytes as " XX" each, in rows of 32 (no line break after the last).
void writeByteRows(std::ostream& os, const std::vector<uint8_t>& bytes, bool lastFirst) {
  const std::size_t n = bytes.size();
  for (std::size_t k = 0; k < n; ++k) {
    os << ' ' << std::setw(2) << static_cast<unsigned>(bytes[lastFirst ? n - 1 - k : k]);
    if ((k + 1) % 32 == 0 && k + 1 < n) os << '\n';
  }
}

// Puts the display stream into the state the displays write in (and leave).
void hexMode(std::ostream& os) { os << std::uppercase << std::hex << std::right << std::setfill('0'); }

}  // namespace

Xpx4RegMap::Xpx4RegMap(bool medipix4)
    : _medipix4(medipix4),
      _regList(medipix4 ? MPX4_REG : TPX4_REG),
      _fieldList(medipix4 ? MPX4_FIELD : TPX4_FIELD),
      _pSelectedReg(nullptr),
      _pSelectedField(nullptr),
      _serialSize(0) {}

Xpx4RegMap::~Xpx4RegMap() = default;

void Xpx4RegMap::setMedipix4(bool medipix4) {
  _medipix4 = medipix4;
  _regList = medipix4 ? MPX4_REG : TPX4_REG;
  _fieldList = medipix4 ? MPX4_FIELD : TPX4_FIELD;
  _pSelectedReg = nullptr;
  _pSelectedField = nullptr;
}

void Xpx4RegMap::clearContents() {
  _regContents.clear();
  _serialData.clear();
  _serialSize = 0;
}

void Xpx4RegMap::listAllRegisters(std::ostream& os) const {
  for (const tpx4reg_s* r = _regList; !isEnd(r->name); ++r) os << regInfoString(r, false, true, 0) << '\n';
}

void Xpx4RegMap::listAllBitfields(std::ostream& os) const {
  for (const tpx4field_s* f = _fieldList; !isEnd(f->name); ++f) os << fieldInfoString(f, false, true, 0) << '\n';
}

// Exact name first; otherwise, for names of two characters or more, the rows
// whose names begin with the given text: one such row is a match, none or
// several leave the list of their names (one per line) in info.
bool Xpx4RegMap::selectRegister(const char* name, std::string& info) {
  _pSelectedField = nullptr;
  _pSelectedReg = selectRegister(name);
  if (_pSelectedReg == nullptr && name != nullptr && std::strlen(name) > 1) {
    const std::size_t len = std::strlen(name);
    std::string candidates;
    int found = 0;
    for (const tpx4reg_s* r = _regList; !isEnd(r->name); ++r) {
      if (startsWith(r->name, name, len)) {
        candidates += r->name;
        candidates += '\n';
        _pSelectedReg = r;
        ++found;
      }
    }
    if (found != 1) {
      _pSelectedReg = nullptr;
      info = candidates;
      return false;
    }
  }
  if (_pSelectedReg == nullptr) return false;
  info = regInfoString(_pSelectedReg, true, true, 0);
  return true;
}

bool Xpx4RegMap::selectRegister(int addr, std::string& info) {
  _pSelectedField = nullptr;
  _pSelectedReg = selectRegister(addr);
  if (_pSelectedReg == nullptr) return false;
  info = regInfoString(_pSelectedReg, true, true, 0);
  return true;
}

// Exact name first; otherwise, for names of two characters or more, the rows
// whose names begin with the given text (one of them is a match).  Without a
// match info lists those rows and then every row that holds the text further
// on, one name per line.
bool Xpx4RegMap::selectField(const char* name, std::string& info) {
  const tpx4field_s* match = selectField(name);
  if (match == nullptr && name != nullptr && std::strlen(name) > 1) {
    const std::size_t len = std::strlen(name);
    std::string candidates;
    const tpx4field_s* last = nullptr;
    int found = 0;
    for (const tpx4field_s* f = _fieldList; !isEnd(f->name); ++f) {
      if (startsWith(f->name, name, len)) {
        candidates += f->name;
        candidates += '\n';
        last = f;
        ++found;
      }
    }
    if (found == 1) {
      match = last;
    } else {
      for (const tpx4field_s* f = _fieldList; !isEnd(f->name); ++f) {
        if (!startsWith(f->name, name, len) && std::strstr(f->name, name) != nullptr) {
          candidates += f->name;
          candidates += '\n';
        }
      }
      info = candidates;
    }
  }
  if (match == nullptr) {
    _pSelectedField = nullptr;
    _pSelectedReg = nullptr;
    return false;
  }
  info = fieldInfoString(match, true, true, 0);
  _pSelectedField = match;
  _pSelectedReg = selectRegister(match->addr);
  return true;
}

std::string Xpx4RegMap::regInfoString(const tpx4reg_s* reg, bool verbose, bool withDescr, int index) {
  if (reg == nullptr || reg->name == nullptr) return std::string();
  std::ostringstream s;
  if (verbose) {
    s << "name=" << reg->name << ' ';
    if (reg->count > 1) s << "(base)";
    s << "address=0x" << hexAddr(reg->addr) << " bytes=" << reg->bytes;
    if (reg->count > 1) s << " (" << reg->count << "x)";
    s << " \"" << text(reg->descr) << '"';
    return s.str();
  }
  s << std::left << std::setw(24) << reg->name << std::right;
  s << " 0x" << hexAddr(static_cast<int64_t>(reg->addr) + index);
  s << ' ' << std::setw(3) << reg->bytes << 'B';
  if (reg->count > 1) {
    s << std::left << std::setw(8) << (" (" + std::to_string(reg->count) + "x)") << std::right;
  } else {
    s << "        ";
  }
  if (withDescr) s << " \"" << text(reg->descr) << '"';
  return s.str();
}

std::string Xpx4RegMap::fieldInfoString(const tpx4field_s* field, bool verbose, bool withDescr, int index) {
  if (field == nullptr || field->name == nullptr) return std::string();
  std::ostringstream s;
  if (verbose) {
    s << "name=" << field->name << ' ';
    if (field->count > 1) s << "(base)";
    s << "address=0x" << hexAddr(field->addr);
    if (field->count > 1) s << " (" << field->count << "x)";
    s << (field->readonly ? " R" : " RW");
    s << " bits=" << field->bits << bitRange(field);
    s << "\n       \"" << text(field->descr) << '"';
    return s.str();
  }
  s << std::left << std::setw(40) << field->name << std::right;
  s << " 0x" << hexAddr(static_cast<int64_t>(field->addr) + index);
  s << (field->readonly ? " R  " : " RW ");
  s << std::setw(4) << field->bits << 'b';
  if (std::strlen(field->name) <= 40) {
    s << std::setw(10) << bitRange(field);
  } else {
    s << bitRange(field);
  }
  if (field->count > 1) s << " (" << field->count << "x)";
  if (withDescr) s << " \"" << text(field->descr) << '"';
  return s.str();
}

std::string Xpx4RegMap::regName() const { return _pSelectedReg ? _pSelectedReg->name : ""; }
int Xpx4RegMap::regCount() const { return _pSelectedReg ? _pSelectedReg->count : 0; }
int Xpx4RegMap::regAddress() const { return _pSelectedReg ? _pSelectedReg->addr : -1; }
int Xpx4RegMap::regBytes() const { return _pSelectedReg ? _pSelectedReg->bytes : 0; }
std::string Xpx4RegMap::fieldName() const { return _pSelectedField ? _pSelectedField->name : ""; }
int Xpx4RegMap::fieldBits() const { return _pSelectedField ? _pSelectedField->bits : 0; }

void Xpx4RegMap::appendRegContent(const tpx4regcontent_s& content) {
  _regContents.push_back(content);
  _serialSize += 8 + paddedSize(content.data.size());
}

// Records of: address (u32 LE), byte count n (u32 LE), the n bytes, zero
// bytes up to the next multiple of 8.
void Xpx4RegMap::serializeRegContents() {
  _serialData.assign(_serialSize, 0);
  std::size_t off = 0;
  for (const tpx4regcontent_s& e : _regContents) {
    const std::size_t n = e.data.size();
    putLe32(_serialData, off, e.addr);
    putLe32(_serialData, off + 4, static_cast<uint32_t>(n));
    std::copy(e.data.begin(), e.data.end(), _serialData.begin() + static_cast<std::ptrdiff_t>(off + 8));
    off += 8 + paddedSize(n);
  }
}

const Xpx4RegMap::tpx4regcontent_s* Xpx4RegMap::findContent(uint32_t addr) const {
  for (const tpx4regcontent_s& e : _regContents)
    if (e.addr == addr) return &e;
  return nullptr;
}

void Xpx4RegMap::displayRegContents(int maxEntries, int maxBytes, std::ostream& os) const {
  os << "Reg Contents (size=" << std::dec << _regContents.size() << ")\n";
  hexMode(os);
  std::size_t i = 0;
  for (const tpx4regcontent_s& e : _regContents) {
    if (maxEntries >= 0 && i == static_cast<std::size_t>(maxEntries)) break;
    ++i;
    os << std::setw(4) << e.addr << ':';
    for (std::size_t j = 0; j < e.data.size(); ++j) {
      if (maxBytes >= 0 && j == static_cast<std::size_t>(maxBytes)) break;
      os << ' ' << std::setw(2) << static_cast<unsigned>(e.data[j]);
    }
    os << '\n';
  }
}

// Registers of up to 8 bytes read as one number, most significant byte
// first; longer ones as rows of 32 bytes, most significant first.
void Xpx4RegMap::displayAllRegs(int index, std::ostream& os) const {
  hexMode(os);
  for (const tpx4reg_s* r = _regList; !isEnd(r->name); ++r) {
    const int inst = displayInstance(index, r->count);
    os << regInfoString(r, false, false, inst);
    const tpx4regcontent_s* e = findContent(static_cast<uint32_t>(static_cast<int64_t>(r->addr) + inst));
    if (e == nullptr) {
      os << " <<not read>>";
    } else if (e->data.size() <= 8) {
      os << " 0x";
      for (std::size_t i = e->data.size(); i-- > 0;) os << std::setw(2) << static_cast<unsigned>(e->data[i]);
    } else {
      os << '\n';
      writeByteRows(os, e->data, true);
    }
    os << '\n';
  }
}

// Fields of up to 64 bits as a hexadecimal and a decimal number; wider ones
// as rows of 32 bytes, least significant first.  A field whose bits the
// entry does not hold is shown as not read.
void Xpx4RegMap::displayAllFields(int index, std::ostream& os) const {
  hexMode(os);
  for (const tpx4field_s* f = _fieldList; !isEnd(f->name); ++f) {
    const int inst = displayInstance(index, f->count);
    os << fieldInfoString(f, false, false, inst);
    const tpx4regcontent_s* e = findContent(static_cast<uint32_t>(static_cast<int64_t>(f->addr) + inst));
    const int64_t bitpos = f->bitpos;
    const int64_t bits = f->bits;
    if (e == nullptr || bitpos < 0 || bits < 1 ||
        bitpos + bits > 8 * static_cast<int64_t>(e->data.size())) {
      os << "  <<not read>>";
    } else if (bits <= 64) {
      uint64_t value = 0;
      for (int64_t j = 0; j < bits; ++j) {
        if (dataBit(e->data, bitpos + j)) value |= uint64_t{1} << j;
      }
      os << "  0x" << std::hex << std::setw(static_cast<int>((bits + 3) / 4)) << value << " (" << std::dec
         << value << ')';
    } else {
      const std::size_t nbytes = static_cast<std::size_t>((bits + 7) / 8);
      std::vector<uint8_t> bytes(nbytes, 0);
      for (int64_t j = 0; j < bits; ++j) {
        if (dataBit(e->data, bitpos + j)) bytes[static_cast<std::size_t>(j / 8)] |= static_cast<uint8_t>(1u << (j % 8));
      }
      os << '\n' << std::hex;
      writeByteRows(os, bytes, false);
    }
    os << '\n';
  }
  os << std::hex;
}

const tpx4reg_s* Xpx4RegMap::selectRegister(const char* name) const {
  if (name == nullptr) return nullptr;
  for (const tpx4reg_s* r = _regList; !isEnd(r->name); ++r) {
    if (std::strcmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

const tpx4reg_s* Xpx4RegMap::selectRegister(int addr) const {
  for (const tpx4reg_s* r = _regList; !isEnd(r->name); ++r) {
    if (r->addr <= addr && static_cast<int64_t>(addr) < static_cast<int64_t>(r->addr) + r->count) {
      return r;
    }
  }
  return nullptr;
}

const tpx4field_s* Xpx4RegMap::selectField(const char* name) const {
  if (name == nullptr) return nullptr;
  for (const tpx4field_s* f = _fieldList; !isEnd(f->name); ++f) {
    if (std::strcmp(f->name, name) == 0) return f;
  }
  return nullptr;
}

}  // namespace kavro4
