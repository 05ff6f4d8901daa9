// The controller simulator itself: the statistics block, failure injection,
// recording, restart and the standalone program.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ControllerSim.h"
#include "Kavro4Connection.h"

namespace {

namespace rpc = kavro4::rpc;
using kavro4sim::ControllerSim;

// Each test gets a freshly started simulator and a connection to it; the connection writes its
// messages about failed calls into out, which the failure-injection test compares line by line.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.start());
    conn = std::make_unique<kavro4::Kavro4Connection>(sim.target(), out);
    ASSERT_TRUE(conn->isConnected());
    // Clearing here drops the calls the connection made while connecting, so tests that count or
    // list calls see only their own.
    sim.clearCalls();
  }

  // A failed read is reported with its offset and yields 0, so the test goes on and the following
  // value checks also fail.
  uint32_t read(uint32_t offset) {
    uint32_t v = 0;
    EXPECT_TRUE(conn->readKavroReg(offset, &v)) << offset;
    return v;
  }

  ControllerSim sim;
  std::ostringstream out;
  std::unique_ptr<kavro4::Kavro4Connection> conn;
};

// The block at 0x300 is the control word, 0x304 and 0x308 are the low and high halves of the hit
// counter, and 0x30C is the control counter chosen by the last control write.
TEST_F(SimTest, StatisticsCountersFollowTheLastControlWrite) {
  for (unsigned sel = 0; sel < 6; ++sel) {
    sim.setCtrlCounter(true, sel, 100 + sel);
    sim.setCtrlCounter(false, sel, 200 + sel);
  }
  // This value splits into low word 7 and high word 1, which the Top cases expect at 0x304 and
  // 0x308.
  sim.setHitCounter(true, 0x100000007ull);
  sim.setHitCounter(false, 42);

  // In this table bit 1 picks Top and the bits from bit 2 up pick the selector: 0x06 gives
  // selector 1, so 101; 0x16 gives selector 5, so 105; 0x0D has bit 1 clear and gives selector 3,
  // so 203, with bit 0 making no difference.
  struct Case {
    uint32_t control;
    uint32_t hitLow, hitHigh, ctrl;
  } cases[] = {
      {0x00, 42, 0, 200},      // Bottom, heartbeat
      {0x02, 7, 1, 100},       // Top, heartbeat
      {0x06, 7, 1, 101},       // Top, shutter rise
      {0x16, 7, 1, 105},       // Top, invalid
      {0x14, 42, 0, 205},      // Bottom, invalid
      {0x0D, 42, 0, 203},      // update bit does not change the choice
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(conn->writeKavroReg(0x300, c.control, 0));
    EXPECT_EQ(read(0x300), c.control);
    EXPECT_EQ(read(0x304), c.hitLow) << c.control;
    EXPECT_EQ(read(0x308), c.hitHigh) << c.control;
    EXPECT_EQ(read(0x30C), c.ctrl) << c.control;
  }
  // The simulator reports the last value written to the control word.
  EXPECT_EQ(sim.statsControl(), 0x0Du);
}

TEST_F(SimTest, StatisticsDisableKeepsAndResetClearsTheCounters) {
  sim.setCtrlCounter(false, 5, 9);
  sim.setHitCounter(false, 3);
  // 0x34 is 0x14 with bit 5 set, the disable bit by the comment; the selected counter keeps its
  // value 9.
  ASSERT_TRUE(conn->writeKavroReg(0x300, 0x34, 0));  // disabled
  EXPECT_EQ(read(0x30C), 9u);
  // Clearing bit 5 again zeroes both the control counter and the hit counter.
  ASSERT_TRUE(conn->writeKavroReg(0x300, 0x14, 0));  // cleared again: reset
  EXPECT_EQ(read(0x30C), 0u);
  EXPECT_EQ(read(0x304), 0u);
  // The counters themselves cannot be written.
  ASSERT_TRUE(conn->writeKavroReg(0x30C, 5, 0));
  EXPECT_EQ(read(0x30C), 0u);
}

TEST_F(SimTest, FailureInjectionCountsAndSkips) {
  // The fourth argument is how many calls fail and the fifth how many pass first; here calls 1 and
  // 2 fail and call 3 passes.
  sim.failCall("ControlInfo/ResetPixelChips", grpc::StatusCode::ABORTED, "twice", 2);
  EXPECT_FALSE(conn->resetChips());
  EXPECT_FALSE(conn->resetChips());
  EXPECT_TRUE(conn->resetChips());

  // One passing call and then one failing call, so only the middle call of the three fails.
  sim.failCall("ControlInfo/ResetPixelChips", grpc::StatusCode::ABORTED, "second", 1, 1);
  EXPECT_TRUE(conn->resetChips());
  EXPECT_FALSE(conn->resetChips());
  EXPECT_TRUE(conn->resetChips());

  // With no count, every call fails until clearFailure removes the rule.
  sim.failCall("ControlInfo/ResetPixelChips", grpc::StatusCode::ABORTED, "always");
  EXPECT_FALSE(conn->resetChips());
  EXPECT_FALSE(conn->resetChips());
  sim.clearFailure("ControlInfo/ResetPixelChips");
  EXPECT_TRUE(conn->resetChips());

  // A count of 0 makes no call fail.
  sim.failCall("ControlInfo/ResetPixelChips", grpc::StatusCode::ABORTED, "never", 0);
  EXPECT_TRUE(conn->resetChips());

  // Each of the five failed calls adds one line made of "###", the service and method joined by
  // "::", and the injected message; calls that pass add nothing.
  EXPECT_EQ(out.str(),
            "### ControlInfo::ResetPixelChips(): twice\n"
            "### ControlInfo::ResetPixelChips(): twice\n"
            "### ControlInfo::ResetPixelChips(): second\n"
            "### ControlInfo::ResetPixelChips(): always\n"
            "### ControlInfo::ResetPixelChips(): always\n");
  // Failed calls are recorded too.
  EXPECT_EQ(sim.callCount("ControlInfo/ResetPixelChips"), 10u);
}

TEST_F(SimTest, RecordsCallsOfAllServicesInOrder) {
  // SenseNow needs a sensor value, so one is set before the ADC read.
  sim.setSensorFloat("carrier/adc/volt", 2.0f);
  float v = 0;
  conn->setChipClockDelay(4);
  conn->readChipboardAdc(&v);
  conn->configNone(7);
  auto calls = sim.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "ControlInfo/SetPixelChipClockDelay");
  EXPECT_EQ(calls[1].method, "Peripheral/SenseNow");
  EXPECT_EQ(calls[2].method, "DataStream/ConfigNone");
  // as<T>() reads the recorded request back as the given message type, here the chip index passed
  // to configNone.
  EXPECT_EQ(calls[2].as<rpc::ChipIndex>().idx(), 7u);
  sim.clearCalls();
  EXPECT_TRUE(sim.calls().empty());
}

TEST(SimLifecycle, RestartsAndRefusesATakenPort) {
  ControllerSim a;
  ASSERT_TRUE(a.start());
  EXPECT_TRUE(a.running());
  EXPECT_FALSE(a.start());  // already running
  ControllerSim b;
  // b tries to listen on the port that a holds, so its start fails.
  EXPECT_FALSE(b.start(a.target()));
  a.stop();
  EXPECT_FALSE(a.running());
  // After stop the same object can start again and accept new connections.
  ASSERT_TRUE(a.start());
  std::ostringstream os;
  kavro4::Kavro4Connection c(a.target(), os);
  EXPECT_TRUE(c.isConnected());
}

// ---- The standalone program

// A started kavro4sim process with its standard output; killed and reaped
// when the test leaves it running.
struct Child {
  // pid stays -1 when no process was started or when it has already been reaped, so the destructor
  // sends no signal then.
  pid_t pid = -1;
  FILE* out = nullptr;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running is killed and reaped so that no process outlives the test.
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out) fclose(out);
  }
  // Exit status of the process, -1 when it did not exit normally.
  int wait() {
    int status = 0;
    const pid_t done = waitpid(pid, &status, 0);
    // pid is reset even when waitpid fails, so the destructor never signals a process that wait
    // has already handled.
    pid = -1;
    if (done <= 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
};

// On pipe failure no process is started and child.pid stays -1, which the callers' ASSERT_GT
// catches; in the child, stdout is the write end of the pipe and exit code 127 marks a failed
// exec.
void spawnSim(Child& child, const std::string& address) {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    const std::string prog = std::string(KAVRO4_TOOLS_DIR) + "/kavro4sim";
    execl(prog.c_str(), prog.c_str(), address.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent closes its copy of the write end so that readLine sees EOF once the child exits.
  close(fds[1]);
  child.pid = pid;
  child.out = fdopen(fds[0], "r");
}

// The result holds the characters up to the first newline or EOF, without the newline; it is empty
// when EOF comes first.
std::string readLine(FILE* f) {
  std::string line;
  for (int ch; (ch = fgetc(f)) != EOF && ch != '\n';) line += static_cast<char>(ch);
  return line;
}

TEST(SimProgram, ServesTheDemoControllerUntilSigterm) {
  Child child;
  // Port 0 lets the program choose a free port, which it prints in its first line.
  spawnSim(child, "127.0.0.1:0");
  ASSERT_GT(child.pid, 0);
  const std::string line = readLine(child.out);
  const std::string prefix = "kavro4sim listening on ";
  ASSERT_EQ(line.compare(0, prefix.size() + 10, prefix + "127.0.0.1:"), 0) << line;
  const std::string target = line.substr(prefix.size());

  {
    // The using-declarations inherit the constructors and make the protected version and FPGA
    // fields readable in the test.
    struct Probe : kavro4::Kavro4Connection {
      using Kavro4Connection::Kavro4Connection;
      using Kavro4Connection::_fpgaInfo;
      using Kavro4Connection::_version;
    };
    std::ostringstream os;
    Probe c(target, os);
    ASSERT_TRUE(c.isConnected());
    EXPECT_EQ(c._version, "'kavro4-ctrl' Version 1.4.2, Build: 2024-10-05");
    EXPECT_EQ(c._fpgaInfo, "0x5A3  Date: 2024-09-19 14:05:30");
    EXPECT_EQ(c.numberOfChips(), 1);
    rpc::LinkConfigList streams;
    ASSERT_TRUE(c.getStreamConfig(&streams));
    EXPECT_EQ(streams.items_size(), 2);
    // Connecting and querying the streams wrote no message, so no call failed.
    EXPECT_EQ(os.str(), "");

    // The second program on the same port fails.
    Child second;
    spawnSim(second, target);
    ASSERT_GT(second.pid, 0);
    EXPECT_EQ(readLine(second.out), "### kavro4sim: cannot listen on " + target);
    EXPECT_EQ(second.wait(), 1);
  }

  // SIGTERM ends the program with exit status 0, and wait clears pid so the destructor sends no
  // SIGKILL.
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
