// Running a program as an operator would: chosen environment and working directory, output
// collected (stdout and stderr together), exit status.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace nivaro_test {

// The service's program name. The launchers below start it only when foreign_endpoint
// (loopback.hpp) finds nothing it would dial off this machine; otherwise they fail the calling
// test with the reason and start nothing.
inline constexpr std::string_view kDispatcherProgram = "nivaro_dedezu_dispatcher";

struct ProcessOutcome {
  int status = -1;              // exit status, or 128 + signal
  bool reached_marker = false;  // the marker appeared and SIGTERM was sent
  std::string output;
};

// Runs `binary` until it ends.
ProcessOutcome run_process(const std::string& binary, const std::filesystem::path& cwd,
                           const std::map<std::string, std::string>& env);

// Runs `binary` until `marker` appears in its output, then sends SIGTERM (after `settle`) and
// collects the rest; a process that neither shows the marker nor ends within `limit` is killed.
ProcessOutcome run_until_marker_then_term(const std::string& binary, const std::filesystem::path& cwd,
                                          const std::map<std::string, std::string>& env, std::string_view marker,
                                          std::chrono::milliseconds settle = std::chrono::milliseconds(300),
                                          std::chrono::seconds limit = std::chrono::seconds(90));

// Runs `binary` until `marker` appears, then `work` on another thread while the output is still
// collected, then sends `stop_signal` (SIGTERM; SIGKILL for a crash) and collects the rest. A
// process that never shows the marker is killed after `limit`; `work` must end on its own.
ProcessOutcome run_while_serving(const std::string& binary, const std::filesystem::path& cwd,
                                 const std::map<std::string, std::string>& env, std::string_view marker,
                                 std::function<void()> work, std::chrono::seconds limit = std::chrono::seconds(90),
                                 int stop_signal = 15);

// The current process environment as a map.
std::map<std::string, std::string> current_environment();

}  // namespace nivaro_test
