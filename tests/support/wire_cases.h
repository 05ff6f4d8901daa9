// Building blocks of the schema tests' tables of cases: a message encoded
// after a filling function, one parsed from hexadecimal wire bytes, and the
// rows of encoding and round-trip tables.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wire_hex.h"

namespace kavro4test {

// What `encode` writes is expected to equal the wire bytes `wire`.
struct EncodingCase {
  const char* what;
  std::function<std::string()> encode;
  const char* wire;
};

// The wire bytes `in` parsed and written again are expected to equal `out`.
struct RoundTripCase {
  const char* what;
  std::function<std::string(const std::string&)> roundTrip;
  const char* in;
  const char* out;
};

template <class M>
std::string encoded(const std::function<void(M&)>& fill) {
  M m;
  fill(m);
  return m.SerializeAsString();
}

// Parses the wire bytes written as hexadecimal pairs into a fresh M; a
// failed parse fails the test.
template <class M>
M parsed(const std::string& text) {
  M m;
  EXPECT_TRUE(m.ParseFromString(wirehex::unhex(text))) << text;
  return m;
}

inline void expectEncodings(const std::vector<EncodingCase>& cases) {
  for (const EncodingCase& c : cases) EXPECT_EQ(wirehex::hex(c.encode()), c.wire) << c.what;
}

inline void expectRoundTrips(const std::vector<RoundTripCase>& cases) {
  for (const RoundTripCase& c : cases) EXPECT_EQ(wirehex::hex(c.roundTrip(c.in)), c.out) << c.what;
}

}  // namespace kavro4test
