// kavro4sim: a simulated KAVRO4 controller with demo content, serving until
// SIGINT or SIGTERM.
//
//   kavro4sim [address:port]     default 127.0.0.1:50051; port 0 picks one
//
// Prints "kavro4sim listening on <host>:<port>" once it serves.
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include "ControllerSim.h"
#include "Timepix4Sim.h"

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:50051";
  if (argc > 1) {
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
      std::cout << "Usage: kavro4sim [address:port]   (default 127.0.0.1:50051)" << std::endl;
      return 0;
    }
    address = argv[1];
  }
  if (argc > 2) {
    std::cout << "### kavro4sim: too many arguments" << std::endl;
    return 1;
  }
  if (address.find(':') == std::string::npos) address += ":50051";

  // Block the signals before gRPC starts its threads, so that only sigwait
  // below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  kavro4sim::ControllerSim sim;
  sim.loadDemo();
  kavro4sim::Timepix4Sim::attach(sim);
  if (!sim.start(address)) {
    std::cout << "### kavro4sim: cannot listen on " << address << std::endl;
    return 1;
  }
  std::cout << "kavro4sim listening on " << sim.target() << std::endl;

  int sig = 0;
  sigwait(&signals, &sig);
  sim.stop();
  return 0;
}
