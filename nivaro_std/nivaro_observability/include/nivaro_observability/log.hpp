// Structured logging: every event has a level, a target (a module path such as
// "nivaro_dedezu_dispatcher::config"), a message, optional named fields and, when it is logged
// inside one, a span (span.hpp).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "nivaro_observability/field.hpp"
#include "nivaro_observability/span.hpp"

namespace nivaro_observability {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level) noexcept;  // "TRACE" … "ERROR"

// Whether an event of `level` for `target` passes the installed filter. Cheap: callers test it
// before they format anything.
bool enabled(Level level, std::string_view target) noexcept;

// Hands one finished event to the installed outputs. Never blocks on file I/O.
void emit(Level level, std::string_view target, std::string message,
          std::initializer_list<Field> fields = {},
          const std::source_location& location = std::source_location::current());

// The same inside `span`, which wins over the spans entered on this thread (no span leaves the
// choice to the thread).
void emit(const Span& span, Level level, std::string_view target, std::string message,
          std::initializer_list<Field> fields = {},
          const std::source_location& location = std::source_location::current());

}  // namespace nivaro_observability

#define NLOG_EVENT(level_, target_, fields_, ...)                                              \
  do {                                                                                         \
    if (::nivaro_observability::enabled(level_, target_))                                      \
      ::nivaro_observability::emit(level_, target_, ::fmt::format(__VA_ARGS__), fields_,       \
                                   ::std::source_location::current());                         \
  } while (0)

#define NLOG_EVENT_IN(span_, level_, target_, fields_, ...)                                     \
  do {                                                                                         \
    if (::nivaro_observability::enabled(level_, target_))                                      \
      ::nivaro_observability::emit(span_, level_, target_, ::fmt::format(__VA_ARGS__), fields_, \
                                   ::std::source_location::current());                         \
  } while (0)

#define NLOG_TRACE(target_, ...) NLOG_EVENT(::nivaro_observability::Level::Trace, target_, {}, __VA_ARGS__)
#define NLOG_DEBUG(target_, ...) NLOG_EVENT(::nivaro_observability::Level::Debug, target_, {}, __VA_ARGS__)
#define NLOG_INFO(target_, ...) NLOG_EVENT(::nivaro_observability::Level::Info, target_, {}, __VA_ARGS__)
#define NLOG_WARN(target_, ...) NLOG_EVENT(::nivaro_observability::Level::Warn, target_, {}, __VA_ARGS__)
#define NLOG_ERROR(target_, ...) NLOG_EVENT(::nivaro_observability::Level::Error, target_, {}, __VA_ARGS__)
// With named fields: NLOG_WITH(Level::Error, target, ({{"db_error", text}}), "message")
#define NLOG_WITH(level_, target_, fields_, ...) NLOG_EVENT(level_, target_, (std::initializer_list<::nivaro_observability::Field> fields_), __VA_ARGS__)

// Inside an explicit span: NLOG_INFO_IN(request_span, target, "message {}", arg)
#define NLOG_TRACE_IN(span_, target_, ...) NLOG_EVENT_IN(span_, ::nivaro_observability::Level::Trace, target_, {}, __VA_ARGS__)
#define NLOG_DEBUG_IN(span_, target_, ...) NLOG_EVENT_IN(span_, ::nivaro_observability::Level::Debug, target_, {}, __VA_ARGS__)
#define NLOG_INFO_IN(span_, target_, ...) NLOG_EVENT_IN(span_, ::nivaro_observability::Level::Info, target_, {}, __VA_ARGS__)
#define NLOG_WARN_IN(span_, target_, ...) NLOG_EVENT_IN(span_, ::nivaro_observability::Level::Warn, target_, {}, __VA_ARGS__)
#define NLOG_ERROR_IN(span_, target_, ...) NLOG_EVENT_IN(span_, ::nivaro_observability::Level::Error, target_, {}, __VA_ARGS__)
#define NLOG_WITH_IN(span_, level_, target_, fields_, ...) NLOG_EVENT_IN(span_, level_, target_, (std::initializer_list<::nivaro_observability::Field> fields_), __VA_ARGS__)
