/*
 * Carries one client message from its headers to its reply. process_request checks the reply
 * target and headers, decodes the body, checks the version, lets the gate identify the caller,
 * claims the request, then routes it and sends the outcome. Each step may end the request early: a
 * success result means nothing is left to do, not that the request was carried out. The caller's
 * uid is written into the request before the claim, so the claim and the router see the same
 * annotated request.
 */
#include "dispatcher/intake.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dispatcher/auth_gate.hpp"
#include "dispatcher/journal_claim.hpp"
#include "dispatcher/message_context.hpp"
#include "dispatcher/reply.hpp"
#include "dispatcher/request_core.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/asio_span.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"

namespace ndd::dispatcher {

namespace {

constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::dispatcher";
namespace obs = nivaro_observability;
using R = Result<void, error::DispatcherError>;

// The result points into the optional's own string, so it must not outlive it.
std::string_view or_null(const std::optional<std::string>& v) { return v ? std::string_view(*v) : "<NULL>"; }

// A body that is no request: answered with a null id when somebody waits for the answer.
boost::asio::awaitable<R> answer_undecodable(RequestCore& core, const jsonrpc::DecodeError& error,
                                             const std::optional<std::string>& reply_to, const std::string& rpc_id) {
  // With no reply target there is nobody to tell, and the message counts as dealt with.
  if (!reply_to) co_return R{};
  std::string body;
  try {
    body = jsonrpc::decode_error_response(error).to_json_text();
  } catch (const std::exception& e) {
    co_return R(unexpected(error::DispatcherError::SerializationError(e.what())));
  }
  co_return co_await core.publish_client_reply(std::move(body), *reply_to, rpc_id);
}

boost::asio::awaitable<R> route_and_reply(RequestCore& core, const jsonrpc::JsonRpcRequest& request,
                                          const AuthenticatedCaller& caller, const MessageContext& context, bool sync,
                                          const std::optional<std::string>& reply_to, const std::string& rpc_id) {
  // Taken before routing, so time measured from it includes the handler's work.
  const auto started = std::chrono::steady_clock::now();
  // The outcome is not checked here: success and error alike go to dispatch_reply.
  auto outcome = co_await core.route(request, context.headers, caller, core.services, reply_to);
  ReplyInput in{.request = request,
                .caller = caller,
                .context = context,
                .sync = sync,
                .reply_to = reply_to,
                .rpc_id = rpc_id,
                .started = started};
  co_return co_await dispatch_reply(core, in, std::move(outcome));
}

}  // namespace

// Starts a new trace with no parent. Missing headers show as <NULL>, so a span can be made for a
// message that process_request will drop.
obs::Span request_span(std::string_view rpc_id, const MessageContext& context) {
  return obs::Span::root("request", {{"rpc_id", std::string(rpc_id)},
                                     {"sync", context.headers.sync},
                                     {"vhost", std::string(or_null(context.headers.vhost))},
                                     {"remote", std::string(or_null(context.headers.remote))}});
}

// Replaces the client's credentials with the uid the gate found. For uid 7, {"a":1} becomes
// {"a":1,"auth":{"uid":7}}, and an auth of {"cookie":"x","k":1} becomes {"k":1,"uid":7}. A uid
// sent by the client is overwritten.
void annotate_request_auth(std::optional<nlohmann::json>& params, std::int32_t uid) {
  if (!params) {
    params = nlohmann::json{{"auth", {{"uid", uid}}}};
    return;
  }
  // Params that are an array or another non-object have no place for auth and stay as they are;
  // the uid then travels only in the caller.
  if (!params->is_object()) return;
  auto auth = params->find("auth");
  if (auth == params->end() || !auth->is_object()) {
    (*params)["auth"] = nlohmann::json{{"uid", uid}};
    return;
  }
  // Removed before the claim and the router receive the request, so neither finds the cookie in
  // params.auth.
  auth->erase("cookie");
  (*auth)["uid"] = uid;
}

boost::asio::awaitable<R> process_request(RequestCore& core, const MessageContext& context, bool sync,
                                          std::string rpc_id) {
  // 1. Reply target.
  const std::optional<std::string> reply_to = context.reply_to;
  // Only a synchronous request is dropped for lacking a reply target; an asynchronous one goes on.
  if (sync && !reply_to) {
    NLOG_WARN(kTarget, "Received message without reply_to, skipping");
    co_return R{};
  }
  // 2. Headers.
  if (!context.headers.vhost || !context.headers.remote) {
    // Both headers are required, and a message lacking either gets no answer even if it names a
    // reply target.
    NLOG_ERROR(kTarget, "!!! incomplete request headers: {} ; {}", or_null(context.headers.vhost),
               or_null(context.headers.remote));
    co_return R{};
  }
  // 3. Parse. Only the log sees the decoder's text.
  const std::string_view body(reinterpret_cast<const char*>(context.body.data()), context.body.size());
  auto decoded = jsonrpc::decode_request(body);
  if (!decoded) {
    NLOG_ERROR(kTarget, "Failed to parse JSON-RPC request: {}",
               error::DispatcherError::SerializationError(without_quoted_input(decoded.error().text)).to_string());
    co_return co_await answer_undecodable(core, decoded.error(), reply_to, rpc_id);
  }
  // Kept mutable because the uid is written into its params after the gate.
  jsonrpc::JsonRpcRequest request = std::move(*decoded);

  // 4. Dispatch line.
  log_dispatch_callback(sync, reply_to, request.method);

  // 5. Version.
  if (auto valid = jsonrpc::validate_jsonrpc_version(request); !valid) {
    // The body was decoded by now, so the error reply can carry the request's own id, unlike the
    // null id for an undecodable body.
    auto e = error::DispatcherError::JsonRpcValidationError("Invalid JSON-RPC version: " + valid.error().to_string());
    if (!reply_to) {
      NLOG_WARN(kTarget, "No reply_to for invalid JSON-RPC version");
      co_return R{};
    }
    co_return co_await publish_error_reply(core, e, *reply_to, rpc_id, request.id);
  }

  // 6.-7. The gate, inside the span that names the method.
  auto executor = co_await boost::asio::this_coro::executor;
  const auto parent = obs::Span::current();
  const auto method_span = obs::Span::child_of(parent, "request", {{"method", request.method}});
  // Spawned on an executor that carries the span, so the gate's work runs under it. Awaiting the
  // spawn keeps this frame, and the references passed in, alive until the gate is done.
  auto gate = co_await boost::asio::co_spawn(
      obs::with_span(executor, method_span),
      authenticate_request(core, request, context, rpc_id, reply_to), boost::asio::use_awaitable);
  // The gate has already answered or logged, so replying here would send a second answer.
  if (std::holds_alternative<GateHandled>(gate)) co_return R{};
  // The gate's own failure goes up to whoever called process_request.
  if (auto* failed = std::get_if<error::DispatcherError>(&gate)) co_return R(unexpected(std::move(*failed)));
  const AuthenticatedCaller caller = std::move(std::get<AuthenticatedCaller>(gate));

  // 8. The caller, in the span and in the request.
  annotate_request_auth(request.params, caller.uid);
  const auto caller_span =
      obs::Span::child_of(method_span, "request", {{"uid", std::int64_t{caller.uid}}});

  // The lambda captures by reference, which holds only because this coroutine waits here until it
  // has finished. Spawning it detached would leave those references dangling.
  co_return co_await boost::asio::co_spawn(
      obs::with_span(executor, caller_span),
      [&]() -> boost::asio::awaitable<R> {
        // 10. The claim and the duplicate policy.
        auto claimed = co_await claim_request(core, request, caller.uid, sync);
        // A failed claim is logged and the request is still routed. Only a successful claim other
        // than New turns to the duplicate policy, which then replaces routing.
        if (!claimed) {
          NLOG_ERROR(kTarget, "Failed to store api_request: {}", claimed.error().to_string());
        } else if (*claimed != ClaimOutcome::New) {
          co_return co_await apply_duplicate_policy(core, request.id, request.method, caller.uid, sync, reply_to,
                                                    rpc_id, *claimed);
        }
        // 11. The router and the reply.
        co_return co_await route_and_reply(core, request, caller, context, sync, reply_to, rpc_id);
      },
      boost::asio::use_awaitable);
}

// Cuts at the first marker and drops all that follows: "syntax error; last read: 'abc'" becomes
// "syntax error; last read: <withheld>". Text without the marker is returned whole.
std::string without_quoted_input(std::string_view parser_text) {
  constexpr std::string_view kQuote = "last read: ";
  const auto at = parser_text.find(kQuote);
  if (at == std::string_view::npos) return std::string(parser_text);
  return std::string(parser_text.substr(0, at + kQuote.size())) + "<withheld>";
}

}  // namespace ndd::dispatcher
