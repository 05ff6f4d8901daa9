#include <gtest/gtest.h>

#include <string>

#include "common.pb.h"
#include "wire_hex.h"

namespace {

using kavro4::rpc::Version;
using wirehex::hex;

TEST(CommonSchema, VersionIsWrittenInFieldNumberOrder) {
  Version v;
  v.set_product("p");
  v.set_majr(1);
  v.set_minr(2);
  v.set_patch(3);
  v.set_build_date("d");
  v.set_commit_info("c");
  EXPECT_EQ(hex(v.SerializeAsString()), "0A 01 70 10 01 18 02 20 03 32 01 63 3A 01 64");
}

}  // namespace
