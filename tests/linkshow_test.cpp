// linkshow against the controller simulator: the label of every path value,
// each kind of link, port words, the optical mask and speed, and a failing
// controller.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ControllerSim.h"
#include "control.pb.h"
#include "sim_tool_test.h"
#include "tool_run.h"

namespace {

using kavro4::rpc::LinkConfig;
using kavro4::rpc::LinkConfigList;
using testsupport::Ran;
using testsupport::runTool;

// The help text is fixed except for its tail, which ctrlAddrListing(15) builds, so both usage
// tests follow whatever that listing prints.
const std::string kUsage = "Usage: linkshow [-h|v] -c <addr>\n"
                           "Reads and display a KAVRO4's 'stream configuration'.\n"
                           "Options:\n"
                           "  -h         : Show this help text.\n"
                           "  -v         : Show the version number.\n"
                           "  -c <addr>  : (IP) address of the KAVRO4 Controller,\n"
                           "               or select by index number from this predefined list:\n" +
                           testsupport::ctrlAddrListing(15);

TEST(LinkshowUsage, HelpText) { EXPECT_TRUE(Ran(runTool("linkshow", {"-h"}), 0, kUsage)); }

TEST(LinkshowUsage, UnknownOptionShowsTheHelpText) {
  // An unknown option ends the run with status 1, the full help text, and an invalid-option line
  // that starts with the tool's path.
  EXPECT_TRUE(Ran(runTool("linkshow", {"-q"}), 1, kUsage,
                  testsupport::toolPath("linkshow") + ": invalid option -- 'q'\n"));
}

class Linkshow : public testsupport::SimToolTest {
 protected:
  Linkshow() : SimToolTest("linkshow") {}

  // The path is cast from a plain int, so tests can store numbers such as 0, 3, 16 or -1 that the
  // enum does not name; the caller sets the link member through the returned entry.
  LinkConfig* add(int path) {
    LinkConfig* entry = streams_.add_items();
    entry->set_path(static_cast<kavro4::rpc::DataStreamPath>(path));
    return entry;
  }

  static void setLink(kavro4::rpc::XGbeLinkConfig* link, const char* src, const char* dest,
                      std::uint32_t port, const char* mac) {
    link->set_source_ip(src);
    link->set_dest_ip(dest);
    link->set_port(port);
    link->set_dest_mac(mac);
  }

  // Lists the entries added so far.
  testsupport::ProgramResult list() {
    // The simulator gets the whole list only here, so every add() must come before list().
    sim.setStreamConfig(streams_);
    return run({});
  }

 private:
  LinkConfigList streams_;
};

TEST_F(Linkshow, NoStreams) {
  EXPECT_TRUE(Ran(run({}), 0, "<none>\n"));
  EXPECT_EQ(sim.callCount("DataStream/GetConfig"), 1u);
}

TEST_F(Linkshow, TenGbeLinks) {
  // Top 8192, Bottom 9000.
  auto* x = add(2)->mutable_xgbe();
  x->set_idx(1);
  // The port word packs Top in the low 16 bits and Bottom in the high 16: 8192 | (9000 << 16)
  // prints as "8192,9000".
  setLink(x->mutable_primary(), "10.0.0.1", "10.0.0.2", 8192u | (9000u << 16), "aa:bb:cc:dd:ee:01");
  // The secondary link prints the whole word in decimal: 0x00050006 = 5*65536 + 6 = 327686.
  setLink(x->mutable_secondary(), "10.1.0.1", "10.1.0.2", 0x00050006u, "aa:bb:cc:dd:ee:02");
  // Bottom 0 stands for Top + 1.
  x = add(2)->mutable_xgbe();
  // Bottom is 0 here, so it prints as Top + 1 = 8193; an absent secondary prints empty addresses
  // and port 0.
  setLink(x->mutable_primary(), "10.0.0.3", "10.0.0.4", 8192, "m");
  // Neither link present.
  add(2)->mutable_xgbe()->set_idx(7);
  // On two ports only the Top port is shown.
  x = add(4)->mutable_xgbe();
  // Path 4 labels the entry "2x10GbE", and the primary shows only 8192, its Top half.
  x->set_idx(2);
  setLink(x->mutable_primary(), "10.0.0.5", "10.0.0.6", 8192u | (9000u << 16), "m2");
  // Whole 16-bit halves.
  x = add(2)->mutable_xgbe();
  // Top 0 and Bottom 0xFFFF print as "0,65535"; the all-ones secondary prints as 4294967295.
  setLink(x->mutable_primary(), "s", "d", 0xFFFF0000u, "");
  setLink(x->mutable_secondary(), "s2", "d2", 0xFFFFFFFFu, "");
  x = add(2)->mutable_xgbe();
  // Top 0xFFFF with Bottom 0 prints 65536, so Top + 1 is not cut back to 16 bits.
  setLink(x->mutable_primary(), "s", "d", 0x0000FFFFu, "");

  EXPECT_TRUE(Ran(list(), 0,
                  "=> Stream(s):\n"
                  "10GbE: \n"
                  "  Primary: src=10.0.0.1  dest=10.0.0.2:8192,9000  MAC=aa:bb:cc:dd:ee:01\n"
                  "  Secondary: src=10.1.0.1  dest=10.1.0.2:327686  MAC=aa:bb:cc:dd:ee:02\n"
                  "  (Chip-index=1)\n"
                  "10GbE: \n"
                  "  Primary: src=10.0.0.3  dest=10.0.0.4:8192,8193  MAC=m\n"
                  "  Secondary: src=  dest=:0  MAC=\n"
                  "  (Chip-index=0)\n"
                  "10GbE: \n"
                  "  Primary: src=  dest=:0,1  MAC=\n"
                  "  Secondary: src=  dest=:0  MAC=\n"
                  "  (Chip-index=7)\n"
                  "2x10GbE:\n"
                  "  Primary: src=10.0.0.5  dest=10.0.0.6:8192  MAC=m2\n"
                  "  Secondary: src=  dest=:0  MAC=\n"
                  "  (Chip-index=2)\n"
                  "10GbE: \n"
                  "  Primary: src=s  dest=d:0,65535  MAC=\n"
                  "  Secondary: src=s2  dest=d2:4294967295  MAC=\n"
                  "  (Chip-index=0)\n"
                  "10GbE: \n"
                  "  Primary: src=s  dest=d:65535,65536  MAC=\n"
                  "  Secondary: src=  dest=:0  MAC=\n"
                  "  (Chip-index=0)\n"));
}

TEST_F(Linkshow, OpticalLinks) {
  auto* o = add(8)->mutable_optical();
  o->set_idx(2);
  // Channels print as eight zero-filled lowercase hex digits, 0xFFFF giving 0x0000ffff.
  o->set_channels(0xFFFF);
  o->set_link_speed(5120);
  o = add(8)->mutable_optical();
  o->set_idx(11);
  o->set_channels(0x23456789u);
  o->set_link_speed(2560.25f);
  o = add(8)->mutable_optical();
  // Link speed uses default stream formatting with six significant digits, so 123456789 prints as
  // 1.23457e+08 while 2560.25 stays exact.
  o->set_link_speed(123456789.0f);
  // The numbers after an optical entry are decimal and not zero-filled.
  add(1)->mutable_sc()->set_idx(12);
  auto* x = add(2)->mutable_xgbe();
  x->set_idx(13);
  // Port 10 has Bottom 0, so it prints "10,11".
  setLink(x->mutable_primary(), "a", "b", 10, "c");

  EXPECT_TRUE(Ran(list(), 0,
                  "=> Stream(s):\n"
                  "Optical:\n"
                  "  Channels = 0x0000ffff (Top bit0-7, Bot bit8-15)\n"
                  "  LinkSpeed = 5120 (Chip-index=2)\n"
                  "Optical:\n"
                  "  Channels = 0x23456789 (Top bit0-7, Bot bit8-15)\n"
                  "  LinkSpeed = 2560.25 (Chip-index=11)\n"
                  "Optical:\n"
                  "  Channels = 0x00000000 (Top bit0-7, Bot bit8-15)\n"
                  "  LinkSpeed = 1.23457e+08 (Chip-index=0)\n"
                  "Slow-Control:\n"
                  "  Chip-index=12\n"
                  "10GbE: \n"
                  "  Primary: src=a  dest=b:10,11  MAC=c\n"
                  "  Secondary: src=  dest=:0  MAC=\n"
                  "  (Chip-index=13)\n"));
}

// The label comes from the path, the details from the link member set.
TEST_F(Linkshow, LabelAndDetailsAreIndependent) {
  // Only paths 1, 2, 4 and 8 have names (Slow-Control, 10GbE, 2x10GbE, Optical); 0, 3, 16 and -1
  // print "<undefined>".
  add(1)->mutable_sc()->set_idx(0);
  add(0)->mutable_sc()->set_idx(5);
  // No link member set prints the "Unknown 'link' case" line under the label, as path 1 with no
  // link also does further down.
  add(3);
  add(16)->mutable_optical()->set_channels(0xF);
  // Path 2 gives the 10GbE label, yet the details follow the optical member actually set.
  add(2)->mutable_optical()->set_link_speed(40);
  add(8)->mutable_sc()->set_idx(1);
  add(1);
  add(4)->mutable_sc()->set_idx(4);
  add(-1)->mutable_sc()->set_idx(6);

  EXPECT_TRUE(Ran(list(), 0,
                  "=> Stream(s):\n"
                  "Slow-Control:\n"
                  "  Chip-index=0\n"
                  "<undefined>:\n"
                  "  Chip-index=5\n"
                  "<undefined>:\n"
                  "### Unknown 'link' case\n"
                  "<undefined>:\n"
                  "  Channels = 0x0000000f (Top bit0-7, Bot bit8-15)\n"
                  "  LinkSpeed = 0 (Chip-index=0)\n"
                  "10GbE: \n"
                  "  Channels = 0x00000000 (Top bit0-7, Bot bit8-15)\n"
                  "  LinkSpeed = 40 (Chip-index=0)\n"
                  "Optical:\n"
                  "  Chip-index=1\n"
                  "Slow-Control:\n"
                  "### Unknown 'link' case\n"
                  "2x10GbE:\n"
                  "  Chip-index=4\n"
                  "<undefined>:\n"
                  "  Chip-index=6\n"));
}

TEST_F(Linkshow, FailedListingIsReported) {
  // A GetConfig that fails with UNAVAILABLE ends the run with status 1: first the status message
  // line, then the getStreamConfig error line.
  sim.failCall("DataStream/GetConfig", grpc::StatusCode::UNAVAILABLE, "streams busy");
  EXPECT_TRUE(Ran(run({}), 1,
                  "### DataStream::GetConfig(): streams busy\n"
                  "###Error in getStreamConfig()\n"));
}

}  // namespace
