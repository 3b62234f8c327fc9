/*
 * Handles a login message from its delivery to the published reply. handle_auth_message takes the
 * credentials out of the body, passes them to core.auth, records the result as a security event
 * and builds a JSON-RPC reply for the sender's reply queue. A rejected login is a normal outcome
 * that is answered to the client; an error is returned only when the reply cannot be serialised or
 * published. The event is emitted before the reply is sent, so it stands even when publishing
 * fails.
 */
#include "road/login.hpp"

#include "core/json_bounded.hpp"
#include "core/security/security_event.hpp"
#include "db/pool.hpp"
#include "amqp/message_context.hpp"
#include "error/auth.hpp"
#include "nivaro_observability/log.hpp"
#include "core/security/emit.hpp"

namespace ndd::road {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher";

nlohmann::json id_value(const std::optional<std::string>& request_id) {
  return request_id ? nlohmann::json(*request_id) : nlohmann::json(nullptr);
}

// Both successful outcomes share this shape and carry the token; the client tells them apart by
// code, 1 for a finished login and 2 when the password must be changed first.
nlohmann::json token_reply(const std::optional<std::string>& request_id, int code, const char* message,
                           const std::string& token) {
  return {{"id", id_value(request_id)},
          {"jsonrpc", "2.0"},
          {"result", {{"code", code}, {"data", {{"cookie", {{"APIEndpoint00", token}}}, {"message", message}}}}}};
}

// A member of another type counts as absent, so a numeric password is handled like a missing one.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string_view or_null(const std::optional<std::string>& v) { return v ? std::string_view(*v) : "<NULL>"; }

}  // namespace

std::optional<std::string> request_id_from_body(std::string_view body) {
  auto parsed = core::parse_json_bounded(body);
  if (!parsed) return std::nullopt;
  return string_member(*parsed, "id");
}

nlohmann::json auth_failure_reply(const std::optional<std::string>& request_id) {
  return {{"error", {{"code", -119}, {"message", "authentication failure"}}}, {"id", id_value(request_id)},
          {"jsonrpc", "2.0"}};
}

nlohmann::json auth_success_reply(const std::optional<std::string>& request_id, const std::string& token) {
  return token_reply(request_id, 1, "authenticated", token);
}

nlohmann::json auth_password_change_reply(const std::optional<std::string>& request_id, const std::string& token) {
  return token_reply(request_id, 2, "must change password", token);
}

// Only an authentication error passes its own code, message and optional data to the client. Any
// other kind, such as a database failure, is answered with the same generic -119 as a plain
// refusal, so its text stays out of the reply.
nlohmann::json auth_error_reply(const std::optional<std::string>& request_id, const error::DispatcherError& error) {
  nlohmann::json err;
  if (const auto* area = error.area_of(error::DispatcherError::Kind::Auth)) {
    err = {{"code", area->code()}, {"message", area->message()}};
    if (auto data = area->data()) err["data"] = std::move(*data);
  } else {
    err = {{"code", -119}, {"message", "authentication failure"}};
  }
  return {{"error", std::move(err)}, {"id", id_value(request_id)}, {"jsonrpc", "2.0"}};
}

void emit_login_event(const LoginCore& core, bool success, std::optional<std::int32_t> user_id,
                      const std::optional<std::string>& username, const std::optional<std::string>& remote,
                      const std::optional<core::Uuid>& request_id, std::optional<std::int32_t> attempts,
                      std::optional<bool> has_admin_rights) {
  core::security::SecurityEvent event;
  event.event_type = success ? security_log::SecurityEventType::AuthLoginSuccess
                             : security_log::SecurityEventType::AuthLoginFailure;
  event.result = success ? "success" : "failure";
  event.user_id = user_id;
  event.username = username;
  event.object_type = "user";
  if (user_id) event.object_id = std::to_string(*user_id);
  event.object_name = username;
  event.remote_ip = remote;
  event.request_id = request_id;
  nlohmann::json details = nlohmann::json::object();
  if (has_admin_rights) details["has_admin_rights"] = *has_admin_rights;
  if (attempts) details["attempts"] = *attempts;
  // Details stay unset, rather than an empty object, when neither admin rights nor an attempt
  // count is known.
  if (!details.empty()) event.details = std::move(details);
  core::security::emit_or_report(core.emit_security_event, std::move(event), kLogTarget);
}

boost::asio::awaitable<Result<void, error::DispatcherError>> handle_auth_message(LoginCore& core,
                                                                               const MessageContext& context) {
  using R = Result<void, error::DispatcherError>;
  if (!context.reply_to) {
    NLOG_WARN(kLogTarget, "Auth message without reply_to, skipping");
    co_return R{};
  }
  const std::string_view body(reinterpret_cast<const char*>(context.body.data()), context.body.size());
  // The correlation id wins, and the body's id is read only when the delivery has none. With
  // neither, the reply carries a null id.
  const std::optional<std::string> request_id = context.correlation_id ? context.correlation_id
                                                                       : request_id_from_body(body);
  // A body nested deeper than a request may be is no request: its params would be copied below.
  nlohmann::json parsed = core::parse_json_bounded(body).value_or(nlohmann::json::object());
  nlohmann::json params = parsed.is_object() && parsed.contains("params") ? parsed["params"] : nlohmann::json();
  const auto username = string_member(params, "username");
  auto password = string_member(params, "password");
  // The parsed trees still hold the password, so they are dropped before the wait for core.auth
  // instead of living in the coroutine frame throughout it. This has to come after both strings
  // have been copied out.
  parsed = nullptr;
  params = nullptr;
  // An id that is not a UUID leaves the event without a request id, while the reply still returns
  // the text as it came.
  const std::optional<core::Uuid> request_uuid = request_id ? core::Uuid::parse(*request_id) : std::nullopt;
  const auto& vhost = context.headers.vhost;
  const auto& remote = context.headers.remote;

  nlohmann::json reply;
  // Missing credentials never reach core.auth, yet they are still recorded as a failed login. An
  // empty string counts as present and is passed on.
  if (!username || !password) {
    emit_login_event(core, false, std::nullopt, username, remote, request_uuid, std::nullopt, std::nullopt);
    reply = auth_failure_reply(request_id);
  } else {
    auto outcome = co_await core.auth(core.pool, *username, std::move(*password), vhost, remote, request_uuid);
    password.reset();
    if (outcome) {
      emit_login_event(core, true, outcome->user_id, username, remote, request_uuid, std::nullopt,
                       outcome->has_admin_rights);
      reply = outcome->must_change_password ? auth_password_change_reply(request_id, outcome->token)
                                            : auth_success_reply(request_id, outcome->token);
    } else {
      std::optional<std::int32_t> attempts;
      // The attempt count goes into the event only when the error is of the kind with details and
      // its data has failed_attempts; otherwise it stays unset.
      if (auto auth = outcome.error().as<error::AuthError>();
          auth && auth->kind() == error::AuthError::Kind::AuthenticationFailureWithDetails) {
        if (auto data = auth->data(); data && data->contains("failed_attempts"))
          attempts = (*data)["failed_attempts"].get<std::int32_t>();
      }
      emit_login_event(core, false, std::nullopt, username, remote, request_uuid, attempts, std::nullopt);
      reply = auth_error_reply(request_id, outcome.error());
    }
  }

  // Only the token's length is logged, never the token. Failure replies have no result member, so
  // they log 0.
  std::size_t token_len = 0;
  if (auto p = reply.find("result"); p != reply.end())
    if (auto d = p->find("data"); d != p->end())
      if (auto c = d->find("cookie"); c != d->end())
        if (auto t = c->find("APIEndpoint00"); t != c->end() && t->is_string()) token_len = t->get_ref<const std::string&>().size();
  NLOG_DEBUG(kLogTarget, "AUTH3: {} via {} from {}", token_len, or_null(vhost), or_null(remote));

  std::string text;
  // dump throws on text that is not valid UTF-8, which an id or error message put into the reply
  // could contain; the exception becomes an error result here.
  try {
    text = reply.dump();
  } catch (const std::exception& e) {
    co_return R(unexpected(error::DispatcherError::SerializationError(e.what())));
  }
  auto sent = co_await core.publish(std::move(text), *context.reply_to);
  if (!sent)
    co_return R(unexpected(error::DispatcherError::AmqpError(fmt::format("Failed to publish auth reply: {}", sent.error()))));
  co_return R{};
}

}  // namespace ndd::road
