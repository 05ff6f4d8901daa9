// tenglink: configures the primary 10GbE data link of the controller's first
// pixel chip (source address, destination address and port, optional Bottom
// port), or switches the chip's data streams off with the operand "none".
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "Kavro4Connection.h"
#include "cmdline.h"

const int VERSION_ID = 0x24100500;

namespace {

long countDots(const std::string& text) { return std::count(text.begin(), text.end(), '.'); }

// The number at the start of `text` as written (sign and digits, without the
// white space before it or whatever follows it).
std::string numberAsWritten(const std::string& text) {
  // Leading white space is skipped, then at most one sign and the digits after it are kept. For
  // example, "  -70000x" yields "-70000", so the error message echoes the number as it was typed.
  std::size_t begin = 0;
  while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  std::size_t end = begin;
  if (end < text.size() && (text[end] == '+' || text[end] == '-')) ++end;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  return text.substr(begin, end - begin);
}

// The source must contain exactly three dots and no colon; otherwise the program exits with status
// 1. The text is returned unchanged.
std::string sourceOption(const char* arg) {
  const std::string source = arg;
  if (countDots(source) != 3) {
    std::cout << "### -s: expecting \"xx.xx.xx.xx\" IP address\n";
    std::exit(1);
  }
  if (source.find(':') != std::string::npos) {
    std::cout << "### -s: not expecting \":<port>\"for source address\n";
    std::exit(1);
  }
  return source;
}

// Splits "address:port"; a port that is no number or lies outside 1..65535
// ends the program.
void destinationOption(const char* arg, std::string* dest, int* port) {
  const std::string text = arg;
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || countDots(text) != 3) {
    std::cout << "### -d: expecting \"xx.xx.xx.xx:<port>\" IP address\n";
    std::exit(1);
  }
  // The port text is everything after the first colon.
  const std::string portText = text.substr(colon + 1);
  int number = 0;
  // Each parse outcome is handled. NoNumber echoes the whole port text, while OutOfRange echoes
  // only the leading number as it was written.
  switch (parse_int(portText.c_str(), &number)) {
    case NumParse::NoNumber:
      std::cout << "### No valid port number?: " << portText << "\n";
      std::exit(1);
    case NumParse::OutOfRange:
      std::cout << "### Invalid port number: " << numberAsWritten(portText) << "\n";
      std::exit(1);
    case NumParse::Ok:
      break;
  }
  // A port can parse and still fail this check. For example, "0" or "70000" is rejected here, and
  // the message shows the parsed value.
  if (number < 1 || number > 65535) {
    std::cout << "### Invalid port number: " << number << "\n";
    std::exit(1);
  }
  *dest = text.substr(0, colon);
  *port = number;
}

// The -b port must meet the same 1..65535 limits as the destination port. Failures are reported
// through arg_error and arg_range under the letter 'b'.
int bottomPortOption(const char* arg) {
  int number = 0;
  const NumParse parsed = parse_int(arg, &number);
  if (parsed == NumParse::NoNumber) arg_error('b');
  if (parsed == NumParse::OutOfRange || number < 1 || number > 65535) arg_range('b', 1, 65535);
  return number;
}

}  // namespace

void usage() {
  std::cout << "Usage: tenglink -h|v -c<addr> -s<src_addr> -d<dest_addr:port> [-b:<port>] [none]\n"
               "Configure a KAVRO4's 10GbE connection: source and destination address.\n"
               "(NB: configures only the primary of the two available KAVRO4 SFPs.)\n"
               "Use \"none\" to disconnect/unconfigure KAVRO4 Timepix4 data streams.\n"
               "Options:\n"
               "  -h           : Show this help text.\n"
               "  -v           : Show the version number.\n"
               "  -c <addr>    : (IP) address of the KAVRO4 Controller,\n"
               "                 or select by index number from this predefined list:\n";
  print_ctrladdr_list(17);
  std::cout << " -s <src_addr> : IP address to set as the 10GbE source address.\n"
               " -d <dest_addr:port>: IP address to set as the 10GbE destination address plus "
               "port number.\n"
               " -b <port>     : Port number for BOTTOM data (default: TOP port +1).\n"
               " \"none\"        : Literal string (in combination with -c) to disable\n"
               "                 the KAVRO4 data streams.\n";
}

int main(int argc, char* argv[]) {
  std::string address;
  std::string source;
  std::string dest;
  int destPort = 0;
  // -1 means -b was not given. It can never clash with an accepted port, because those lie in
  // 1..65535.
  int bottomPort = -1;

  int opt;
  while ((opt = getopt(argc, argv, "b:c:d:hs:v")) != -1) {
    if (handle_common_option(opt, optarg, address, usage, VERSION_ID)) continue;
    switch (opt) {
      case 'b':
        bottomPort = bottomPortOption(optarg);
        break;
      case 'd':
        destinationOption(optarg, &dest, &destPort);
        break;
      case 's':
        source = sourceOption(optarg);
        break;
      default:
        option_not_accepted();
    }
  }
  // Only the first operand after the options is examined; any later operands are ignored.
  const std::string operand = optind < argc ? argv[optind] : "";
  kavro4::Kavro4Connection& conn =
      connect_controller(address, "### Provide a KAVRO4 controller address (option -c)");

  // Any of these three spellings switches off chip 0's data streams. In that case -s and -d are
  // not needed and are ignored.
  if (operand == "none" || operand == "None" || operand == "NONE") {
    if (!conn.configNone(0)) operation_failed("configNone()");
  } else {
    if (source.empty()) {
      std::cout << "### Provide a KAVRO4 10GbE source address (-s)\n";
      return 1;
    }
    if (dest.empty()) {
      std::cout << "### Provide a KAVRO4 10GbE destination address+port (-d)\n";
      return 1;
    }
    // Any other operand still lets the configuration go ahead, with a warning.
    if (!operand.empty()) std::cout << "### WARNING unhandled parameter: " << operand << "\n";

    // Top port in bits 0-15, Bottom port (if any) in bits 16-31; 0 there lets
    // the controller use the Top port + 1.
    std::uint32_t portWord = static_cast<std::uint32_t>(destPort);
    // For example, with destination port 8192 (0x2000) and -b 8200 (0x2008), the port word is
    // 0x20082000. Without -b, the upper 16 bits stay 0.
    if (bottomPort != -1) portWord |= static_cast<std::uint32_t>(bottomPort) << 16;
    if (!conn.config10GbE(0, source, dest, static_cast<int>(portWord)))
      operation_failed("config10GbE()");
  }

  // The connection is closed after either branch succeeds.
  conn.closeConnection();
  return 0;
}
