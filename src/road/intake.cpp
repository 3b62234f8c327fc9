#include "road/intake.hpp"

#include <chrono>

#include "road/admission.hpp"
#include "road/journal_claim.hpp"
#include "amqp/message_context.hpp"
#include "road/reply.hpp"
#include "road/request_core.hpp"
#include "frame/route_context.hpp"
#include "frame/routed_reply.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/asio_span.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"

namespace ndd::road {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher";
namespace obs = nivaro_observability;
using R = Result<void, error::DispatcherError>;

std::string_view or_null(const std::optional<std::string>& v) { return v ? std::string_view(*v) : "<NULL>"; }

// A body that is no request: answered with a null id when somebody waits for the answer.
boost::asio::awaitable<R> answer_undecodable(RequestCore& core, const jsonrpc::DecodeError& error,
                                             const std::optional<std::string>& reply_to, const std::string& rpc_id) {
  if (!reply_to) co_return R{};
  std::string body;
  try {
    body = jsonrpc::decode_error_response(error).to_json_text();
  } catch (const std::exception& e) {
    co_return R(unexpected(error::DispatcherError::SerializationError(e.what())));
  }
  co_return co_await core.publish_client_reply(std::move(body), *reply_to, rpc_id);
}

// A refusal of the gate, or the admission's failure once its retries are spent: answered, or only
// warned about when nobody waits for the answer.
boost::asio::awaitable<R> answer_refusal(RequestCore& core, const error::DispatcherError& e, std::string_view warning,
                                         const jsonrpc::JsonRpcRequest& request,
                                         const std::optional<std::string>& reply_to, const std::string& rpc_id) {
  if (!reply_to) {
    NLOG_WARN(kLogTarget, "{}", warning);
    co_return R{};
  }
  co_return co_await publish_error_reply(core, e, *reply_to, rpc_id, request.id);
}

}  // namespace

obs::Span request_span(std::string_view rpc_id, const MessageContext& context) {
  // method and uid are recorded into this span as the request gets them.
  return obs::Span::root("request", {{"rpc_id", std::string(rpc_id)},
                                     {"sync", context.headers.sync},
                                     {"vhost", std::string(or_null(context.headers.vhost))},
                                     {"remote", std::string(or_null(context.headers.remote))}});
}

void annotate_request_auth(std::optional<nlohmann::json>& params, std::int32_t uid) {
  if (!params) {
    params = nlohmann::json{{"auth", {{"uid", uid}}}};
    return;
  }
  if (!params->is_object()) return;
  auto auth = params->find("auth");
  if (auth == params->end() || !auth->is_object()) {
    (*params)["auth"] = nlohmann::json{{"uid", uid}};
    return;
  }
  auth->erase("cookie");
  (*auth)["uid"] = uid;
}

boost::asio::awaitable<R> process_request(RequestCore& core, const MessageContext& context, bool sync,
                                          std::string rpc_id, DeliveryProgress progress) {
  const auto received = std::chrono::steady_clock::now();
  // 1. Reply target.
  const std::optional<std::string> reply_to = context.reply_to;
  if (sync && !reply_to) {
    NLOG_WARN(kLogTarget, "Received message without reply_to, skipping");
    co_return R{};
  }
  // 2. Headers.
  if (!context.headers.vhost || !context.headers.remote) {
    NLOG_ERROR(kLogTarget, "!!! incomplete request headers: {} ; {}", or_null(context.headers.vhost),
               or_null(context.headers.remote));
    co_return R{};
  }
  // 3. Parse. Only the log sees the decoder's text.
  const std::string_view body(reinterpret_cast<const char*>(context.body.data()), context.body.size());
  auto decoded = jsonrpc::decode_request(body);
  if (!decoded) {
    NLOG_ERROR(kLogTarget, "Failed to parse JSON-RPC request: {}",
               error::DispatcherError::SerializationError(without_quoted_input(decoded.error().text)).to_string());
    if (reply_to) progress.mark_begun();
    co_return co_await answer_undecodable(core, decoded.error(), reply_to, rpc_id);
  }
  jsonrpc::JsonRpcRequest request = std::move(*decoded);
  // The request's own bound, and beyond it the waits for agents its method declares (the
  // admission moves it on when the request had to wait for the database).
  auto deadline =
      received + core.request_deadline +
      (core.route_waits != nullptr ? core.route_waits(request.method) : std::chrono::milliseconds(0));

  // 4. Dispatch line.
  log_dispatch_callback(sync, reply_to, request.method);

  // 5. Version.
  if (auto valid = jsonrpc::validate_jsonrpc_version(request); !valid) {
    auto e = error::DispatcherError::JsonRpcValidationError("Invalid JSON-RPC version: " + valid.error().to_string());
    if (!reply_to) {
      NLOG_WARN(kLogTarget, "No reply_to for invalid JSON-RPC version");
      co_return R{};
    }
    progress.mark_begun();
    co_return co_await publish_error_reply(core, e, *reply_to, rpc_id, request.id);
  }

  // 6. The method, in the request's span.
  const auto span = obs::Span::current();
  span.record("method", request.method);

  // 7.-10. The gate, the claim with the journal row, and the grants, in one pool call; while the
  // database is away the request waits here, its delivery unacknowledged.
  auto admission = co_await admit_request(core, request, context, sync, deadline, progress);
  // Whatever follows answers the client.
  progress.mark_begun();
  if (!admission)
    co_return co_await answer_refusal(core, admission.error(), "Auth error without reply_to", request, reply_to,
                                      rpc_id);
  if (auto* refused = std::get_if<Refusal>(&*admission))
    co_return co_await answer_refusal(core, refused->error, refused->warning, request, reply_to, rpc_id);
  const Admitted& admitted = std::get<Admitted>(*admission);
  const frame::AuthenticatedCaller& caller = admitted.caller;

  // 8. The caller, in the span (params were rewritten before the journal row was written).
  span.record("uid", std::int64_t{caller.uid});

  // 10. A repeat never reaches the router.
  if (admitted.claim.outcome != ClaimOutcome::New)
    co_return co_await apply_duplicate_policy(core, request.id, request.method, caller.uid, sync, reply_to, rpc_id,
                                              admitted.claim);

  // 11. The router and the reply.
  const auto started = std::chrono::steady_clock::now();
  auto outcome = co_await core.route(request, context.headers, caller, core.services, reply_to,
                                     admitted.grants ? &*admitted.grants : nullptr,
                                     frame::RouteScope{.deadline = deadline, .stores = core.stores});
  ReplyInput in{.request = request,
                .caller = caller,
                .context = context,
                .sync = sync,
                .reply_to = reply_to,
                .rpc_id = rpc_id,
                .started = started,
                .deadline = deadline};
  co_return co_await dispatch_reply(core, in, std::move(outcome));
}

std::string without_quoted_input(std::string_view parser_text) {
  constexpr std::string_view kQuote = "last read: ";
  const auto at = parser_text.find(kQuote);
  if (at == std::string_view::npos) return std::string(parser_text);
  return std::string(parser_text.substr(0, at + kQuote.size())) + "<withheld>";
}

}  // namespace ndd::road
