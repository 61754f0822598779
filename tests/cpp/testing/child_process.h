// Work run in child processes, for the tests of what a process may not
// survive or may never finish: a child that ends on a signal, or before it
// reports, leaves the test process standing and its result empty.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace testing_support {

// Runs every body in a child of its own, all at once, and returns what each
// reported: the T it returned, sent through a pipe, where the child then
// exited normally; nothing where it did not. A body sets its own limits
// (alarm, setrlimit) in the child.
template <class T>
std::vector<std::optional<T>> run_in_children(const std::vector<std::function<T()>>& bodies) {
  static_assert(std::is_trivially_copyable_v<T>, "a result crosses the pipe as bytes");
  std::vector<std::optional<T>> out(bodies.size());
  std::vector<pid_t> pids(bodies.size(), -1);
  std::vector<int> pipes(bodies.size(), -1);
  for (size_t i = 0; i < bodies.size(); ++i) {
    int fds[2];
    if (::pipe(fds) != 0) continue;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const T result = bodies[i]();
      const ssize_t w = ::write(fds[1], &result, sizeof result);
      ::_exit(w == static_cast<ssize_t>(sizeof result) ? 0 : 1);
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      continue;
    }
    pids[i] = pid;
    pipes[i] = fds[0];
  }
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (pids[i] <= 0) continue;
    T got;
    const ssize_t r = ::read(pipes[i], &got, sizeof got);
    ::close(pipes[i]);
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    if (r == static_cast<ssize_t>(sizeof got) && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      out[i] = got;
    }
  }
  return out;
}

// Waits up to `limit` for the child `pid` to end, its wait status into
// *status; past it, kills the child and returns false. For a child that may
// never end, as one whose fork never returns.
inline bool wait_within(pid_t pid, std::chrono::milliseconds limit, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pid_t done = 0;
  while ((done = ::waitpid(pid, status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (done != 0) return done == pid;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, status, 0);
  return false;
}

// Runs the program at argv[0] with argv in a child and returns its wait
// status; -1 where it could not start or did not end within `limit` (then it
// is killed).
inline int run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || !wait_within(pid, limit, &status)) return -1;
  return status;
}

}  // namespace testing_support
