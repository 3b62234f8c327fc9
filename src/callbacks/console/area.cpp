#include "callbacks/console/area.hpp"

#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "callbacks/shared/reply_area.hpp"
#include "config/parse.hpp"
#include "core/security/event_types.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/console_token.hpp"
#include "core/security/emit.hpp"

namespace ndd::callbacks::console {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::console";

using core::security::SecurityEvent;
using core::security::SecurityEventType;
using nlohmann::json;

const json* string_member(const json& params, const char* name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return nullptr;
  return &*it;
}

void record_console_security_event(const ConsoleEventContext& ctx, std::string_view method, const json& params) {
  SecurityEvent event;
  if (method == "vm.console_connected") {
    event.event_type = SecurityEventType::VmConsoleConnected;
    event.result = "success";
  } else if (method == "vm.console_connect_failed") {
    event.event_type = SecurityEventType::VmConsoleConnectFailed;
    event.result = "failure";
  } else {
    return;
  }
  json details = json::object();
  if (const json* fp = string_member(params, "token_fp")) {
    const auto& text = fp->get_ref<const std::string&>();
    if (auto owner = ctx.tokens.get(text)) {
      event.user_id = owner->first;
      event.object_type = "vm";
      event.object_id = std::to_string(owner->second);
    }
    details["token_fp"] = text;
  }
  if (const json* remote = string_member(params, "remote_ip")) event.remote_ip = remote->get<std::string>();
  if (const json* reason = string_member(params, "reason")) details["reason"] = *reason;
  if (!details.empty()) event.details = std::move(details);
  core::security::emit_or_report(ctx.emit, std::move(event), kLogTarget);
}

}  // namespace

void handle_console_event(const ConsoleEventContext& ctx, const amqp::MessageContext& message) {
  // The broker refuses a message whose user_id is not its publisher's: only the proxy's own
  // connection can name the proxy.
  if (!message.user_id || *message.user_id != ctx.proxy_user) {
    NLOG_WARN(kLogTarget, "CONSOLE_EVENT: event from user {} dropped: not the console proxy",
              message.user_id ? *message.user_id : std::string("<none>"));
    return;
  }
  const std::string_view text(reinterpret_cast<const char*>(message.body.data()), message.body.size());
  if (!config::is_valid_utf8(text)) {
    NLOG_ERROR(kLogTarget, "CONSOLE_EVENT: invalid UTF-8 payload");
    return;
  }
  auto body = parse_reply(std::span<const std::uint8_t>(message.body.data(), message.body.size()));
  if (!body) {
    NLOG_ERROR(kLogTarget, "CONSOLE_EVENT: bad JSON");
    return;
  }
  std::string method;
  if (body->is_object()) {
    if (auto it = body->find("method"); it != body->end() && it->is_string()) method = it->get<std::string>();
  }
  NLOG_DEBUG(kLogTarget, "console event method={}", method);
  NLOG_TRACE(kLogTarget, "CONSOLE_EVENT body: {}", body->dump());
  static const json kNull = nullptr;
  const json* params = &kNull;
  if (body->is_object()) {
    if (auto it = body->find("params"); it != body->end()) params = &*it;
  }
  record_console_security_event(ctx, method, *params);
}

}  // namespace ndd::callbacks::console
