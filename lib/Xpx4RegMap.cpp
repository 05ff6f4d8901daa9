#include "Xpx4RegMap.h"

#include <cstring>

#include "Xpx4Tables.inc"

namespace kavro4 {

namespace {

bool isEnd(const char* name) { return name == nullptr || name[0] == '\0'; }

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
