// fibrelink: configures the optical data link of the controller's first pixel
// chip: link speed and channel mask.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "Kavro4Connection.h"
#include "cmdline.h"

// Passed to handle_common_option, along with usage, for the options that this tool shares with the
// other tools.
const int VERSION_ID = 0x25070700;

namespace {

// These are the only values that -L accepts, in Mbps as the usage text says. Each value is twice
// the one before it, from 40 up to 10240.
const std::array<std::uint32_t, 9> LINK_SPEEDS = {40, 80, 160, 320, 640, 1280, 2560, 5120, 10240};

// Parses the -L text as a decimal number. Text with no number goes to arg_error('L'). An
// out-of-range or unlisted value prints the choices and exits with status 1. For example, "5000"
// parses but is not in LINK_SPEEDS, so the program exits; "5120" is returned.
std::uint32_t linkSpeedOption(const char* arg) {
  std::uint32_t speed = 0;
  const NumParse parsed = parse_uint32(arg, 10, &speed);
  if (parsed == NumParse::NoNumber) arg_error('L');
  if (parsed == NumParse::OutOfRange ||
      std::find(LINK_SPEEDS.begin(), LINK_SPEEDS.end(), speed) == LINK_SPEEDS.end()) {
    std::cout << "### -" << 'L' << ": select one of 40,80,160,320,640,1280,"
              << "2560,5120,10240" << "\n";
    std::exit(1);
  }
  return speed;
}

// Parses the -M text in base 16, so "FF" gives 255. The result must fit in 16 bits: "1FFFF" is
// 131071, which is above 0xFFFF, so the program exits with status 1.
std::uint32_t channelMaskOption(const char* arg) {
  std::uint32_t mask = 0;
  const NumParse parsed = parse_uint32(arg, 16, &mask);
  if (parsed == NumParse::NoNumber) arg_error('M');
  if (parsed == NumParse::OutOfRange || mask > 0xFFFF) {
    std::cout << "### -" << 'M' << ": argument not in range (0x0000..0xFFFF)" << "\n";
    std::exit(1);
  }
  return mask;
}

}  // namespace

void usage() {
  std::cout << "Usage: fibrelink -h|v -c<addr> -L<linkspeed> -M<mask>\n"
               "Configure the KAVRO4 optical path.\n"
               "Options:\n"
               "  -h         : Show this help text.\n"
               "  -v         : Show the version number.\n"
               "  -c <addr>  : (IP) address of the KAVRO4 Controller,\n"
               "               or select by index number from this predefined list:\n";
  print_ctrladdr_list(15);
  std::cout << "  -L <speed> : Set the Timepix4 link speed (one of 40,80,160,320,640,\n"
               "               1280,2560,5120,10240 Mbps; default: 5120).\n"
               "  -M <mask>  : Link channel mask setting.\n";
}

int main(int argc, char* argv[]) {
  std::string address;
  // This default is used when -L is absent.
  std::uint32_t speed = 5120;
  // When -M is absent, all 16 channel bits are set.
  std::uint32_t mask = 0xFFFF;

  int opt;
  // handle_common_option gets the first chance at each option. Only -L and -M are handled here,
  // and if either is repeated, the last one wins.
  while ((opt = getopt(argc, argv, "hc:L:M:v")) != -1) {
    if (handle_common_option(opt, optarg, address, usage, VERSION_ID)) continue;
    switch (opt) {
      case 'L':
        speed = linkSpeedOption(optarg);
        break;
      case 'M':
        mask = channelMaskOption(optarg);
        break;
      default:
        option_not_accepted();
    }
  }
  kavro4::Kavro4Connection& conn =
      connect_controller(address, "### Provide a KAVRO4 controller address (option -c)");

  // Chip index 0 is the first pixel chip. The result picks both the message and the exit status.
  const bool configured = conn.configOptical(0, speed, mask);
  if (configured)
    std::cout << "=> Configured KAVRO4 Optical: chans=0x" << std::hex << mask << std::dec << " "
              << "speed=" << speed << "\n";
  else
    std::cout << "### Error configuring KAVRO4 Optical" << "\n";
  // The connection is closed in both outcomes before main returns 0 or 1.
  conn.closeConnection();
  return configured ? 0 : 1;
}
