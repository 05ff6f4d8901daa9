/*
 * Finds built programs under the directory fixed at compile time through KAVRO4_TOOLS_DIR, and
 * runs them with runProgram's default timeout. Results are compared whole: Ran succeeds only for a
 * normal exit with the exact status and the exact stdout and stderr. Otherwise it lists each
 * differing part, followed by the full result. The file also renders the predefined controller
 * address list and finds a loopback port that refuses connections.
 */
#include "tool_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace testsupport {

std::string toolPath(const std::string& program) {
  return std::string(KAVRO4_TOOLS_DIR) + "/" + program;
}

ProgramResult runTool(const std::string& program, const std::vector<std::string>& args) {
  return runProgram(toolPath(program), args);
}

::testing::AssertionResult Ran(const ProgramResult& result, int status, const std::string& out,
                               const std::string& err) {
  if (result.failure.empty() && !result.timedOut && result.termSignal == 0 &&
      result.exitStatus == status && result.out == out && result.err == err)
    return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  // A start failure, timeout or signal gets no line of its own here; it shows up in the full
  // result printed last.
  if (result.exitStatus != status) failure << "exit status differs: expected " << status << "\n";
  if (result.out != out) failure << "stdout differs; expected:\n" << out << "<<<\n";
  if (result.err != err) failure << "stderr differs; expected:\n" << err << "<<<\n";
  failure << "actual: " << result;
  return failure;
}

std::string ctrlAddrListing(int indent) {
  const char* addresses[] = {"192.168.1.10",   "192.168.100.10", KAVRO4_CTRL_ADDR_2,
                             "192.168.1.11",   "192.168.199.10", "127.0.0.1"};
  std::ostringstream os;
  int index = 0;
  for (const char* a : addresses) os << std::string(static_cast<std::size_t>(indent), ' ')
                                     << index++ << " = " << a << "\n";
  return os.str();
}

int closedLoopbackPort() {
  // Bind an ephemeral port, note it and release it again without listening:
  // connections to it are refused until someone else takes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reports.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Falls back to port 1 when binding or asking for the port fails.
  int port = 1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace testsupport
