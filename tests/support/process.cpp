#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

extern char** environ;

namespace nivaro_test {

namespace {

ProcessOutcome run(const std::string& binary, const std::filesystem::path& cwd,
                   const std::map<std::string, std::string>& env, std::string_view marker,
                   std::chrono::milliseconds settle, std::chrono::seconds limit,
                   std::function<void()> while_serving = {}, int stop_signal = SIGTERM) {
  ProcessOutcome out;
  // The service is started only when everything it dials is on this machine: a suite that forgot
  // a setting fails here instead of reaching out to the built-in addresses of a real cluster.
  if (std::filesystem::path(binary).filename() == kDispatcherProgram)
    if (auto foreign = foreign_endpoint(env, cwd)) {
      out.output = "launcher: the dispatcher was not started: " + *foreign;
      ADD_FAILURE() << out.output;
      return out;
    }
  int pipefd[2];
  if (pipe(pipefd) != 0) return out;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = binary;
  const std::string dir = cwd.string();
  char* argv[] = {path.data(), nullptr};
  const pid_t parent = getpid();
  // fork and exec rather than posix_spawn: the child must die with the test. A test that aborts
  // (a failed assertion in a worker, an exception) would otherwise leave a running service
  // behind, holding the broker's queues and every descriptor the test inherited.
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until execve: the parent has other threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    close(pipefd[1]);
    // Descriptors the test holds (a lock file among them) stay with the test.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execve(path.c_str(), argv, envp.data());
    _exit(127);
  }
  close(pipefd[1]);
  if (pid < 0) {
    close(pipefd[0]);
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool signalled = false;
  std::atomic<bool> work_done{false};
  std::jthread worker;
  char buf[8192];
  for (;;) {
    pollfd p{pipefd[0], POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      const ssize_t n = read(pipefd[0], buf, sizeof buf);
      if (n <= 0) break;  // the process closed its output: it ended
      out.output.append(buf, static_cast<size_t>(n));
    }
    if (!signalled && !out.reached_marker && !marker.empty() && out.output.find(marker) != std::string::npos) {
      out.reached_marker = true;
      std::this_thread::sleep_for(settle);
      // The work runs beside this loop, which keeps draining the output so the process never
      // blocks on a full pipe.
      if (while_serving) worker = std::jthread([&] {
          while_serving();
          work_done = true;
        });
      else work_done = true;
    }
    if (!signalled && work_done) {
      kill(pid, stop_signal);
      signalled = true;
    }
    if (!signalled && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      signalled = true;
    }
  }
  if (worker.joinable()) worker.join();
  close(pipefd[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  out.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return out;
}

}  // namespace

ProcessOutcome run_process(const std::string& binary, const std::filesystem::path& cwd,
                           const std::map<std::string, std::string>& env) {
  return run(binary, cwd, env, {}, {}, std::chrono::seconds(90));
}

ProcessOutcome run_until_marker_then_term(const std::string& binary, const std::filesystem::path& cwd,
                                          const std::map<std::string, std::string>& env, std::string_view marker,
                                          std::chrono::milliseconds settle, std::chrono::seconds limit) {
  return run(binary, cwd, env, marker, settle, limit);
}

ProcessOutcome run_while_serving(const std::string& binary, const std::filesystem::path& cwd,
                                 const std::map<std::string, std::string>& env, std::string_view marker,
                                 std::function<void()> work, std::chrono::seconds limit, int stop_signal) {
  return run(binary, cwd, env, marker, std::chrono::milliseconds(0), limit, std::move(work), stop_signal);
}

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

}  // namespace nivaro_test
