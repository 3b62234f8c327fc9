// Handing a security event to the log, for the emitters that hold the log itself. Without one the
// event is lost and the emitter says so once (core/security/emit.hpp).
#pragma once

#include <string_view>

#include "core/security/emit.hpp"

namespace ndd::security_log {

class SecurityLog;

void emit_or_report(SecurityLog* log, core::security::SecurityEvent event, std::string_view emitter);

}  // namespace ndd::security_log
