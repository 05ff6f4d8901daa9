// Wire bytes written as upper-case hexadecimal pairs separated by blanks
// ("0A 01 70"), and back, for tests that compare encodings byte by byte.
#pragma once

#include <cctype>
#include <string>

namespace wirehex {

inline std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// Reads pairs of hexadecimal digits, ignoring blanks; a stray odd digit or
// any other character yields an empty result.
inline std::string unhex(const std::string& text) {
  std::string out;
  int high = -1;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isspace(c)) continue;
    int nibble;
    if (c >= '0' && c <= '9') nibble = c - '0';
    else if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
    else return std::string();
    if (high < 0) {
      high = nibble;
    } else {
      out += static_cast<char>((high << 4) | nibble);
      high = -1;
    }
  }
  if (high >= 0) return std::string();
  return out;
}

}  // namespace wirehex
