// kavro4bench: times the five programs as whole processes in two builds side
// by side, breaks the start-up of a one-connection client into its phases,
// and times the client library's remote calls against bare calls of the
// generated stubs, everything against one kavro4sim on loopback.
//
//   kavro4bench --sim <kavro4sim> --static <bin dir> --dynamic <bin dir>
//               [--runs N] [--warmup N] [--calls N] [--dumps N]
//   kavro4bench --phase-child <host:port>    (the child side of the phases)
//
// Exit status 0 when every run succeeded and both builds printed the same;
// 1 otherwise; 2 for a usage error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include "Kavro4Connection.h"
#include "Tpx4Connection.h"
#include "Xpx4RegMap.h"
#include "control.grpc.pb.h"
#include "pixelchip.grpc.pb.h"

// posix_spawn takes the environment as an explicit array. runProcess copies this one, and the
// simulator gets it unchanged.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed steady-clock time as a double, so fractions of a microsecond survive.
double microsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Median and spread of a set of samples.
struct Summary {
  double median = 0;
  double p25 = 0;
  double p75 = 0;
};

// Interpolates linearly between the two nearest ranks of an already sorted vector. For {10, 20,
// 30, 40} and q = 0.25: pos = 0.75, lo = 0, hi = 1, giving 10 + 10 * 0.75 = 17.5. One sample is
// returned for every q because hi is clamped; an empty vector gives 0.
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const double pos = q * static_cast<double>(sorted.size() - 1);
  const size_t lo = static_cast<size_t>(pos);
  const size_t hi = std::min(lo + 1, sorted.size() - 1);
  const double frac = pos - static_cast<double>(lo);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * frac;
}

// Takes the vector by value, so sorting leaves the caller's samples in their order. No samples
// give all zeros.
Summary summarize(std::vector<double> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = quantile(v, 0.5);
  s.p25 = quantile(v, 0.25);
  s.p75 = quantile(v, 0.75);
  return s;
}

std::string fixed(double x, int decimals) {
  std::ostringstream oss;
  oss << std::fixed << std::setprecision(decimals) << x;
  return oss.str();
}

// "median [p25..p75]" in the given unit.
std::string spreadText(const Summary& s, double unit, int decimals) {
  // unit converts from microseconds: with 1000 a median of 2345.6 us and 2 decimals prints as
  // 2.35.
  return fixed(s.median / unit, decimals) + " [" + fixed(s.p25 / unit, decimals) + ".." +
         fixed(s.p75 / unit, decimals) + "]";
}

// A stream buffer that drops everything: the library's message stream here.
class NullBuffer : public std::streambuf {
 protected:
  // Returns a non-EOF value for each character, so the stream never sets badbit while the
  // character is dropped.
  int overflow(int c) override { return traits_type::not_eof(c); }
  // Claims all n bytes as written, so bulk output also succeeds without storing anything.
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// ---------------------------------------------------------------------------
// Processes

struct ProcessRun {
  // False when the pipe or the spawn failed. Every other field then keeps its default.
  bool spawned = false;
  int status = -1;        // exit status, or -1 when it did not exit normally
  std::string output;     // standard output and standard error together
  double wallMicros = 0;  // from spawn to reaping
  // Kept as time points, not only as their difference, so timePhases can place the child's own
  // clock readings against them.
  Clock::time_point spawnedAt;
  Clock::time_point reapedAt;
  // In kilobytes, as wait4's rusage reports ru_maxrss on Linux.
  long maxRssKb = 0;      // peak resident set size
};

// The pointers point into the strings of args, so args must outlive the result and stay
// unmodified. The trailing null ends the list as exec requires.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return argv;
}

// Runs a program with standard output and standard error into one pipe,
// drains the pipe and reaps the process with its resource usage. `extraEnv`
// ("NAME=value") is added to the environment when given.
ProcessRun runProcess(std::vector<std::string> args, const char* extraEnv = nullptr) {
  ProcessRun run;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except as the dup2 targets 1 and 2, so the
  // child holds no stray copy of the write end.
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and standard error share one write end, so the captured text interleaves them
  // in the order written.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> argv = argvOf(args);
  std::vector<char*> env;
  // Copies the parent's environment pointers and appends extraEnv. The appended string lives in
  // extra until the spawn.
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  std::string extra = extraEnv ? extraEnv : "";
  if (extraEnv) env.push_back(&extra[0]);
  env.push_back(nullptr);

  const Clock::time_point t0 = Clock::now();
  pid_t pid = -1;
  // posix_spawn, unlike posix_spawnp, searches no PATH, so argv[0] must be a usable path. t0 is
  // taken just before, so the wall time includes the spawn itself.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end at once; otherwise read would never see end-of-file after the
  // child exits.
  close(fds[1]);
  // A failed spawn returns spawned false and status -1, which callers count as a failed run.
  if (rc != 0) {
    close(fds[0]);
    return run;
  }
  char buf[4096];
  // Drains the pipe before reaping, so a child writing more than the pipe holds still finds a
  // reader. EINTR retries; end-of-file or any other error stops the loop.
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int wstatus = 0;
  struct rusage usage {};
  // Blocks until this child exits, retrying after a signal interrupts the wait.
  while (wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  run.reapedAt = Clock::now();
  run.spawnedAt = t0;
  // Measured from spawn to reap, including the draining of the child's output.
  run.wallMicros = std::chrono::duration<double, std::micro>(run.reapedAt - t0).count();
  run.spawned = true;
  // A child ended by a signal records -1, which every caller counts as a failure.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.maxRssKb = usage.ru_maxrss;
  return run;
}

// The simulator as a child process on a free loopback port.
class Simulator {
 public:
  ~Simulator() { stop(); }

  bool start(const std::string& path) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> args = {path, "127.0.0.1:0"};
    std::vector<char*> argv = argvOf(args);
    // Only standard output is redirected; the simulator's standard error stays that of
    // kavro4bench.
    const int rc = posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      _pid = -1;
      return false;
    }
    // The read end stays open after the address is read, so later writes by the simulator still
    // find a reader.
    _out = fds[0];
    // "kavro4sim listening on <host>:<port>"
    const std::string prefix = "kavro4sim listening on ";
    std::string line;
    const Clock::time_point t0 = Clock::now();
    // A closed pipe or a read error stops waiting early. Text after the first newline in the same
    // chunk is kept but ignored.
    while (line.find('\n') == std::string::npos && microsSince(t0) < 10e6) {
      struct pollfd p = {_out, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      const ssize_t n = read(_out, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    const size_t at = line.find(prefix);
    const size_t end = line.find('\n');
    if (at == std::string::npos || end == std::string::npos) return false;
    // The prefix may follow other text on the line; only the part up to the newline is kept.
    _target = line.substr(at + prefix.size(), end - at - prefix.size());
    return true;
  }

  // Sends SIGTERM, then waits until the child is gone. Resetting _pid and _out makes a second stop
  // do nothing, as when the destructor runs after main's explicit call.
  void stop() {
    if (_pid > 0) {
      kill(_pid, SIGTERM);
      int wstatus = 0;
      waitpid(_pid, &wstatus, 0);
      _pid = -1;
    }
    if (_out >= 0) close(_out);
    _out = -1;
  }

  const std::string& target() const { return _target; }

 private:
  pid_t _pid = -1;
  int _out = -1;  // kept open: the simulator's standard output
  std::string _target;
};

// Checks only this process's execute permission, not that the file is a program.
bool isExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// The shared libraries that the dynamic loader loads for a program.
struct SharedLibraries {
  // Counts only lines containing " => ", the libraries the loader resolved by name.
  int count = 0;
  std::string tls;  // the TLS libraries among them, blank-separated
};

// LD_TRACE_LOADED_OBJECTS=1 makes the glibc dynamic loader list the program's libraries instead of
// running it. A statically linked program has no dynamic loader to act on the variable.
SharedLibraries sharedLibraries(const std::string& program) {
  SharedLibraries libs;
  const ProcessRun run = runProcess({program}, "LD_TRACE_LOADED_OBJECTS=1");
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(" => ") == std::string::npos) continue;
    ++libs.count;
    if (line.find("libssl") != std::string::npos || line.find("libcrypto") != std::string::npos ||
        line.find("libgnutls") != std::string::npos) {
      const size_t start = line.find_first_not_of(" \t");
      // Takes the first blank-delimited word after the leading whitespace, the library's name, and
      // appends it after a space, so a non-empty tls starts with a blank.
      libs.tls += " " + line.substr(start, line.find(' ', start) - start);
    }
  }
  return libs;
}

struct Invocation {
  std::string label;
  std::string program;
  std::vector<std::string> args;  // "@" stands for the simulator's address
};

// One wall-time sample (us) and one max-RSS sample (KiB) per timed run; index 0 is static and 1
// dynamic, as in dirs.
struct BuildSamples {
  std::vector<double> wall;
  std::vector<double> rss;
};

bool timePrograms(const std::string& staticDir, const std::string& dynamicDir,
                  const std::string& target, int warmup, int runs) {
  // The simulator's address replaces "@" in each argument list. The last entry makes no
  // connection, so it times start-up and exit alone.
  const std::vector<Invocation> invocations = {
      {"pktcount", "pktcount", {"-c", "@"}},
      {"tenglink", "tenglink", {"-c", "@", "-s", "192.168.100.2", "-d", "192.168.100.1:8192"}},
      {"linkshow", "linkshow", {"-c", "@"}},
      {"fibrelink", "fibrelink", {"-c", "@", "-L", "5120", "-M", "ffff"}},
      {"beatctl", "beatctl", {"-c", "@"}},
      {"pktcount -v", "pktcount", {"-v"}},
  };
  const std::string dirs[2] = {staticDir, dynamicDir};
  std::string tlsLibraries;
  bool ok = true;

  std::cout << "Whole process, " << runs << " runs per build after " << warmup
            << " warm-up runs, builds alternating; wall time in ms as median [p25..p75],\n"
               "peak resident memory (max RSS) in MiB as median; pktcount -v makes no "
               "connection\n\n";
  std::cout << std::left << std::setw(14) << "program" << std::setw(24) << "static ms"
            << std::setw(24) << "dynamic ms" << std::setw(16) << "static/dynamic"
            << std::setw(24) << "max RSS static/dynamic"
            << "shared libraries static/dynamic\n"
            << std::right;

  for (const Invocation& inv : invocations) {
    std::vector<std::string> args[2];
    bool present = true;
    // Both builds are checked before the skip, so each missing path is reported.
    for (int b = 0; b < 2; ++b) {
      args[b].push_back(dirs[b] + "/" + inv.program);
      if (!isExecutable(args[b][0])) {
        std::cout << "### " << inv.label << ": no program " << args[b][0] << "\n";
        present = false;
      }
      for (const std::string& a : inv.args) args[b].push_back(a == "@" ? target : a);
    }
    if (!present) {
      ok = false;
      continue;
    }

    // Both builds must succeed and print the same before they are timed.
    const ProcessRun ref[2] = {runProcess(args[0]), runProcess(args[1])};
    // A failing or mismatched pair is reported with both outputs and is not timed.
    if (ref[0].status != 0 || ref[1].status != 0 || ref[0].output != ref[1].output) {
      ok = false;
      std::cout << std::left << std::setw(14) << inv.label << std::right
                << "### exit status " << ref[0].status << " (static), " << ref[1].status
                << " (dynamic)" << (ref[0].output != ref[1].output ? ", output differs" : "")
                << "\n--- static:\n" << ref[0].output << "--- dynamic:\n" << ref[1].output;
      continue;
    }

    // Warm-up results are discarded, failures included.
    for (int i = 0; i < warmup; ++i) {
      runProcess(args[0]);
      runProcess(args[1]);
    }
    BuildSamples samples[2];
    for (int i = 0; i < runs; ++i) {
      for (int k = 0; k < 2; ++k) {
        // Even runs go static first and odd runs dynamic first: i = 1 gives b = 1 and then 0, so
        // neither build always follows the other.
        const int b = (i % 2 == 0) ? k : 1 - k;
        const ProcessRun run = runProcess(args[b]);
        if (run.status != 0) {
          ok = false;
          std::cout << "### " << inv.label << ": exit status " << run.status << "\n";
        }
        // Samples of failed runs are kept: a failure marks the result but stays in the medians.
        samples[b].wall.push_back(run.wallMicros);
        samples[b].rss.push_back(static_cast<double>(run.maxRssKb));
      }
    }
    // Runs after the timing loop, so its processes are not among the timed runs. A static build
    // that loads a TLS library fails the benchmark.
    const SharedLibraries libs[2] = {sharedLibraries(args[0][0]), sharedLibraries(args[1][0])};
    if (!libs[0].tls.empty()) {
      ok = false;
      std::cout << "### " << inv.label << ": the static build loads TLS libraries:" << libs[0].tls
                << "\n";
    }
    // Keeps the first non-empty TLS list of a dynamic build for the closing line.
    if (tlsLibraries.empty()) tlsLibraries = libs[1].tls;
    const Summary st = summarize(samples[0].wall);
    const Summary dy = summarize(samples[1].wall);
    // Below 1 when the static build is faster. It is 0 when the dynamic median is 0, which avoids
    // dividing by zero.
    const double ratio = dy.median > 0 ? st.median / dy.median : 0;
    std::cout << std::left << std::setw(14) << inv.label << std::setw(24)
              << spreadText(st, 1000, 2) << std::setw(24) << spreadText(dy, 1000, 2)
              << std::setw(16) << fixed(ratio, 3) << std::setw(24)
              << fixed(summarize(samples[0].rss).median / 1024, 1) + " / " +
                     fixed(summarize(samples[1].rss).median / 1024, 1)
              << std::to_string(libs[0].count) + " / " + std::to_string(libs[1].count) << std::right
              << "\n";
  }
  std::cout << "\nThe static builds load no TLS library; the dynamic ones load"
            << (tlsLibraries.empty() ? " none either" : tlsLibraries) << ".\n"
            << std::endl;
  return ok;
}

// ---------------------------------------------------------------------------
// Calls

// Times two calls against each other: rounds of `batch` calls of each, the
// two alternating, every call timed by itself.
struct PairResult {
  Summary library;
  Summary bare;
  bool ok = true;
};

PairResult timePair(const std::function<bool()>& library, const std::function<bool()>& bare,
                    int calls) {
  PairResult r;
  // The calls are covered in whole batches because done steps by 10. 5000 calls give 500 batches
  // per side, while 15 would give 20 calls per side.
  const int batch = 10;
  std::vector<double> lib;
  std::vector<double> raw;
  for (int i = 0; i < 100; ++i) {  // warm-up
    // The call stands left of &&, so it runs even after an earlier failure, and the first failure
    // stays in ok.
    r.ok = library() && r.ok;
    r.ok = bare() && r.ok;
  }
  // The batch that goes first alternates, so that neither side always meets
  // the state the other left behind.
  for (int done = 0; done < calls; done += batch) {
    const bool libraryFirst = (done / batch) % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      // True on side 0 of library-first batches and on side 1 of the others: batch 0 runs library
      // then bare, and batch 1 runs bare then library.
      const bool isLibrary = (side == 0) == libraryFirst;
      for (int i = 0; i < batch; ++i) {
        const Clock::time_point t0 = Clock::now();
        // Only the call and its result check fall inside the timed span; storing the sample comes
        // after the reading.
        r.ok = (isLibrary ? library() : bare()) && r.ok;
        (isLibrary ? lib : raw).push_back(microsSince(t0));
      }
    }
  }
  r.library = summarize(lib);
  r.bare = summarize(raw);
  return r;
}

void printPair(const std::string& label, const PairResult& r) {
  // The ratio is the library median over the bare median, or 0 when the bare median is 0.
  std::cout << std::left << std::setw(34) << label << std::setw(24)
            << spreadText(r.library, 1, 1) << std::setw(24) << spreadText(r.bare, 1, 1)
            << fixed(r.bare.median > 0 ? r.library.median / r.bare.median : 0, 3) << std::right
            << (r.ok ? "" : "   ### a call failed") << "\n";
}

bool timeCalls(const std::string& target, int calls, int dumps) {
  NullBuffer nullBuffer;
  // The library's messages go to a stream that discards them, so no console output enters the
  // library timings.
  std::ostream quiet(&nullBuffer);
  bool ok = true;

  kavro4::Tpx4Connection conn(target, 0, quiet);
  // Without the library connection nothing is timed, and the call section fails.
  if (!conn.isConnected()) {
    std::cout << "### cannot connect to the simulator at " << target << "\n";
    return false;
  }
  // The bare stubs get a channel of their own, created here, to the same target.
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  std::unique_ptr<kavro4::rpc::ControlInfo::Stub> ctrl =
      kavro4::rpc::ControlInfo::NewStub(channel);
  std::unique_ptr<kavro4::rpc::Timepix4::Stub> tpx4 = kavro4::rpc::Timepix4::NewStub(channel);
  // The bare calls use the chip index the library resolves for device 0, so both sides read the
  // same chip.
  const uint32_t chipIdx = static_cast<uint32_t>(conn.chipIndex(0));

  std::cout << "Library call against a bare generated-stub call of the same method, "
            << calls << " calls each in alternating batches; microseconds per call as median "
               "[p25..p75]\n\n";
  std::cout << std::left << std::setw(34) << "call" << std::setw(24) << "library us"
            << std::setw(24) << "bare stub us"
            << "library/bare\n"
            << std::right;

  // readKavroReg of FIRMWARE_VERSION against ControlInfo::RegMapAccess.
  kavro4::rpc::RegMapActionList regRequest;
  // Built once and reused by every bare call, so the bare timings do not include building the
  // request.
  kavro4::rpc::RegMapAction* action = regRequest.add_items();
  action->set_oper(kavro4::rpc::READ);
  action->set_addr(kavro4::Kavro4Connection::_regOffset + 0x000);
  const PairResult reg = timePair(
      [&] {
        uint32_t value = 0;
        return conn.readKavroReg(0x000, &value);
      },
      [&] {
        grpc::ClientContext ctx;
        kavro4::rpc::RegMapValueList reply;
        // A bare call succeeds only with an OK status and at least one returned value.
        return ctrl->RegMapAccess(&ctx, regRequest, &reply).ok() && reply.items_size() > 0;
      },
      calls);
  printPair("readKavroReg", reg);
  ok = ok && reg.ok;

  // readItem of a status-monitor field (what beatctl reads) against
  // Timepix4::ReadReg of its register.
  const std::string field = "STATUS_MON_TOP_HEARTBEAT_PERIOD_SHIFT";
  kavro4::rpc::ReadRegRequest itemRequest;
  // Built once outside the timed lambdas; count 1 reads a single register instance.
  itemRequest.set_idx(chipIdx);
  itemRequest.set_addr(0xCC02);
  itemRequest.set_count(1);
  itemRequest.set_stride(1);
  const PairResult item = timePair(
      [&] {
        int width = 0;
        // width and value receive the field's result and are then discarded.
        uint64_t value = 0;
        return conn.readItem(field, 0, &width, &value, nullptr);
      },
      [&] {
        grpc::ClientContext ctx;
        kavro4::rpc::ReadRegReply reply;
        return tpx4->ReadReg(&ctx, itemRequest, &reply).ok();
      },
      calls);
  printPair("Tpx4Connection::readItem", item);
  ok = ok && item.ok;

  // The whole register dump against the same reads made with the stub.
  kavro4::Xpx4RegMap tables(false);
  // These registers are left out of the bare dump only; the library dump is called as
  // readRegs(false, -1) with no filter applied here.
  const auto skipped = [](const char* name) {
    return std::strcmp(name, "REG_PACKETREADBOTTOM") == 0 ||
           std::strcmp(name, "REG_PACKETREADTOP") == 0 ||
           std::strcmp(name, "REG_SP_BROADCAST") == 0 ||
           std::strcmp(name, "REG_PIXEL_BROADCAST") == 0;
  };
  std::vector<double> libDump;
  std::vector<double> rawDump;
  long instances = 0;
  bool dumpOk = true;
  const auto bareDump = [&] {
    long n = 0;
    // Walks the list until an entry with an empty name and reads each of a register's count
    // instances at addr + i, one call per instance. n counts these reads.
    for (const tpx4reg_s* r = tables.regList(); r->name[0] != '\0'; ++r) {
      if (skipped(r->name)) continue;
      for (int32_t i = 0; i < r->count; ++i) {
        grpc::ClientContext ctx;
        kavro4::rpc::ReadRegRequest request;
        kavro4::rpc::ReadRegReply reply;
        request.set_idx(chipIdx);
        request.set_addr(r->addr + i);
        request.set_count(1);
        request.set_stride(1);
        dumpOk = tpx4->ReadReg(&ctx, request, &reply).ok() && dumpOk;
        ++n;
      }
    }
    return n;
  };
  // Round 0's times are discarded. Even rounds run the library dump first and odd rounds the bare
  // dump first.
  for (int round = 0; round <= dumps; ++round) {  // round 0 warms up
    double lib = 0;
    double raw = 0;
    for (int side = 0; side < 2; ++side) {
      const Clock::time_point t0 = Clock::now();
      if ((side == 0) == (round % 2 == 0)) {
        dumpOk = conn.readRegs(false, -1) && dumpOk;
        lib = microsSince(t0);
      } else {
        instances = bareDump();
        raw = microsSince(t0);
      }
    }
    // Both sides' dump times are divided by the bare dump's read count; instances > 0 avoids
    // dividing by zero for an empty list. With dumps = 6 each side gets six samples.
    if (round > 0 && instances > 0) {
      libDump.push_back(lib / static_cast<double>(instances));
      rawDump.push_back(raw / static_cast<double>(instances));
    }
  }
  PairResult dump;
  dump.library = summarize(libDump);
  dump.bare = summarize(rawDump);
  dump.ok = dumpOk;
  printPair("readRegs(false, -1) per instance", dump);
  ok = ok && dumpOk;
  std::cout << "  (" << instances << " register instances per dump, " << dumps
            << " dumps each, library and bare alternating)\n"
            << std::endl;
  return ok;
}

// ---------------------------------------------------------------------------
// Start-up phases

const int kPhaseCalls = 10;

// The child side of the phase breakdown, run as a process of its own: prints
// the monotonic clock (ns) at main's entry, after the gRPC runtime started,
// after the first call on a new channel (which makes the connection), after
// kPhaseCalls further calls, and just before main returns. The channel is
// never released, as in the programs.
int phaseChild(const std::string& target) {
  // Steady-clock nanoseconds since its epoch. The parent subtracts its own steady-clock readings
  // from these, which relies on both processes reading one system-wide monotonic clock, as on
  // Linux.
  const auto ns = [] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
  };
  const long long atMain = ns();
  grpc_init();
  const long long atRuntime = ns();
  // release() keeps the stub and its channel alive until the process ends, so no destructor tears
  // them down before main returns.
  auto* stub =
      kavro4::rpc::ControlInfo::NewStub(
          grpc::CreateChannel(target, grpc::InsecureChannelCredentials()))
          .release();
  bool ok = true;
  // Each result folds into ok. A failed call makes the child exit 1, which the parent counts as a
  // failed phase run.
  const auto call = [&] {
    grpc::ClientContext ctx;
    kavro4::rpc::Version version;
    ok = stub->GetVersion(&ctx, kavro4::rpc::Empty::default_instance(), &version).ok() && ok;
  };
  call();
  // The first call also makes the connection, so atConnected - atRuntime is channel set-up plus
  // one call.
  const long long atConnected = ns();
  for (int i = 0; i < kPhaseCalls; ++i) call();
  const long long atCalls = ns();
  // The last value is read while the arguments are evaluated, before printing. timePhases parses
  // this single line with the same format.
  std::printf("%lld %lld %lld %lld %lld\n", atMain, atRuntime, atConnected, atCalls, ns());
  return ok ? 0 : 1;
}

// Where a one-connection client spends its time, both builds side by side,
// from child processes of the kavro4bench of each build tree.
bool timePhases(const std::string& staticDir, const std::string& dynamicDir,
                const std::string& target, int runs) {
  // Each build's own kavro4bench serves as the child, so each build's phases are measured in a
  // binary of that build.
  const std::string exes[2] = {staticDir + "/kavro4bench", dynamicDir + "/kavro4bench"};
  const char* names[] = {"exec, loading, static initialisation (to main)",
                         "gRPC runtime start-up (grpc_init)",
                         "channel and first call (the connection)",
                         "one further call",
                         "exit (main's return to reaped)",
                         "whole process"};
  const int phases = 6;
  // Indexed by build (0 static, 1 dynamic) and then by phase; samples are in microseconds.
  std::vector<double> samples[2][phases];
  for (const std::string& exe : exes) {
    if (!isExecutable(exe)) {
      std::cout << "### start-up phases: no program " << exe << "\n";
      return false;
    }
  }
  bool ok = true;
  // The start order alternates per run as in timePrograms. A run that fails or prints fewer than
  // five numbers adds no sample to any phase and marks the result failed.
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < 2; ++k) {
      const int b = (i % 2 == 0) ? k : 1 - k;
      const ProcessRun run = runProcess({exes[b], "--phase-child", target});
      long long t[5] = {0, 0, 0, 0, 0};
      if (run.status != 0 || std::sscanf(run.output.c_str(), "%lld %lld %lld %lld %lld", &t[0],
                                         &t[1], &t[2], &t[3], &t[4]) != 5) {
        ok = false;
        continue;
      }
      // Spawn and reap times become steady-clock nanoseconds, the unit of the child's numbers.
      const double spawned = static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(run.spawnedAt.time_since_epoch())
              .count());
      const double reaped = static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(run.reapedAt.time_since_epoch())
              .count());
      const double at[5] = {static_cast<double>(t[0]), static_cast<double>(t[1]),
                            static_cast<double>(t[2]), static_cast<double>(t[3]),
                            static_cast<double>(t[4])};
      // Dividing by 1e3 turns nanoseconds into microseconds. Phase 0 is spawn to main, 1 is
      // grpc_init, 2 is the first call, and 3 is the further calls divided by kPhaseCalls: 500000
      // ns for 10 calls gives 50 us per call. Phase 4 runs from the last reading to the reap, and
      // 5 is spawn to reap.
      samples[b][0].push_back((at[0] - spawned) / 1e3);
      samples[b][1].push_back((at[1] - at[0]) / 1e3);
      samples[b][2].push_back((at[2] - at[1]) / 1e3);
      samples[b][3].push_back((at[3] - at[2]) / 1e3 / kPhaseCalls);
      samples[b][4].push_back((reaped - at[4]) / 1e3);
      samples[b][5].push_back(run.wallMicros);
    }
  }
  std::cout << "Start-up phases of a one-connection client (kavro4bench --phase-child), " << runs
            << " runs per build; ms as median [p25..p75]\n\n";
  std::cout << std::left << std::setw(50) << "phase" << std::setw(24) << "static ms"
            << "dynamic ms\n";
  for (int p = 0; p < phases; ++p) {
    // Unit 1000 prints milliseconds, so 50 us shows as 0.05; a phase with no samples prints "-".
    std::cout << std::setw(50) << names[p] << std::setw(24)
              << (samples[0][p].empty() ? "-" : spreadText(summarize(samples[0][p]), 1000, 2))
              << (samples[1][p].empty() ? "-" : spreadText(summarize(samples[1][p]), 1000, 2))
              << "\n";
  }
  std::cout << std::right << (ok ? "" : "### a phase run failed\n") << std::endl;
  return ok;
}

// Printed on standard error; status 2 marks a usage error.
int usage() {
  std::cerr << "usage: kavro4bench --sim <kavro4sim> --static <bin dir> --dynamic <bin dir>\n"
               "                   [--runs N] [--warmup N] [--calls N] [--dumps N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sim;
  std::string staticDir;
  std::string dynamicDir;
  int runs = 200;
  int warmup = 10;
  int calls = 5000;
  int dumps = 6;
  // Checked before the option loop: exactly "--phase-child <target>" runs the child side and
  // nothing else.
  if (argc == 3 && std::strcmp(argv[1], "--phase-child") == 0) return phaseChild(argv[2]);
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    // Every option takes a value, so an option in last place is a usage error.
    if (i + 1 >= argc) return usage();
    const std::string val = argv[++i];
    if (opt == "--sim") {
      sim = val;
    } else if (opt == "--static") {
      staticDir = val;
    } else if (opt == "--dynamic") {
      dynamicDir = val;
    } else if (opt == "--runs" || opt == "--warmup" || opt == "--calls" || opt == "--dumps") {
      // atoi gives 0 for text that is not a number, so that and any count of zero or less are
      // rejected. The nested conditional then picks the variable to assign.
      const int n = std::atoi(val.c_str());
      if (n <= 0) return usage();
      (opt == "--runs" ? runs : opt == "--warmup" ? warmup : opt == "--calls" ? calls : dumps) = n;
    } else {
      return usage();
    }
  }
  if (sim.empty() || staticDir.empty() || dynamicDir.empty()) return usage();

  Simulator simulator;
  // All three measurements share this one simulator.
  if (!simulator.start(sim)) {
    std::cout << "### cannot start the simulator " << sim << std::endl;
    return 1;
  }
  std::cout << "simulator at " << simulator.target() << "\n\n";

  bool ok = timePrograms(staticDir, dynamicDir, simulator.target(), warmup, runs);
  // Each section runs even after an earlier one failed, because the call stands left of &&.
  ok = timePhases(staticDir, dynamicDir, simulator.target(), runs) && ok;
  ok = timeCalls(simulator.target(), calls, dumps) && ok;
  // Stopped explicitly before returning, so the destructor's stop does nothing.
  simulator.stop();
  return ok ? 0 : 1;
}
