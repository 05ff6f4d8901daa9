// linkshow: lists the data-stream configuration that the controller reports,
// one block per configured stream.
#include <unistd.h>

#include <cstdint>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

#include "Kavro4Connection.h"
#include "cmdline.h"
#include "control.pb.h"

const int VERSION_ID = 0x22110700;

namespace {

using kavro4::rpc::LinkConfig;

const char* pathLabel(int path) {
  switch (path) {
    case kavro4::rpc::DSPATH_SLOW_CONTROL:
      return "Slow-Control:";
    case kavro4::rpc::DSPATH_XGBE:
      return "10GbE: ";
    case kavro4::rpc::DSPATH_2XGBE:
      return "2x10GbE:";
    case kavro4::rpc::DSPATH_OPTICAL:
      return "Optical:";
    default:
      return "<undefined>:";
  }
}

void showXgbe(const kavro4::rpc::XGbeConfig& xgbe, int path) {
  const kavro4::rpc::XGbeLinkConfig& primary = xgbe.primary();
  const kavro4::rpc::XGbeLinkConfig& secondary = xgbe.secondary();
  // The port word holds the Top port in bits 0-15 and the Bottom port in
  // bits 16-31, where 0 stands for the Top port + 1.
  const std::uint32_t top = primary.port() & 0xFFFF;
  std::uint32_t bottom = (primary.port() >> 16) & 0xFFFF;
  if (bottom == 0) bottom = top + 1;

  std::cout << "  Primary: src=" << primary.source_ip() << "  dest=" << primary.dest_ip() << ":"
            << top;
  if (path == kavro4::rpc::DSPATH_XGBE) std::cout << "," << bottom;
  std::cout << "  MAC=" << primary.dest_mac() << "\n";
  std::cout << "  Secondary: src=" << secondary.source_ip() << "  dest=" << secondary.dest_ip()
            << ":" << secondary.port() << "  MAC=" << secondary.dest_mac() << "\n";
  std::cout << "  (Chip-index=" << xgbe.idx() << ")\n";
}

void showOptical(const kavro4::rpc::OpticalLinkConfig& optical) {
  std::ostringstream channels;
  channels << std::hex << std::setw(8) << std::setfill('0') << optical.channels();
  std::cout << "  Channels = 0x" << channels.str() << " (Top bit0-7, Bot bit8-15)\n";
  std::cout << "  LinkSpeed = " << optical.link_speed() << " (Chip-index=" << optical.idx()
            << ")\n";
}

}  // namespace

void usage() {
  std::cout << "Usage: linkshow [-h|v] -c <addr>\n"
               "Reads and display a KAVRO4's 'stream configuration'.\n"
               "Options:\n"
               "  -h         : Show this help text.\n"
               "  -v         : Show the version number.\n"
               "  -c <addr>  : (IP) address of the KAVRO4 Controller,\n"
               "               or select by index number from this predefined list:\n";
  print_ctrladdr_list(15);
}

int main(int argc, char* argv[]) {
  std::string address;

  int opt;
  while ((opt = getopt(argc, argv, "hc:v")) != -1) {
    if (handle_common_option(opt, optarg, address, usage, VERSION_ID)) continue;
    usage();
    option_not_accepted();
  }
  kavro4::Kavro4Connection& conn =
      connect_controller(address, "### Provide a KAVRO4 controller address (-c)");

  kavro4::rpc::LinkConfigList streams;
  if (!conn.getStreamConfig(&streams)) operation_failed("getStreamConfig()");

  if (streams.items_size() > 0)
    std::cout << "=> Stream(s):\n";
  else
    std::cout << "<none>\n";

  for (const LinkConfig& stream : streams.items()) {
    const int path = static_cast<int>(stream.path());
    std::cout << pathLabel(path) << "\n";
    switch (stream.link_case()) {
      case LinkConfig::kXgbe:
        showXgbe(stream.xgbe(), path);
        break;
      case LinkConfig::kOptical:
        showOptical(stream.optical());
        break;
      case LinkConfig::kSc:
        std::cout << "  Chip-index=" << stream.sc().idx() << "\n";
        break;
      default:
        std::cout << "### Unknown 'link' case\n";
        break;
    }
  }

  conn.closeConnection();
  return 0;
}
