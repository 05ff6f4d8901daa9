/*
 * Implements the shared command-line helpers: error exits for bad option arguments, the
 * controller-address table and its index lookup, number parsing with explicit range checks, the
 * common -h/-v/-c options, and the checks that end the program when no address was given or no
 * connection was made. Every failure path prints on standard output and calls std::exit, so
 * callers continue only with valid values. The -c handling goes through arg_index_to_ctrladdr,
 * which uses parse_uint32 and print_ctrladdr_list.
 */
#include "cmdline.h"

#include "Kavro4Connection.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#ifndef KAVRO4_CTRL_ADDR_2
// Third table entry when the build does not define KAVRO4_CTRL_ADDR_2.
#define KAVRO4_CTRL_ADDR_2 "192.0.2.10"
#endif

const std::vector<std::string> CtrlAddr = {
    "192.168.1.10", "192.168.100.10", KAVRO4_CTRL_ADDR_2,
    "192.168.1.11", "192.168.199.10", "127.0.0.1",
};

void arg_error(char opt) {
  std::cout << "### -" << opt << ": error in argument" << std::endl;
  std::exit(1);
}

void arg_range(char opt, int lo, int hi) {
  std::cout << "### -" << opt << ": argument not in range (" << lo << ".." << hi << ")"
            << std::endl;
  std::exit(1);
}

std::string arg_index_to_ctrladdr(const char* arg) {
  std::uint32_t index = 0;
  const NumParse parsed = parse_uint32(arg, 10, &index);
  if (parsed == NumParse::NoNumber) arg_error('c');
  // Anything else (OutOfRange, or an index such as 6 with six entries) falls through to the
  // listing and arg_range, which exits, so no return is needed.
  if (parsed == NumParse::Ok && index < CtrlAddr.size()) return CtrlAddr[index];

  std::cout << "Select one of:\n";
  print_ctrladdr_list(2);
  arg_range('c', 0, static_cast<int>(CtrlAddr.size()) - 1);
}

NumParse parse_uint32(const char* text, int base, std::uint32_t* value) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const bool negative = (*p == '-');

  // Cleared first so ERANGE can only come from this call.
  errno = 0;
  char* end = nullptr;
  const unsigned long long raw = std::strtoull(text, &end, base);
  if (end == text) return NumParse::NoNumber;
  if (errno == ERANGE) return NumParse::OutOfRange;
  // strtoull hands back a negative number already negated; undo that to see
  // whether its magnitude fits before wrapping it the way "%u" does.
  const unsigned long long magnitude = negative ? 0ULL - raw : raw;
  // E.g. "-5": raw is 2^64-5, magnitude 5, so the value becomes 4294967291; "-4294967296" has
  // magnitude 2^32 and is rejected.
  if (magnitude > UINT32_MAX) return NumParse::OutOfRange;
  const auto low = static_cast<std::uint32_t>(magnitude);
  *value = negative ? 0U - low : low;
  return NumParse::Ok;
}

NumParse parse_int(const char* text, int* value) {
  errno = 0;
  char* end = nullptr;
  const long raw = std::strtol(text, &end, 10);
  if (end == text) return NumParse::NoNumber;
  // Where long is wider than int, the explicit bounds catch values like 3000000000 that strtol
  // accepts.
  if (errno == ERANGE || raw < INT_MIN || raw > INT_MAX) return NumParse::OutOfRange;
  *value = static_cast<int>(raw);
  return NumParse::Ok;
}

bool handle_common_option(int opt, const char* arg, std::string& address, void (*usage)(),
                          int version_id) {
  switch (opt) {
    case 'h':
      usage();
      std::exit(0);
    case 'v':
      // std::dec restores decimal output for later writes to std::cout.
      std::cout << "Version " << std::hex << version_id << std::dec << "\n";
      std::exit(0);
    case 'c':
      address = arg;
      // An argument with no dot is taken as a table index ("2" selects the third entry); one with
      // a dot is kept as given.
      if (std::strchr(arg, '.') == nullptr) {
        address = arg_index_to_ctrladdr(arg);
        std::cout << "KAVRO4 Controller @ " << address << "\n";
      }
      return true;
    default:
      return false;
  }
}

void option_not_accepted() { std::exit(1); }

void print_ctrladdr_list(int indent) {
  const std::string blanks(static_cast<std::size_t>(indent), ' ');
  for (std::size_t i = 0; i < CtrlAddr.size(); ++i)
    std::cout << blanks << i << " = " << CtrlAddr[i] << std::endl;
}

void require_address(const std::string& address, const char* message) {
  if (!address.empty()) return;
  std::cout << message << "\n";
  std::exit(1);
}

void require_connected(bool connected, const std::string& address) {
  if (connected) return;
  std::cout << "### Failed to connect to KAVRO4-CTRL @ " << address << "\n";
  std::exit(1);
}

kavro4::Kavro4Connection& connect_controller(const std::string& address,
                                             const char* missing_address_message) {
  require_address(address, missing_address_message);
  // Never destroyed: the connection is used until the process ends.
  static kavro4::Kavro4Connection* connection = new kavro4::Kavro4Connection(address, std::cout);
  require_connected(connection->isConnected(), address);
  return *connection;
}

void operation_failed(const char* operation) {
  std::cout << "###Error in " << operation << "\n";
  std::exit(1);
}
