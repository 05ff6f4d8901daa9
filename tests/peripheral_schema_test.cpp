#include <gtest/gtest.h>

#include "peripheral.grpc.pb.h"
#include "peripheral.pb.h"
#include "wire_hex.h"

namespace {

using namespace kavro4::rpc;
using wirehex::hex;

TEST(PeripheralSchema, OneofMemberIsWrittenWhenZero) {
  Value v;
  v.set_type(FLOAT);
  v.set_float_value(0.0f);
  EXPECT_EQ(hex(v.SerializeAsString()), "10 02 25 00 00 00 00");
}

}  // namespace
