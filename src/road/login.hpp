// The login consumer's task: one login request of the authentication queue, answered with the
// session cookie (or a temporary token) or the refusal, and recorded as a security event.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::db {
class PgPool;
}
namespace ndd::core::security {
struct SecurityEvent;
}

namespace ndd::amqp {
struct MessageContext;
}

namespace ndd::road {

using amqp::MessageContext;

// What a successful login gives.
struct LoginSuccess {
  std::int32_t user_id = 0;
  bool must_change_password = false;
  bool has_admin_rights = false;
  std::string token;  // the session cookie, or "tmp:" and the temporary token
};

// The login check: (pool, user name, password, vhost, remote, request UUID).
using LoginCheck = std::function<boost::asio::awaitable<Result<LoginSuccess, error::DispatcherError>>(
    db::PgPool pool, std::string username, std::string password, std::optional<std::string> vhost,
    std::optional<std::string> remote, std::optional<core::Uuid> request_id)>;

// Publishes a login reply to the reply target with content type "application/json" and delivery
// mode 2 only (no correlation id); the error is the client's text.
using LoginReplyPublisher =
    std::function<boost::asio::awaitable<Result<void, std::string>>(std::string body, std::string reply_to)>;

struct LoginCore {
  db::PgPool& pool;
  LoginCheck auth;
  LoginReplyPublisher publish;
  std::function<void(core::security::SecurityEvent)> emit_security_event;
};

// The body's top-level "id" when it is a JSON string.
std::optional<std::string> request_id_from_body(std::string_view body);

nlohmann::json auth_failure_reply(const std::optional<std::string>& request_id);
nlohmann::json auth_success_reply(const std::optional<std::string>& request_id, const std::string& token);
nlohmann::json auth_password_change_reply(const std::optional<std::string>& request_id, const std::string& token);
// The reply to a refused login: the AuthError's code, message and data; -119 "authentication
// failure" for any other error.
nlohmann::json auth_error_reply(const std::optional<std::string>& request_id, const error::DispatcherError& error);

void emit_login_event(const LoginCore& core, bool success, std::optional<std::int32_t> user_id,
                      const std::optional<std::string>& username, const std::optional<std::string>& remote,
                      const std::optional<core::Uuid>& request_id, std::optional<std::int32_t> attempts,
                      std::optional<bool> has_admin_rights);

// One login delivery, from its message context. The password reaches no log line, no event and
// no reply.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_auth_message(LoginCore& core,
                                                                               const MessageContext& context);

}  // namespace ndd::road
