// Tables of schema cases shared by the schema tests: a message filled and
// compared with its wire bytes, received bytes parsed and written back, and
// string fields given invalid UTF-8.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "wire_hex.h"

namespace schemacases {

// ------------------------------------------------------------- encodings

struct EncodeCase {
  const char* what;
  std::function<std::string()> encode;
  const char* bytes;  // as wirehex::hex writes them
};

// Serialises a message of type M after `fill` has set its fields.
template <class M>
std::function<std::string()> encoded(std::function<void(M&)> fill) {
  return [fill]() {
    M m;
    fill(m);
    return m.SerializeAsString();
  };
}

inline void expectEncodings(const std::vector<EncodeCase>& cases) {
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wirehex::hex(c.encode()), c.bytes);
  }
}

// ---------------------------------------------- parsing and writing back

struct RoundTripCase {
  const char* what;
  const char* received;
  const char* written_back;
  std::function<std::string(const std::string&)> reencode;  // parse and serialise again
  std::function<void(const std::string&)> check;             // checks on the parsed message; may be empty
};

template <class M>
std::function<std::string(const std::string&)> reparsed() {
  return [](const std::string& bytes) {
    M m;
    if (!m.ParseFromString(bytes)) return std::string("parse failed");
    return wirehex::hex(m.SerializeAsString());
  };
}

template <class M>
std::function<void(const std::string&)> parsedAs(std::function<void(const M&)> check) {
  return [check](const std::string& bytes) {
    M m;
    ASSERT_TRUE(m.ParseFromString(bytes));
    check(m);
  };
}

inline void expectRoundTrips(const std::vector<RoundTripCase>& cases) {
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = wirehex::unhex(c.received);
    ASSERT_EQ(wirehex::hex(bytes), c.received) << "bad hex in the test table";
    EXPECT_EQ(c.reencode(bytes), c.written_back);
    if (c.check) c.check(bytes);
  }
}

// ------------------------------------------------------------ UTF-8 checks

struct Utf8Case {
  const char* field;
  const char* prefix;  // tag and length of a two-byte field (outer records included)
  std::function<bool(const std::string&)> parse;
  bool accepted;  // whether invalid UTF-8 parses: true only for bytes fields
};

template <class M>
std::function<bool(const std::string&)> parses() {
  return [](const std::string& bytes) {
    M m;
    return m.ParseFromString(bytes);
  };
}

// Gives each field a lead byte without its continuation byte, and a valid
// two-byte character.
inline void expectUtf8Checks(const std::vector<Utf8Case>& cases) {
  const std::string invalid = "\xC3\x28";
  const std::string valid = "\xC3\xA9";
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(c.parse(wirehex::unhex(c.prefix) + invalid), c.accepted);
    EXPECT_TRUE(c.parse(wirehex::unhex(c.prefix) + valid));
  }
}

// ------------------------------------------------------------------- enums

// The companions of one generated enum and the numbers it declares.
struct EnumCase {
  const char* name;
  std::function<bool(int)> is_valid;
  std::set<int> declared;
  int min, max, array_size;
};

// SCHEMA_ENUM_CASE(DataRole, 0, 1, 2) names the companions of enum DataRole.
#define SCHEMA_ENUM_CASE(E, ...) \
  schemacases::EnumCase { #E, E##_IsValid, {__VA_ARGS__}, E##_MIN, E##_MAX, E##_ARRAYSIZE }

// The validity test is true exactly for the declared numbers; minimum and
// maximum are the smallest and largest of them, the array size one more.
inline void expectEnumCompanions(const std::vector<EnumCase>& cases) {
  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.declared.empty());
    for (int n = *c.declared.begin() - 3; n <= *c.declared.rbegin() + 10; ++n)
      EXPECT_EQ(c.is_valid(n), c.declared.count(n) == 1) << "number " << n;
    EXPECT_EQ(c.min, *c.declared.begin());
    EXPECT_EQ(c.max, *c.declared.rbegin());
    EXPECT_EQ(c.array_size, c.max + 1);
  }
}

}  // namespace schemacases
