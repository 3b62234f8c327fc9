// The authentication gate: who the caller of a client request is, and whether the caller may
// send it from where it came. Runs before anything is journalled; answers every refusal itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "dispatcher/caller.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::jsonrpc {
struct JsonRpcRequest;
}
namespace ndd::db {
class PgPool;
}

namespace ndd::dispatcher {

struct RequestCore;
struct MessageContext;

inline constexpr std::string_view kStatusMapMethod = "get-statusmap";

// The gate refused the request and answered it (or logged that it could not).
struct GateHandled {};
// Admitted caller; refused and dealt with; or the gate's own failure (its reply not sent).
using GateOutcome = std::variant<AuthenticatedCaller, GateHandled, error::DispatcherError>;

// params.auth.cookie when it is a JSON string.
std::optional<std::string> extract_session_cookie(const std::optional<nlohmann::json>& params);

// The two methods a temporary token admits, and only for its own holder's password.
boost::asio::awaitable<Result<AuthenticatedCaller, error::DispatcherError>> validate_temp_token(
    db::PgPool pool, std::string_view cookie, const jsonrpc::JsonRpcRequest& request);

// The session of the cookie (or the internal status-map caller); refreshes the session's ts.
// A session whose user is inactive or locked is refused.
boost::asio::awaitable<Result<AuthenticatedCaller, error::DispatcherError>> check_session(
    db::PgPool pool, const std::optional<std::string>& cookie, std::string_view method, bool internal);

// Whether user `uid` may send from this virtual host and this remote address.
boost::asio::awaitable<Result<bool, error::DispatcherError>> check_endpoint(db::PgPool pool, std::int32_t uid,
                                                                         std::string_view vhost,
                                                                         std::string_view remote);

boost::asio::awaitable<GateOutcome> authenticate_request(RequestCore& core, const jsonrpc::JsonRpcRequest& request,
                                                         const MessageContext& context, std::string_view rpc_id,
                                                         const std::optional<std::string>& reply_to);

}  // namespace ndd::dispatcher
