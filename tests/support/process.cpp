#include "support/process.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

extern char** environ;

namespace nivaro_test {

namespace {

ProcessOutcome run(const std::string& binary, const std::filesystem::path& cwd,
                   const std::map<std::string, std::string>& env, std::string_view marker,
                   std::chrono::milliseconds settle, std::chrono::seconds limit,
                   std::function<void()> while_serving = {}, int stop_signal = SIGTERM) {
  ProcessOutcome out;
  int pipefd[2];
  if (pipe(pipefd) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = binary;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  if (rc != 0) {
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
