#include "core/security/emit.hpp"

#include <mutex>
#include <set>
#include <string>

#include "nivaro_observability/log.hpp"

namespace ndd::core::security {

void report_lost_security_event(std::string_view emitter, SecurityEventType type) {
  // The emitters that said so already: a handful at most, one per module that emits.
  static std::mutex mu;
  static std::set<std::string, std::less<>> reported;
  {
    std::lock_guard lock(mu);
    if (!reported.emplace(emitter).second) return;
  }
  NLOG_ERROR(emitter,
             "Security event {} lost: no security log to write it to (this emitter's later losses are not logged)",
             as_str(type));
}

void emit_or_report(const SecurityEventSink& sink, SecurityEvent event, std::string_view emitter) {
  if (!sink) {
    report_lost_security_event(emitter, event.event_type);
    return;
  }
  sink(std::move(event));
}

}  // namespace ndd::core::security
