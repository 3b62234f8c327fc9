// Temporary console-only implementation; replaced by the full logger.
#include <cstdio>
#include <cstdlib>

#include "nivaro_observability/log.hpp"
#include "nivaro_observability/observability.hpp"
#include "nivaro_observability/testing.hpp"

namespace nivaro_observability {
// Prints log events to stderr as plain lines and stores none, so a ScopedCapture here reports no
// events whatever was logged. Fields, source locations and the init argument are accepted but have
// no effect.
std::string_view level_name(Level l) noexcept {
  static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  // Indexed by the enumerator's value, so Level must run from 0 to 4 in this order.
  return names[static_cast<int>(l)];
}
bool enabled(Level l, std::string_view) noexcept { return l >= Level::Info; }
void emit(Level l, std::string_view target, std::string message, std::initializer_list<Field>,
          const std::source_location&) {
  // The target goes out by length because a string_view need not end in NUL; the level names are
  // literals, which do.
  std::fprintf(stderr, "%s %.*s: %s\n", level_name(l).data(), (int)target.size(), target.data(), message.c_str());
}
LogWriterGuard::~LogWriterGuard() = default;
LogWriterGuard init_observability(std::string_view) { return {}; }
void fatal_fault(std::string_view message, const std::source_location&) {
  std::fprintf(stderr, "panic: %.*s\n", (int)message.size(), message.data());
  std::abort();
}
}  // namespace nivaro_observability
namespace nivaro_observability::testing {
ScopedCapture::ScopedCapture(Level) {}
ScopedCapture::~ScopedCapture() = default;
std::vector<CapturedEvent> ScopedCapture::events() const { return {}; }
std::vector<CapturedEvent> ScopedCapture::with_message(std::string_view) const { return {}; }
void ScopedCapture::clear() {}
}  // namespace nivaro_observability::testing
