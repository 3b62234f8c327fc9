// The console proxy's events: a console connection opened or refused with a token `vm-console`
// handed out, recorded as a security event naming the token's user and VM.
#pragma once

#include <functional>
#include <string>

#include "core/security/security_event.hpp"

namespace ndd::amqp {
struct MessageContext;
}
namespace ndd::stores {
class ConsoleTokenStore;
}

namespace ndd::callbacks::console {

struct ConsoleEventContext {
  stores::ConsoleTokenStore& tokens;
  // The broker user the console proxy publishes as (AMQP_CONSOLE_PROXY_USER).
  std::string proxy_user;
  // Where the security events go; empty: they are dropped.
  std::function<void(core::security::SecurityEvent)> emit;
};

// One event. Only a message whose broker-checked user_id is the console proxy's is read; anything
// else, a body that is not UTF-8 or not JSON, or a method without a security event is logged and
// dropped. Nothing fails: the consumer acknowledges every delivery.
void handle_console_event(const ConsoleEventContext& ctx, const amqp::MessageContext& message);

}  // namespace ndd::callbacks::console
