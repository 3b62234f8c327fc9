// The process-wide logger: filter, outputs, capture for tests, set-up and the fatal-fault hooks.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <ostream>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "internal.hpp"
#include "nivaro_observability/observability.hpp"
#include "nivaro_observability/testing.hpp"

namespace nivaro_observability {

// Whichever way the guard's state is released (destruction or move-assignment over it), the
// writer writes out its queue and stops.
struct LogWriterGuard::State {
  // The installed logger holds this same writer and is never freed, so dropping this reference
  // alone would not stop the writer thread; the destructor has to ask for it.
  std::shared_ptr<detail::LossyWriter> writer;
  ~State();
};

namespace detail {
namespace {

constexpr std::string_view kSelfTarget = "nivaro_observability";
// Bounds the wait on a process that is about to abort, so a stuck sink cannot hold it up for
// longer.
constexpr auto kFaultFlushBound = std::chrono::seconds(2);
constexpr auto kGuardStopBound = std::chrono::seconds(5);

// Installed once and never freed, so readers need no reference counting.
struct Logger {
  LogFormat format;
  Filter filter;
  // Not null once installed, as start_writer always returns a writer; emit_at relies on that and
  // does not check.
  std::shared_ptr<LossyWriter> writer;
  bool console;  // Compact and Pretty also write to stdout
  bool color;
};

const Filter kDefaultFilter{};
// Points at the default filter until set-up, then into the installed Logger. It is never null, so
// enabled() needs a single load and no check.
std::atomic<const Filter*> g_filter{&kDefaultFilter};
std::atomic<const Logger*> g_logger{nullptr};
// Makes the check for an installed logger and the stores that follow one step, so two concurrent
// set-ups cannot both install.
std::mutex g_install_mu;

// 255: no capture active; otherwise the capture's minimum level.
std::atomic<int> g_capture_min{255};
std::mutex g_capture_mu;
// Guarded by g_capture_mu.
std::vector<testing::CapturedEvent> g_captured;

std::atomic<std::terminate_handler> g_previous_terminate{nullptr};

const std::string& thread_id_text() {
  // The system call is made once per thread; later lines from that thread reuse the text.
  thread_local const std::string id = fmt::to_string(static_cast<long>(::syscall(SYS_gettid)));
  return id;
}

void write_stream(std::FILE* stream, std::string_view text) {
  // One whole event at a time, even with other threads logging.
  ::flockfile(stream);
  std::fwrite(text.data(), 1, text.size(), stream);
  // Pushes the event out at once, as stdout is block-buffered when it is a pipe or a file.
  std::fflush(stream);
  ::funlockfile(stream);
}

// Copies the name and fields out of the span, so a later record() on it does not alter an event
// already captured.
testing::CapturedSpan captured(const Span& span) {
  const SpanFields fields = span.fields();
  return {std::string(span.name()), std::vector<Field>(fields.begin(), fields.end())};
}

void record_capture(Level level, std::string_view target, std::string_view message,
                    std::span<const Field> fields, const Span& span) {
  testing::CapturedEvent event{level, std::string(target), std::string(message),
                               std::vector<Field>(fields.begin(), fields.end()), std::nullopt, {}};
  if (span) {
    event.span = captured(span);
    // parent() of a root gives the empty span, which ends the loop. For c inside b inside a this
    // collects c, b, a, and the reverse below stores a, b, c, outermost first.
    for (const Span* s = &span; *s; s = &s->parent()) event.span_scope.push_back(captured(*s));
    std::reverse(event.span_scope.begin(), event.span_scope.end());
  }
  std::lock_guard lk(g_capture_mu);
  // emit_at compared the level without the lock, so the capture may have ended since. Its minimum
  // is then 255, above every level, and the event is discarded.
  if (static_cast<int>(level) < g_capture_min.load(std::memory_order_relaxed)) return;
  g_captured.push_back(std::move(event));
}

// Forwards records of spdlog's default logger (used by libraries) into this logger.
class SpdlogBridge final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  // The null mutex means the base class does no locking here; emit_at does its own where threads
  // meet.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Level level;
    switch (msg.level) {
      case spdlog::level::trace: level = Level::Trace; break;
      case spdlog::level::debug: level = Level::Debug; break;
      case spdlog::level::info: level = Level::Info; break;
      case spdlog::level::warn: level = Level::Warn; break;
      case spdlog::level::off: return;
      // Error and critical both land here, as Level has nothing above Error.
      default: level = Level::Error; break;
    }
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    // The bridge logger is installed with an empty name, so its records get the target "spdlog"
    // and can be filtered under it.
    const std::string_view target = name.empty() ? std::string_view("spdlog") : name;
    // Saves copying the payload for a record nobody wants; emit_at applies the filter again.
    if (!enabled(level, target)) return;
    emit_at(level, target, std::string(msg.payload.data(), msg.payload.size()), {},
            msg.source.filename, msg.source.line > 0 ? static_cast<unsigned>(msg.source.line) : 0);
  }
  void flush_() override {}
};

// Translates the filter's most detailed level so that spdlog itself discards records no directive
// could pass. With 1 as the most detailed level spdlog is set to debug, and the per-target
// decision is still made in the sink.
spdlog::level::level_enum spdlog_level(std::uint8_t most_verbose) {
  switch (most_verbose) {
    case 0: return spdlog::level::trace;
    case 1: return spdlog::level::debug;
    case 2: return spdlog::level::info;
    case 3: return spdlog::level::warn;
    case 4: return spdlog::level::err;
    default: return spdlog::level::off;
  }
}

void flush_outputs() {
  if (const Logger* lg = g_logger.load(std::memory_order_acquire)) {
    if (lg->writer) lg->writer->flush(kFaultFlushBound);
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

// The location travels as a field and the event's own file and line stay unknown, so it appears
// once. Without a usable file and line, as from on_terminate, the field is left out.
void report_fault(std::string_view text, const char* file, unsigned line) {
  std::vector<Field> fields;
  if (file != nullptr && file[0] != '\0' && line != 0)
    fields.push_back({"location", fmt::format("{}:{}", file, line)});
  emit_at(Level::Error, "panic", fmt::format("panic: {}", text), fields, nullptr, 0);
  // The callers abort next, which runs no destructors, so the guard would not get to write out the
  // queue.
  flush_outputs();
}

void on_terminate() noexcept {
  std::string text = "<non-string panic payload>";
  // Null when terminate was called with no exception in flight; the placeholder text then stays,
  // as it does for a thrown type not caught below.
  if (const auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (const std::string& s) {
      text = s;
    } catch (const char* s) {
      text = s;
    } catch (...) {
    }
  }
  // Logging may itself throw, for instance when memory is short. Swallowing that lets the previous
  // handler still run instead of re-entering terminate.
  try {
    report_fault(text, nullptr, 0);
  } catch (...) {
  }
  if (const auto previous = g_previous_terminate.load()) previous();
  // Reached when there was no previous handler or it returned; a terminate handler must not
  // return.
  std::abort();
}

void install_terminate_hook() {
  const auto current = std::get_terminate();
  // A second set-up must not chain the hook to itself and log each fault twice.
  if (current != &on_terminate) g_previous_terminate.store(current);
  std::set_terminate(&on_terminate);
}

// Always yields a writer. On failure `error` is set and the writer gets a substitute sink, so
// set-up goes on and can report the problem later.
std::shared_ptr<LossyWriter> start_writer(LogFormat format, const std::string& dir,
                                          std::string_view service_name, std::uint64_t capacity,
                                          std::optional<std::string>& error) {
  std::string err;
  if (create_log_dir(dir, err)) {
    std::unique_ptr<LineSink> sink;
    // Json goes to dated files that roll and are pruned; the console formats append to a single
    // file named after the service.
    if (format == LogFormat::Json) {
      const auto max_files = max_files_from(env_text("LOG_MAX_FILES"));
      sink = DailyFileSink::open(dir, max_files, [] { return Clock::now(); }, err);
    } else {
      const int fd = open_log_file(join_path(dir, std::string(service_name) + ".log"), err);
      if (fd >= 0) sink = std::make_unique<FdSink>(fd, true);
    }
    if (sink) return std::make_shared<LossyWriter>(std::move(sink), capacity);
  }
  error = err;
  // Passing false keeps the sink from owning stderr, which the rest of the process still uses.
  if (format == LogFormat::Json)
    return std::make_shared<LossyWriter>(std::make_unique<FdSink>(STDERR_FILENO, false), capacity);
  // Console formats already print each event to stdout in emit_at, so only the file copy is
  // discarded.
  return std::make_shared<LossyWriter>(std::make_unique<NullSink>(), capacity);
}

}  // namespace

void emit_at(Level level, std::string_view target, std::string message, std::span<const Field> fields,
             const char* file, unsigned line, const Span& span) {
  const Span& event_span = span ? span : current_span();
  // Capture comes before the filter, so a test sees events the filter would reject. With no
  // capture active the minimum is 255 and this is false for every level.
  if (static_cast<int>(level) >= g_capture_min.load(std::memory_order_acquire))
    record_capture(level, target, message, fields, event_span);

  // Acquire pairs with the release store in init_observability, so a non-null pointer leads to a
  // fully built Logger.
  const Logger* lg = g_logger.load(std::memory_order_acquire);
  const Filter& filter = lg ? lg->filter : kDefaultFilter;
  if (!filter.enabled(level, target)) return;
  const EventView ev{level, target, message, fields, file, line, &event_span};
  const auto now = Clock::now();
  if (lg == nullptr) {
    // Not set up yet (unit tests of other modules, early start-up): plain lines on stderr.
    write_stream(stderr, format_compact(ev, now, false));
    return;
  }
  switch (lg->format) {
    case LogFormat::Json:
      lg->writer->try_push(format_json(ev, now, thread_id_text()));
      return;
    case LogFormat::Compact:
    case LogFormat::Pretty: {
      const auto format = lg->format == LogFormat::Compact ? &format_compact : &format_pretty;
      // The file copy never carries colour. On a colour terminal the event is formatted twice with
      // the same `now`, so both copies show the same time.
      std::string plain = format(ev, now, false);
      // The console write happens on the calling thread; only the file copy goes through the
      // queue.
      write_stream(stdout, lg->color ? format(ev, now, true) : plain);
      lg->writer->try_push(std::move(plain));
      return;
    }
  }
}

}  // namespace detail

std::string_view level_name(Level level) noexcept {
  static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  const auto i = static_cast<std::size_t>(level);
  // A value cast from outside the enum reads as "ERROR" instead of indexing past the table.
  return i < std::size(names) ? names[i] : "ERROR";
}

bool enabled(Level level, std::string_view target) noexcept {
  // True here can mean that only the capture wants the event; emit_at checks the filter again
  // before writing it out.
  if (static_cast<int>(level) >= detail::g_capture_min.load(std::memory_order_relaxed)) return true;
  return detail::g_filter.load(std::memory_order_acquire)->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message, std::initializer_list<Field> fields,
          const std::source_location& location) {
  detail::emit_at(level, target, std::move(message), std::span<const Field>(fields.begin(), fields.size()),
                  location.file_name(), location.line());
}

void emit(const Span& span, Level level, std::string_view target, std::string message,
          std::initializer_list<Field> fields, const std::source_location& location) {
  // An empty `span` falls back to the innermost span entered on this thread.
  detail::emit_at(level, target, std::move(message), std::span<const Field>(fields.begin(), fields.size()),
                  location.file_name(), location.line(), span);
}

LogWriterGuard::State::~State() {
  if (writer) writer->shutdown(detail::kGuardStopBound);
}

LogWriterGuard::~LogWriterGuard() = default;

// The writer starts before the logger is published, and a file error is reported last so that it
// goes through the new logger. The returned guard must outlive the logging, since its release
// stops the writer. A later call leaves the first logger in place, and its guard stops only the
// writer that call started.
LogWriterGuard init_observability(std::string_view service_name) {
  using namespace detail;
  const LogFormat format = log_format_from(env_text("LOG_FORMAT"));
  const std::uint64_t capacity = buffer_lines_from(env_text("LOG_BUFFER_LINES"));
  const std::string dir = log_dir_from(env_text("LOG_DIR"), service_name);

  std::optional<std::string> file_error;
  auto writer = start_writer(format, dir, service_name, capacity, file_error);

  const bool color = format != LogFormat::Json && ::isatty(STDOUT_FILENO) == 1;
  const auto directives = env_text("SPDLOG_LEVEL");
  // Unset or unparsable directives both leave this empty, and the default "info" filter is used.
  auto filter = directives ? Filter::parse(*directives) : std::nullopt;

  {
    std::lock_guard lk(g_install_mu);
    if (g_logger.load() == nullptr) {
      const auto* lg = new Logger{format, filter.value_or(Filter{}), writer,
                                  format != LogFormat::Json, color};
      // The filter lives inside the Logger, so this pointer stays valid only because the Logger is
      // never freed.
      g_filter.store(&lg->filter, std::memory_order_release);
      g_logger.store(lg, std::memory_order_release);
      // A failure here leaves spdlog's default logger as it was; this logger is already installed
      // and keeps working.
      try {
        auto bridge = std::make_shared<spdlog::logger>("", std::make_shared<SpdlogBridge>());
        bridge->set_level(spdlog_level(lg->filter.most_verbose()));
        spdlog::set_default_logger(std::move(bridge));
      } catch (...) {
      }
    }
  }
  install_terminate_hook();

  if (file_error) {
    if (format == LogFormat::Json)
      NLOG_WITH(Level::Error, kSelfTarget, ({{"error", *file_error}}),
                "file logging unavailable; falling back to stderr");
    else
      NLOG_WITH(Level::Warn, kSelfTarget, ({{"error", *file_error}}),
                "file logging unavailable; console (stdout) only — set LOG_DIR to enable");
  }
  auto state = std::make_shared<LogWriterGuard::State>();
  state->writer = std::move(writer);
  return LogWriterGuard(std::move(state));
}

void fatal_fault(std::string_view message, const std::source_location& location) {
  detail::report_fault(message, location.file_name(), location.line());
  // No exception is in flight, so the runtime's terminate report would be misleading: say it here.
  const std::string line =
      fmt::format("fatal fault at {}:{}: {}\n", location.file_name(), location.line(), message);
  // Written directly, so the message reaches stderr whatever the filter or the queue did with the
  // logged event.
  std::fwrite(line.data(), 1, line.size(), stderr);
  // abort does not go through the terminate handler, so the fault is not logged a second time.
  std::abort();
}

bool logs_to_console() noexcept {
  const detail::Logger* lg = detail::g_logger.load(std::memory_order_acquire);
  // False before set-up, even though emit_at then prints to stderr.
  return lg != nullptr && lg->console;
}

}  // namespace nivaro_observability

namespace nivaro_observability::testing {

// The buffer and minimum level are process-wide, so captures must not overlap: starting one
// empties the buffer and ending one stops capture for all threads.
ScopedCapture::ScopedCapture(Level min_level) {
  std::lock_guard lk(detail::g_capture_mu);
  detail::g_captured.clear();
  detail::g_capture_min.store(static_cast<int>(min_level), std::memory_order_release);
}

ScopedCapture::~ScopedCapture() {
  std::lock_guard lk(detail::g_capture_mu);
  // Done under the lock, so an event still on its way in finds 255 and is not added after the
  // clear.
  detail::g_capture_min.store(255, std::memory_order_release);
  detail::g_captured.clear();
}

std::vector<CapturedEvent> ScopedCapture::events() const {
  std::lock_guard lk(detail::g_capture_mu);
  // Returns a copy, as other threads may append once the lock is released.
  return detail::g_captured;
}

std::vector<CapturedEvent> ScopedCapture::with_message(std::string_view message) const {
  std::lock_guard lk(detail::g_capture_mu);
  std::vector<CapturedEvent> out;
  for (const auto& e : detail::g_captured)
    if (e.message == message) out.push_back(e);
  return out;
}

void ScopedCapture::clear() {
  std::lock_guard lk(detail::g_capture_mu);
  detail::g_captured.clear();
}

}  // namespace nivaro_observability::testing

void nivaro_observability::PrintTo(const Span& span, std::ostream* os) {
  if (!span) {
    *os << "(no span)";
    return;
  }
  // Parents print first, so c inside b inside a reads "a>b>c".
  if (span.parent()) {
    PrintTo(span.parent(), os);
    *os << '>';
  }
  *os << span.name();
}
