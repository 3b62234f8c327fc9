// Structured logging: every event has a level, a target (a module path such as
// "nivaro_dedezu_dispatcher::config"), a message and optional named fields.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace nivaro_observability {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level) noexcept;  // "TRACE" … "ERROR"

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string name;
  FieldValue value;
};

// Whether an event of `level` for `target` passes the installed filter. Cheap: callers test it
// before they format anything.
bool enabled(Level level, std::string_view target) noexcept;

// Hands one finished event to the installed outputs. Never blocks on file I/O.
void emit(Level level, std::string_view target, std::string message,
          std::initializer_list<Field> fields = {},
          const std::source_location& location = std::source_location::current());

}  // namespace nivaro_observability

#define NLOG_EVENT(level_, target_, fields_, ...)                                              \
  do {                                                                                         \
    if (::nivaro_observability::enabled(level_, target_))                                      \
      ::nivaro_observability::emit(level_, target_, ::fmt::format(__VA_ARGS__), fields_,       \
                                   ::std::source_location::current());                         \
  } while (0)

#define NLOG_TRACE(target_, ...) NLOG_EVENT(::nivaro_observability::Level::Trace, target_, {}, __VA_ARGS__)
#define NLOG_DEBUG(target_, ...) NLOG_EVENT(::nivaro_observability::Level::Debug, target_, {}, __VA_ARGS__)
#define NLOG_INFO(target_, ...) NLOG_EVENT(::nivaro_observability::Level::Info, target_, {}, __VA_ARGS__)
#define NLOG_WARN(target_, ...) NLOG_EVENT(::nivaro_observability::Level::Warn, target_, {}, __VA_ARGS__)
#define NLOG_ERROR(target_, ...) NLOG_EVENT(::nivaro_observability::Level::Error, target_, {}, __VA_ARGS__)
// With named fields: NLOG_WITH(Level::Error, target, ({{"db_error", text}}), "message")
#define NLOG_WITH(level_, target_, fields_, ...) NLOG_EVENT(level_, target_, (std::initializer_list<::nivaro_observability::Field> fields_), __VA_ARGS__)
