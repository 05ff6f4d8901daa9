// linkshow: lists the data-stream configuration that the controller reports,
// one block per configured stream.
#include <unistd.h>

#include <iostream>
#include <string>

#include "Kavro4Connection.h"
#include "cmdline.h"
#include "control.pb.h"
#include "linkshow_list.h"

const int VERSION_ID = 0x22110700;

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
  // Any option that handle_common_option does not take prints the usage text first, then goes to
  // option_not_accepted.
  while ((opt = getopt(argc, argv, "hc:v")) != -1) {
    if (handle_common_option(opt, optarg, address, usage, VERSION_ID)) continue;
    usage();
    option_not_accepted();
  }
  kavro4::Kavro4Connection& conn =
      connect_controller(address, "### Provide a KAVRO4 controller address (-c)");

  // getStreamConfig fills this list. A false return is reported through operation_failed.
  kavro4::rpc::LinkConfigList streams;
  if (!conn.getStreamConfig(&streams)) operation_failed("getStreamConfig()");

  writeStreamList(std::cout, streams);

  conn.closeConnection();
  return 0;
}
