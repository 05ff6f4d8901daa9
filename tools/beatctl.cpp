// beatctl: shows or sets the status-monitor settings (heartbeat packets and
// their period, CTRL-DATA test packets, status-packet processing, global time
// counter) of the Top and Bottom halves of the pixel chip at device position 0.
//
// Without -p, -C and -G the program only reads (display mode); with any of
// them it writes the named fields (configure mode) and always enables the
// status-packet processing of each selected half.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <string>

#include "Tpx4Connection.h"
#include "cmdline.h"

const int VERSION_ID = 0x21022300;

void usage()
{
  std::cout << "Usage: beatctl -h|v -c<addr> -B -T -C<ena> -G<ena>\n"
            << "Display or configure a KAVRO4 Timepix4 device's (device #0)\n"
            << "Heartbeat and CTRL-DATA packet generation settings.\n"
            << "  -h         : Show this help text.\n"
            << "  -v         : Show the version number.\n"
            << "  -c <addr>  : (IP) address of the KAVRO4 Controller,\n"
            << "               or select by number from this predefined list:\n";
  print_ctrladdr_list(15);
  std::cout << "  -B         : Operate on Timepix4 Bottom half only (default: both).\n"
            << "  -T         : Operate on Timepix4 Top half only (default: both).\n"
            << "  -C <ena>   : Enable (1) or disable (0) the CTRL-DATA test packets.\n"
            << "  -G <ena>   : Enable (1) or disable (0) the Global Timer Counter:\n"
            << "               affects the contents of the Heartbeat and CTRL-DATA packets.\n"
            << "  -p <period>: Enable or disable Heartbeat packets\n"
            << "               (disabled for <period> is 0, enabled for <period>\n"
            << "                between 6 and 23 -> period = (2^<period> + 1)*25ns).\n"
            << "               Examples of <period>: 6 -> 615 KHz, 10 -> 39 KHz, 15 -> 1221 Hz\n"
            << "               20 -> 38.1 Hz, 23 -> 4.768 Hz.\n";
}

namespace {

// The status-monitor field of one chip half: "STATUS_MON_TOP_" or
// "STATUS_MON_BOT_" followed by the field's short name.
std::string field(const char* half, const char* name)
{
  return std::string("STATUS_MON_") + half + "_" + name;
}

// Reads one field of instance 0; the library has already reported a failed
// remote call on the message stream (standard output).
bool readField(kavro4::Tpx4Connection& chip, const std::string& name, uint64_t* value)
{
  int width = 0;
  *value = 0;
  return chip.readItem(name, 0, &width, value, nullptr);
}

bool writeField(kavro4::Tpx4Connection& chip, const std::string& name, uint64_t value)
{
  return chip.writeItem(name, 0, value, 0);
}

// The display lines of one half. Returns false when any field read failed.
bool showHalf(kavro4::Tpx4Connection& chip, const char* half)
{
  bool ok = true;
  uint64_t value = 0;

  std::cout << "=> " << half << ":\n";

  std::cout << "Heartbeat       : ";
  const bool readOk = readField(chip, field(half, "ENABLE_HEARTBEAT"), &value);
  ok = ok && readOk;
  const bool heartbeatOn = readOk && value == 1;
  std::cout << (heartbeatOn ? "ON" : "OFF") << "\n";

  std::cout << "Heartbeat period: ";
  if (readField(chip, field(half, "HEARTBEAT_PERIOD_SHIFT"), &value)) {
    std::cout << value;
    // The shift field is 5 bits wide, so 2 to the power of the shift plus 1
    // always fits an unsigned 32-bit period; larger values are not shown.
    if (heartbeatOn && value < 32) {
      const uint32_t n = static_cast<uint32_t>(
          std::pow(2.0, static_cast<double>(static_cast<float>(value)))) + 1U;
      const double f = 1e9 / (static_cast<double>(static_cast<float>(n)) * 25.0);
      std::cout << std::fixed << std::setprecision(f < 10.0 ? 3 : 1)
                << " (period=" << n << ": " << f << " Hz)";
    }
  } else {
    ok = false;
  }
  std::cout << "\n";

  struct OnOff { const char* label; const char* name; };
  static const OnOff lines[] = {
    { "CTRL-DATA test  : ", "ENABLE_CTRL_DATA_TEST" },
    { "Status packets  : ", "ENABLE_STATUS_PROC" },
    { "Global time cntr: ", "ENABLE_GLOBAL_TIME" },
  };
  for (const OnOff& line : lines) {
    std::cout << line.label;
    if (readField(chip, field(half, line.name), &value))
      std::cout << (value == 1 ? "ON" : "OFF");
    else
      ok = false;
    std::cout << "\n";
  }
  return ok;
}

// The configure lines of one half. Returns false when any field write failed.
bool configureHalf(kavro4::Tpx4Connection& chip, const char* half, int period, int ctrlDataTest,
                   int globalTime)
{
  bool ok = true;
  std::cout << "=> " << half << ":\n";

  // Status packets are always processed into the data stream after a change.
  ok = writeField(chip, field(half, "ENABLE_STATUS_PROC"), 1) && ok;

  if (period == 0) {
    std::cout << "Heartbeat       : ";
    if (writeField(chip, field(half, "ENABLE_HEARTBEAT"), 0))
      std::cout << "DISABLED";
    else
      ok = false;
    std::cout << "\n";
  } else if (period > 0) {
    std::cout << "Heartbeat period: ";
    if (writeField(chip, field(half, "HEARTBEAT_PERIOD_SHIFT"), static_cast<uint64_t>(period)))
      std::cout << "set to " << period;
    else
      ok = false;
    std::cout << "\n";
    ok = writeField(chip, field(half, "ENABLE_HEARTBEAT"), 1) && ok;
  }

  struct Switch { const char* label; const char* name; int setting; };
  const Switch switches[] = {
    { "Global time     : ", "ENABLE_GLOBAL_TIME", globalTime },
    { "CTRL-DATA test  : ", "ENABLE_CTRL_DATA_TEST", ctrlDataTest },
  };
  for (const Switch& sw : switches) {
    if (sw.setting < 0)
      continue;
    std::cout << sw.label;
    if (writeField(chip, field(half, sw.name), static_cast<uint64_t>(sw.setting)))
      std::cout << (sw.setting == 1 ? "ENABLED" : "DISABLED");
    else
      ok = false;
    std::cout << "\n";
  }
  return ok;
}

// Reads the 0/1 argument of -C or -G, or the period of -p (0, or lo to hi).
int switchArg(const char* arg, char opt, int lo, int hi, bool zeroAllowed)
{
  int value = 0;
  switch (parse_int(arg, &value)) {
  case NumParse::NoNumber:
    arg_error(opt);
  case NumParse::OutOfRange:
    arg_range(opt, lo, hi);
  case NumParse::Ok:
    break;
  }
  if ((value < lo || value > hi) && !(zeroAllowed && value == 0))
    arg_range(opt, lo, hi);
  return value;
}

} // namespace

int main(int argc, char* argv[])
{
  std::string address;
  bool top = true;
  bool bottom = true;
  int period = -1;
  int ctrlDataTest = -1;
  int globalTime = -1;
  const int device = 0;

  int opt;
  while ((opt = getopt(argc, argv, "Bc:C:G:hp:Tv")) != -1) {
    if (handle_common_option(opt, optarg, address, usage, VERSION_ID))
      continue;
    switch (opt) {
    case 'B':
      top = false;
      break;
    case 'T':
      bottom = false;
      break;
    case 'C':
      ctrlDataTest = switchArg(optarg, 'C', 0, 1, false);
      break;
    case 'G':
      globalTime = switchArg(optarg, 'G', 0, 1, false);
      break;
    case 'p':
      period = switchArg(optarg, 'p', 6, 23, true);
      break;
    default:
      option_not_accepted();
    }
  }

  require_address(address, "### Provide a KAVRO4 controller address (option -c)");

  // Never destroyed: the connection is used until the process ends.
  static kavro4::Tpx4Connection* chip = new kavro4::Tpx4Connection(address, device, std::cout);
  require_connected(chip->isConnected(), address);

  // A failed field read or write has been reported on its line; the run then
  // ends with status 1 after all lines.
  bool ok = true;
  if (period == -1 && ctrlDataTest == -1 && globalTime == -1) {
    if (top)
      ok = showHalf(*chip, "TOP") && ok;
    if (top && bottom)
      std::cout << "\n";
    if (bottom)
      ok = showHalf(*chip, "BOT") && ok;
    return ok ? 0 : 1;
  }

  if (top)
    ok = configureHalf(*chip, "TOP", period, ctrlDataTest, globalTime) && ok;
  if (bottom)
    ok = configureHalf(*chip, "BOT", period, ctrlDataTest, globalTime) && ok;
  chip->closeConnection();
  return ok ? 0 : 1;
}
