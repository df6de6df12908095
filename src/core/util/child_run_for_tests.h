// Test helper: runs a tool (argv[0] looked up on PATH, no shell) with stdout and stderr captured, and
// kills its process group once `limit` passes, whether it is still writing or only not exiting. A
// program that cannot be started exits 127; one stopped at the deadline reports -1.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace obx::testing {

struct ChildRun {
  int exitCode = -1;  // -1: stopped at the deadline, killed by a signal, or not started at all
  std::string output;
};

inline ChildRun runChild(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  ChildRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return run;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto msLeft = [&] {
    return static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
               .count()));
  };
  bool timedOut = false;
  char buffer[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int left = msLeft();
    const int ready = left == 0 ? 0 : ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timedOut = true;
      break;
    }
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // The output is closed; the exit follows, within what is left of the deadline.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (!timedOut && pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    timedOut = ::poll(&p, 1, msLeft()) == 0;
  }
  if (pidfd >= 0) ::close(pidfd);
  if (timedOut) ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!timedOut && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (timedOut) run.output += "\n(stopped at the deadline)";
  return run;
}

}  // namespace obx::testing
