/*
 * Passes an event on to the log, or reports it as lost when the log pointer is null.
 */
#include "security_log/emit.hpp"

#include "security_log/security_log.hpp"

namespace ndd::security_log {

void emit_or_report(SecurityLog* log, core::security::SecurityEvent event, std::string_view emitter) {
  if (log == nullptr) {
    core::security::report_lost_security_event(emitter, event.event_type);
    return;
  }
  log->emit_security_event(std::move(event));
}

}  // namespace ndd::security_log
