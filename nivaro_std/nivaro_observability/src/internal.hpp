// Building blocks of the logger, kept apart from the public headers so the tests can reach them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nivaro_observability/log.hpp"

namespace nivaro_observability::detail {

using Clock = std::chrono::system_clock;

// ---- settings read from the environment -------------------------------------------------------

enum class LogFormat { Json, Compact, Pretty };

inline constexpr std::uint64_t kDefaultBufferLines = 131072;
inline constexpr std::uint64_t kDefaultMaxFiles = 14;

// Decimal digits with at most one leading '+'; nothing else, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;

LogFormat log_format_from(const std::optional<std::string>& value);
std::uint64_t buffer_lines_from(const std::optional<std::string>& value);
std::string log_dir_from(const std::optional<std::string>& value, std::string_view service_name);
std::uint64_t max_files_from(const std::optional<std::string>& value);

// getenv, with a value that is not valid UTF-8 treated as unset.
std::optional<std::string> env_text(const char* name);

// ---- filter -----------------------------------------------------------------------------------

inline constexpr std::uint8_t kLevelOff = 5;

// Directives "level" or "target=level", comma-separated. A target matches itself and the module
// paths below it (whole "::" segments); the longest matching target wins, else the bare level.
class Filter {
 public:
  Filter() = default;  // "info"
  static std::optional<Filter> parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const noexcept;
  // The most detailed level any directive lets through (kLevelOff when all are off).
  std::uint8_t most_verbose() const noexcept { return most_verbose_; }

 private:
  struct Directive {
    std::string target;
    std::uint8_t level;
  };
  std::vector<Directive> directives_;  // longest target first
  std::uint8_t default_level_ = static_cast<std::uint8_t>(Level::Info);
  std::uint8_t most_verbose_ = static_cast<std::uint8_t>(Level::Info);
};

// ---- formatting -------------------------------------------------------------------------------

struct EventView {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  const char* file = nullptr;  // null or empty when unknown
  unsigned line = 0;           // 0 when unknown
  const Span* span = nullptr;  // null or no span when the event has none
};

// "YYYY-MM-DDTHH:MM:SS.ffffffZ"
std::string utc_timestamp(Clock::time_point at);
// "YYYY-MM-DD.log"
std::string daily_file_name(Clock::time_point at);
bool is_daily_file_name(std::string_view name) noexcept;

// Each formatter returns whole lines ending in '\n'.
std::string format_json(const EventView& ev, Clock::time_point at, std::string_view thread_id);
std::string format_compact(const EventView& ev, Clock::time_point at, bool color);
std::string format_pretty(const EventView& ev, Clock::time_point at, bool color);

// ---- sinks and the background writer ----------------------------------------------------------

class LineSink {
 public:
  virtual ~LineSink() = default;
  // Called on the writer thread only, with whole lines in queue order.
  virtual void write_lines(std::span<const std::string> lines) = 0;
};

class FdSink final : public LineSink {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override;
  void write_lines(std::span<const std::string> lines) override;

 private:
  int fd_;
  bool owned_;
};

class NullSink final : public LineSink {
 public:
  void write_lines(std::span<const std::string>) override {}
};

// One file per UTC day, named by the date; changes file with the first line after midnight and
// prunes the other date-named files so that at most `max_files` remain.
class DailyFileSink final : public LineSink {
 public:
  using Now = std::function<Clock::time_point()>;
  // Prunes and opens today's file; the error text when that file cannot be opened.
  static std::unique_ptr<DailyFileSink> open(std::string dir, std::uint64_t max_files, Now now,
                                             std::string& error);
  ~DailyFileSink() override;
  void write_lines(std::span<const std::string> lines) override;

 private:
  DailyFileSink(std::string dir, std::uint64_t max_files, Now now)
      : dir_(std::move(dir)), max_files_(max_files), now_(std::move(now)) {}
  bool roll(Clock::time_point at, std::string* error);

  std::string dir_;
  std::uint64_t max_files_;
  Now now_;
  int fd_ = -1;
  Clock::time_point next_change_{};
};

inline constexpr unsigned kLogFileMode = 0640;
inline constexpr unsigned kLogDirMode = 0750;

// mkdir -p with kLogDirMode; the error text on failure. An empty path is the working directory.
bool create_log_dir(const std::string& dir, std::string& error);
// Opens (creating with kLogFileMode) a file for appending; -1 and the error text on failure.
int open_log_file(const std::string& path, std::string& error);
// Deletes the oldest (by creation time) date-named files other than `keep_name` until at most
// `max_files - 1` of them remain, leaving room for `keep_name`. Problems go to stderr.
void prune_daily_files(const std::string& dir, std::uint64_t max_files, std::string_view keep_name);
std::string join_path(const std::string& dir, std::string_view name);

// A bounded, lossy queue in front of one writer thread: a full queue drops the new line, the
// emitting thread never waits. Capacity 0 hands a line over only while the writer waits for one.
class LossyWriter {
 public:
  LossyWriter(std::unique_ptr<LineSink> sink, std::uint64_t capacity);
  ~LossyWriter();
  LossyWriter(const LossyWriter&) = delete;
  LossyWriter& operator=(const LossyWriter&) = delete;

  bool try_push(std::string line);
  // Waits (at most `bound`) until the lines accepted so far are written.
  void flush(std::chrono::milliseconds bound);
  // Writes out what is queued and stops the thread; false when `bound` ran out first.
  bool shutdown(std::chrono::milliseconds bound);

  std::uint64_t dropped() const;
  bool writer_waiting() const;  // test aid: the thread is idle, waiting for a line

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// ---- process-wide logger ----------------------------------------------------------------------

// The innermost span entered on this thread (no span when none); valid until this thread
// enters or leaves a span.
const Span& current_span() noexcept;

// emit() for callers that carry the location as file and line (the spdlog bridge, fault hooks).
// The event's span is `span` when given, else the innermost span entered on this thread.
void emit_at(Level level, std::string_view target, std::string message,
             std::span<const Field> fields, const char* file, unsigned line, const Span& span = Span());

}  // namespace nivaro_observability::detail
