// pktcount: reads a snapshot of the controller's Timepix4 packet counters
// (hit packets and six kinds of control packets, per chip half) and
// optionally disables or resets the counters.
#include <unistd.h>

#include <cstdint>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "Kavro4Connection.h"
#include "cmdline.h"

const int VERSION_ID = 0x24091900;

namespace {

// Statistics registers (offsets from the controller's register base).
const std::uint32_t STATS_CONTROL_ADDR = 0x300;
const std::uint32_t HITCOUNTER_LO_ADDR = 0x304;
const std::uint32_t HITCOUNTER_HI_ADDR = 0x308;
const std::uint32_t CTRLCOUNTER_ADDR = 0x30C;

// Bits of the statistics control register.
const std::uint32_t TPX4_STATS_UPDATE = 0x1;    // pulsed to take a snapshot
const std::uint32_t TPX4_STATS_TOP = 0x2;       // Top half selected
const std::uint32_t TPX4_STATS_BOT = 0x0;       // Bottom half selected
const std::uint32_t TPX4_STATS_SEL_MASK = 0x1C; // control-packet counter select
const std::uint32_t TPX4_STATS_DISABLE = 0x20;  // held: disabled; pulsed: reset

// Control-packet counter selects, already shifted into bits 2-4.
const std::uint32_t SEL_HEARTBEAT = 0x00;
const std::uint32_t SEL_SHUTTERRISE = 0x04;
const std::uint32_t SEL_SHUTTERFALL = 0x08;
const std::uint32_t SEL_T0SYNC = 0x0C;
const std::uint32_t SEL_OTHERS = 0x10;
const std::uint32_t SEL_INVALID = 0x14;

const std::vector<std::uint32_t> SEL_TOPBOT = {TPX4_STATS_TOP, TPX4_STATS_BOT};
const std::vector<std::uint32_t> SEL_CTRL = {SEL_HEARTBEAT, SEL_SHUTTERRISE, SEL_SHUTTERFALL,
                                             SEL_T0SYNC,    SEL_OTHERS,      SEL_INVALID};
const std::vector<std::string> SEL_NAME = {"HEARTBEAT  ", "SHUTTERRISE", "SHUTTERFALL",
                                           "T0SYNC     ", "OTHERS     ", "INVALID    "};

// Every control write must land: the counters read after it depend on the
// half and counter it selects.
void writeControl(kavro4::Kavro4Connection& conn, std::uint32_t control) {
  if (!conn.writeKavroReg(STATS_CONTROL_ADDR, control, 0))
    operation_failed("writeReg(STATS_CONTROL_ADDR)");
}

std::uint32_t readCounter(kavro4::Kavro4Connection& conn, std::uint32_t offset,
                          const char* operation) {
  std::uint32_t value = 0;
  if (!conn.readKavroReg(offset, &value)) operation_failed(operation);
  return value;
}

void printCounter(const std::string& label, std::uint64_t count) {
  std::cout << label << ": " << std::setw(10) << count << "\n";
}

}  // namespace

void usage() {
  std::cout << "Usage: pktcount -h|v -c<addr> -d -r\n"
               "Reads out and displays a snapshot of the Timepix4 packet counters;\n"
               "the next read-out displays the counter increments since the previous read-out.\n"
               "Options:\n"
               "  -h         : Show this help text.\n"
               "  -v         : Show the version number.\n"
               "  -c <addr>  : If provided, (IP) address of the KAVRO4 Controller to connect to,\n"
               "               or select by index number from this predefined list:\n";
  print_ctrladdr_list(15);
  std::cout << "  -d|D       : Disable the statistics counters.\n"
               "  -r|R       : Reset the statistics counters (and enable).\n";
}

int main(int argc, char* argv[]) {
  std::string address;
  bool disable = false;
  bool reset = false;

  int opt;
  while ((opt = getopt(argc, argv, "hc:DdRrv")) != -1) {
    if (handle_common_option(opt, optarg, address, usage, VERSION_ID)) continue;
    switch (opt) {
      case 'd':
      case 'D':
        disable = true;
        break;
      case 'r':
      case 'R':
        reset = true;
        break;
      default:
        option_not_accepted();
    }
  }
  kavro4::Kavro4Connection& conn =
      connect_controller(address, "### Provide a KAVRO4 controller address (option -c)");

  // Snapshot pulse.
  std::uint32_t control = 0;
  control |= TPX4_STATS_UPDATE;
  writeControl(conn, control);
  control &= ~TPX4_STATS_UPDATE;
  writeControl(conn, control);

  for (const std::uint32_t half : SEL_TOPBOT) {
    std::cout << "=> " << (half == TPX4_STATS_TOP ? "TOP" : "BOTTOM") << "\n";

    // The hit counter shows the half that the control register selects, so
    // the selection is written before the counter is read.
    control &= ~TPX4_STATS_TOP;
    control |= half;
    writeControl(conn, control);

    const std::uint32_t lo =
        readCounter(conn, HITCOUNTER_LO_ADDR, "readReg(HITCOUNTER_LO_ADDR)");
    const std::uint32_t hi =
        readCounter(conn, HITCOUNTER_HI_ADDR, "readReg(HITCOUNTER_HI_ADDR)");
    printCounter("HITCOUNTER ", (static_cast<std::uint64_t>(hi) << 32) | lo);

    for (std::size_t i = 0; i < SEL_CTRL.size(); ++i) {
      control &= ~TPX4_STATS_SEL_MASK;
      control |= SEL_CTRL[i];
      writeControl(conn, control);
      printCounter(SEL_NAME[i],
                   readCounter(conn, CTRLCOUNTER_ADDR, "readReg(CTRLCOUNTER_ADDR)"));
    }
    std::cout << "\n";
  }

  if (disable) {
    control |= TPX4_STATS_DISABLE;
    writeControl(conn, control);
    std::cout << "=> Disabled statistics..." << "\n";
  } else if (reset) {
    control |= TPX4_STATS_DISABLE;
    writeControl(conn, control);
    control &= ~TPX4_STATS_DISABLE;
    writeControl(conn, control);
    std::cout << "=> Reset statistics..." << "\n";
  }

  conn.closeConnection();
  return 0;
}
