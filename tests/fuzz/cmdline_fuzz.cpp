// Fuzz target: the number parsers of option arguments (tools/cmdline.h),
// checked against a reading of the same text written independently here.
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmdline.h"

namespace {

// Does nothing when ok; otherwise prints the failing text and aborts, so the fuzzer keeps the
// input as a crash.
void check(bool ok, const char* what, const std::string& text) {
  if (ok) return;
  std::fprintf(stderr, "cmdline_fuzz: %s for \"%s\"\n", what, text.c_str());
  std::abort();
}

// Any non-digit returns 99, so "< base" is false for it in both bases; letters a to f give 10 to
// 15, which the same comparison rejects in base 10.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

struct Reading {
  bool number = false;     // at least one digit
  bool negative = false;
  bool huge = false;       // magnitude beyond 2^40
  std::uint64_t magnitude = 0;
};

// Blanks, a sign, for base 16 an "0x" that a digit follows, then digits.
Reading read(const std::string& t, int base) {
  Reading r;
  std::size_t i = 0;
  while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  // At most one sign is read; a sign with no digits after it still leaves number false.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) r.negative = t[i++] == '-';
  // The prefix is skipped only when a hex digit follows, so "0x" alone reads as the digit 0
  // followed by ignored text, giving number true and magnitude 0.
  if (base == 16 && i + 2 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X') &&
      digitValue(t[i + 2]) < 16) {
    i += 2;
  }
  // Reading stops at the first character that is not a digit of the base, so any trailing text is
  // ignored.
  for (; i < t.size() && digitValue(t[i]) < base; ++i) {
    r.number = true;
    if (!r.huge) {
      r.magnitude = r.magnitude * static_cast<std::uint64_t>(base) +
                    static_cast<std::uint64_t>(digitValue(t[i]));
      // Anything above 2^40 is out of range for both uint32 and int, so growth stops there and the
      // uint64 arithmetic can never overflow.
      if (r.magnitude > (1ULL << 40)) r.huge = true;
    }
  }
  return r;
}

void checkUnsigned(const std::string& text, int base) {
  // Sentinel: a parse that does not succeed must leave the output untouched, which the comparisons
  // with 0xA5A5A5A5 detect.
  std::uint32_t value = 0xA5A5A5A5u;
  const NumParse got = parse_uint32(text.c_str(), base, &value);
  const Reading r = read(text, base);
  if (!r.number) {
    check(got == NumParse::NoNumber, "parse_uint32 read a number where there is none", text);
    check(value == 0xA5A5A5A5u, "parse_uint32 wrote a value without a number", text);
  } else if (r.huge || r.magnitude > UINT32_MAX) {
    check(got == NumParse::OutOfRange, "parse_uint32 took a number beyond 32 bits", text);
    check(value == 0xA5A5A5A5u, "parse_uint32 wrote a value out of range", text);
  } else {
    const auto low = static_cast<std::uint32_t>(r.magnitude);
    check(got == NumParse::Ok, "parse_uint32 refused a 32-bit number", text);
    // A negative number is expected to wrap modulo 2^32, so "-1" must give 0xFFFFFFFF with Ok.
    check(value == (r.negative ? 0U - low : low), "parse_uint32 read another value", text);
  }
}

void checkSigned(const std::string& text) {
  int value = 0x5A5A5A5A;
  const NumParse got = parse_int(text.c_str(), &value);
  const Reading r = read(text, 10);
  if (!r.number) {
    check(got == NumParse::NoNumber, "parse_int read a number where there is none", text);
    check(value == 0x5A5A5A5A, "parse_int wrote a value without a number", text);
    return;
  }
  // Without huge the magnitude is at most 2^40, so the negation fits in long long; "-2147483648"
  // gives INT_MIN, which is in range.
  const long long v = r.negative ? -static_cast<long long>(r.magnitude)
                                 : static_cast<long long>(r.magnitude);
  if (r.huge || v < INT_MIN || v > INT_MAX) {
    check(got == NumParse::OutOfRange, "parse_int took a number beyond int", text);
    check(value == 0x5A5A5A5A, "parse_int wrote a value out of range", text);
  } else {
    check(got == NumParse::Ok, "parse_int refused a number within int", text);
    check(value == v, "parse_int read another value", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An option argument is a C string: it ends at the first NUL.
  const char* chars = reinterpret_cast<const char*>(data);
  // strnlen stops at size, so an input with no NUL is not read past its end; bytes after the first
  // NUL are never seen.
  const std::string text(chars, strnlen(chars, size));
  // Each input goes through parse_uint32 in both bases and through parse_int in base 10.
  checkUnsigned(text, 10);
  checkUnsigned(text, 16);
  checkSigned(text);
  return 0;
}
