// Handing a security event to where it goes. An emitter that has nowhere to send it loses the
// event and says so at error level, once for the life of the process: an audit trail with a hole
// in it must not go unnoticed, nor flood the log with a line per event.
#pragma once

#include <functional>
#include <string_view>

#include "core/security/event_types.hpp"
#include "core/security/security_event.hpp"

namespace ndd::core::security {

using SecurityEventSink = std::function<void(SecurityEvent)>;

// `emitter` is the emitter's log target; the first event each emitter loses is logged under it.
void report_lost_security_event(std::string_view emitter, SecurityEventType type);

// Hands `event` to `sink`; an empty sink loses it (reported as above).
void emit_or_report(const SecurityEventSink& sink, SecurityEvent event, std::string_view emitter);

}  // namespace ndd::core::security
