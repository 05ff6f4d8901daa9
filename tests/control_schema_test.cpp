#include <gtest/gtest.h>

#include "control.grpc.pb.h"
#include "control.pb.h"
#include "wire_hex.h"

namespace {

using namespace kavro4::rpc;
using wirehex::hex;

TEST(ControlSchema, RegisterValuesTravelUnderNumberTwo) {
  RegMapValueList list;
  RegMapValue* v = list.add_items();
  v->set_addr(1);
  v->set_value(2);
  EXPECT_EQ(hex(list.SerializeAsString()), "12 04 08 01 10 02");
}

}  // namespace
