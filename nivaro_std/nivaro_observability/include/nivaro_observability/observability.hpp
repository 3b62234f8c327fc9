// Process-wide logger set-up.
#pragma once

#include <memory>
#include <source_location>
#include <string_view>

namespace nivaro_observability {

// Owns the background writer; releasing it writes out queued lines and stops the writer.
class LogWriterGuard {
 public:
  struct State;
  LogWriterGuard() = default;
  explicit LogWriterGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
  LogWriterGuard(LogWriterGuard&&) noexcept = default;
  LogWriterGuard& operator=(LogWriterGuard&&) noexcept = default;
  ~LogWriterGuard();

 private:
  std::shared_ptr<State> state_;
};

// Installs the logger from LOG_FORMAT, LOG_BUFFER_LINES, LOG_DIR, LOG_MAX_FILES and SPDLOG_LEVEL,
// and the fatal-fault hook. Never fails: problems fall back to defaults or to the console.
LogWriterGuard init_observability(std::string_view service_name);

// Whether the installed logger also writes to the console (compact and pretty formats); false
// for JSON lines, which go to files only, and before the logger is installed.
bool logs_to_console() noexcept;

// The fatal-fault path: logs "panic: {}" with the location, writes the fault to stderr, aborts.
[[noreturn]] void fatal_fault(std::string_view message,
                              const std::source_location& location = std::source_location::current());

}  // namespace nivaro_observability
