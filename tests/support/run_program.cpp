/*
 * Starts a program with posix_spawn. Its standard output and standard error each go into their own
 * close-on-exec pipe, and standard input comes from /dev/null. Both pipes are then drained with
 * poll until each reaches end of file or the deadline passes. On timeout or a poll error the child
 * is killed with SIGKILL. Finally waitpid reaps the child and records its exit status or
 * terminating signal. Fd owns one descriptor and closes it on reset or destruction, so every early
 * return releases the pipes.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace testsupport {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes the descriptor held so far, if any, before taking the new one; reset() with no argument
  // only closes.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool makePipe(Fd* readEnd, Fd* writeEnd) {
  int fds[2];
  // O_CLOEXEC keeps the pipe descriptors themselves out of the child; only the copies that the
  // spawn actions place at 1 and 2 survive exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd->reset(fds[0]);
  writeEnd->reset(fds[1]);
  return true;
}

std::string errnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
  ProgramResult result;
  Fd outRead, outWrite, errRead, errWrite;
  if (!makePipe(&outRead, &outWrite) || !makePipe(&errRead, &errWrite)) {
    result.failure = errnoText("pipe2", errno);
    return result;
  }

  std::vector<std::string> argStore;
  argStore.reserve(args.size() + 1);
  // argv[0] is the path itself, followed by the caller's arguments in order.
  argStore.push_back(path);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into argStore, which must stay alive and unchanged until posix_spawn has
  // returned.
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);

  pid_t pid = -1;
  const int spawnError =
      ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see end of file after the
  // child exits.
  outWrite.reset();
  errWrite.reset();
  if (spawnError != 0) {
    result.failure = errnoText(("posix_spawn " + path).c_str(), spawnError);
    return result;
  }

  // Read both pipes until the program has closed them, within the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool outOpen = true;
  bool errOpen = true;
  char buffer[4096];
  while (outOpen || errOpen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed on each round; zero or less means the deadline has passed.
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // poll ignores entries with a negative descriptor, so a pipe already at end of file is not
    // watched again.
    pollfd fds[2] = {{outOpen ? outRead.get() : -1, POLLIN, 0},
                     {errOpen ? errRead.get() : -1, POLLIN, 0}};
    // Waits at most the time left, e.g. 18000 ms when 12000 of a 30000 ms timeout have passed.
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      result.failure = errnoText("poll", errno);
      ::kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 is end of file; a read error other than EINTR also stops watching that pipe.
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
    }
  }

  int status = 0;
  // Reaps the child in every case, including after SIGKILL, retrying when interrupted by a signal.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.failure = errnoText("waitpid", errno);
      return result;
    }
  }
  // A child ended by a signal keeps exitStatus at -1 and gets termSignal instead.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

std::ostream& operator<<(std::ostream& os, const ProgramResult& result) {
  os << "exit status " << result.exitStatus;
  if (result.termSignal != 0) os << ", killed by signal " << result.termSignal;
  if (result.timedOut) os << ", timed out";
  if (!result.failure.empty()) os << ", failure: " << result.failure;
  return os << "\n--- stdout ---\n" << result.out << "--- stderr ---\n" << result.err;
}

}  // namespace testsupport
