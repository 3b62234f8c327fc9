#include "road/admission.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "auth/authz.hpp"
#include "auth/grants_cache.hpp"
#include "core/integer.hpp"
#include "auth/gate.hpp"
#include "auth/lockout.hpp"
#include "db/entities/auth_security_settings/settings.hpp"
#include "db/pool.hpp"
#include "road/auth_gate.hpp"
#include "background/counters.hpp"
#include "completion/deadline.hpp"
#include "road/intake.hpp"
#include "amqp/message_context.hpp"
#include "road/request_core.hpp"
#include "error/auth.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"

namespace ndd::road {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher";
namespace journal = db::entities::api_request;
namespace settings_store = db::entities::auth_security_settings;
using error::AuthError;
using error::DispatcherError;

db::Timestamp now() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// The user id a user-set-password request names, when it names one.
std::optional<std::int64_t> target_user_id(const std::optional<nlohmann::json>& params) {
  if (!params) return std::nullopt;
  const nlohmann::json* id = nullptr;
  if (params->is_object()) {
    auto it = params->find("id");
    if (it != params->end()) id = &*it;
  } else if (params->is_array() && !params->empty()) {
    id = &(*params)[0];
  }
  if (!id) return std::nullopt;
  if (id->is_number_integer()) return id->get<std::int64_t>();
  if (id->is_string()) {
    // Leading white space is allowed before the sign, as the C library's reading takes it.
    std::string_view s = id->get_ref<const std::string&>();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    if (auto v = core::parse_int<std::int64_t>(s)) return *v;
  }
  return std::nullopt;
}

using Gate = std::variant<frame::AuthenticatedCaller, Refusal>;

constexpr std::string_view kTempTokenWarning = "Temp token error without reply_to";
constexpr std::string_view kAuthWarning = "Auth error without reply_to";
constexpr std::string_view kClaimWarning = "Claim error without reply_to";
constexpr std::string_view kNulRefusal = "Strings must not contain \\u0000";

// The internal status-map reader is admitted without a session.
bool internal_status_map(const MessageContext& context, std::string_view method) {
  return method == kStatusMapMethod && context.headers.internal;
}

// The gate's refusals that need no database: they are answered even while it is away.
std::optional<Refusal> refusal_without_database(const std::optional<std::string>& cookie,
                                                const jsonrpc::JsonRpcRequest& request, const MessageContext& context) {
  if (cookie && ndd::auth::is_temp_token(*cookie)) {
    if (!ndd::auth::temp_token_allows(request.method))
      return Refusal{DispatcherError(AuthError::TempTokenMethodNotAllowed()), kTempTokenWarning};
    return std::nullopt;
  }
  if (!cookie && !internal_status_map(context, request.method))
    return Refusal{DispatcherError(AuthError::NoSessionToken()), kAuthWarning};
  return std::nullopt;
}

Result<Gate, db::DbError> temp_token_gate(db::Tx& tx, std::string_view cookie, const jsonrpc::JsonRpcRequest& request,
                                          db::Timestamp at) {
  auto found = ndd::auth::validate_temp_token(tx, cookie, at);
  if (!found) return unexpected(std::move(found.error()));
  if (!*found) return Gate(Refusal{DispatcherError(AuthError::TempTokenExpired()), kTempTokenWarning});
  // A temporary token changes its own holder's password, nobody else's.
  if (request.method == "user-set-password") {
    if (auto target = target_user_id(request.params); target && *target != (*found)->uid)
      return Gate(Refusal{DispatcherError(AuthError::TempTokenSelfOnly()), kTempTokenWarning});
  }
  frame::AuthenticatedCaller caller;
  caller.temp_token_hash = std::move((*found)->token_hash);
  caller.uid = (*found)->uid;
  return Gate(std::move(caller));
}

Result<Gate, db::DbError> session_gate(db::Tx& tx, const std::string& cookie, const MessageContext& context,
                                       db::Timestamp at, std::optional<std::int64_t>& grants_generation) {
  // The lookup logs the refusal itself, with the cookie masked.
  auto found = ndd::auth::admit_session(tx, cookie, at);
  if (!found) return unexpected(std::move(found.error()));
  if (!*found) return Gate(Refusal{DispatcherError(AuthError::InvalidAuthToken()), kAuthWarning});
  const auto& user = *(*found)->found.user;
  grants_generation = (*found)->grants_generation;
  // A lock set after the login ends the sessions of that account too, with the login's answer.
  if (user.locked_until && *user.locked_until > at) {
    const auto settings = settings_store::login_security_settings(settings_store::fetch_auth_security_settings(tx));
    if (auto refusal = ndd::auth::lock_refusal(settings, user, at))
      return Gate(Refusal{DispatcherError(std::move(*refusal)), kAuthWarning});
  }
  if (!ndd::auth::endpoint_allowed((*found)->vhosts, (*found)->remotes, context.headers.vhost,
                                    context.headers.remote))
    return Gate(Refusal{DispatcherError(AuthError::InvalidEndpoint()), "Invalid endpoint without reply_to"});
  frame::AuthenticatedCaller caller;
  caller.username = user.name;
  caller.session_cookie = cookie;
  caller.uid = user.id;
  caller.req_log = user.req_log;
  return Gate(std::move(caller));
}

// The rest of the gate, once refusal_without_database let the request pass: a cookie is there
// unless the internal status-map reader calls.
// `grants_generation`: the grants' generation the session's statement read, when it ran.
Result<Gate, db::DbError> gate_with_database(db::Tx& tx, const std::optional<std::string>& cookie,
                                             const jsonrpc::JsonRpcRequest& request, const MessageContext& context,
                                             db::Timestamp at, std::optional<std::int64_t>& grants_generation) {
  if (cookie && ndd::auth::is_temp_token(*cookie)) return temp_token_gate(tx, *cookie, request, at);
  if (internal_status_map(context, request.method)) {
    frame::AuthenticatedCaller caller;
    caller.uid = ndd::auth::kInternalStatusMapUser;
    return Gate(std::move(caller));
  }
  return session_gate(tx, *cookie, context, at, grants_generation);
}

// The caller's grant rows for the method: those kept for the generation the admission read,
// else read with the generation they were read at, and kept.
Result<std::shared_ptr<const std::vector<ndd::auth::MethodGrantRow>>, db::DbError> grant_rows(
    db::Tx& tx, ndd::auth::GrantsCache* cache, std::int32_t uid, std::string_view method,
    std::optional<std::int64_t> generation) {
  using Rows = std::shared_ptr<const std::vector<ndd::auth::MethodGrantRow>>;
  if (!cache) {
    auto rows = ndd::auth::fetch_method_grants(tx, uid, method);
    if (!rows) return unexpected(std::move(rows.error()));
    return Rows(std::make_shared<const std::vector<ndd::auth::MethodGrantRow>>(std::move(*rows)));
  }
  if (generation)
    if (auto kept = cache->find(uid, method, *generation)) return kept;
  auto read = ndd::auth::fetch_method_grants_with_generation(tx, uid, method);
  if (!read) return unexpected(std::move(read.error()));
  auto rows = std::make_shared<const std::vector<ndd::auth::MethodGrantRow>>(std::move(read->rows));
  if (read->generation) cache->keep(uid, method, *read->generation, *rows);
  return Rows(std::move(rows));
}

}  // namespace

Result<AdmissionOutcome, db::DbError> admit(db::Tx& tx, RequestCore& core, jsonrpc::JsonRpcRequest& request,
                                            const MessageContext& context, bool sync,
                                            const journal::ClaimOwner& owner, bool retrying,
                                            const DeliveryProgress* progress) {
  const auto at = now();
  const auto cookie = extract_session_cookie(request.params);
  if (auto refused = refusal_without_database(cookie, request, context))
    return AdmissionOutcome(std::in_place_type<Refusal>, std::move(*refused));
  std::optional<std::int64_t> grants_generation;
  auto gate = gate_with_database(tx, cookie, request, context, at, grants_generation);
  if (!gate) return unexpected(std::move(gate.error()));
  if (auto* refused = std::get_if<Refusal>(&*gate))
    return AdmissionOutcome(std::in_place_type<Refusal>, std::move(*refused));

  // Nothing runs without its claim, and a string holding U+0000 is one the journal's jsonb refuses.
  if (holds_nul_character(request))
    return AdmissionOutcome(std::in_place_type<Refusal>,
                            Refusal{DispatcherError::JsonRpcValidationError(std::string(kNulRefusal)),
                                    "Request with \\u0000 without reply_to"});

  Admitted admitted;
  admitted.caller = std::move(std::get<frame::AuthenticatedCaller>(*gate));
  annotate_request_auth(request.params, admitted.caller.uid);

  // The claim with the journal row.
  journal::NewApiRequest row;
  try {
    row.params = journal_params(request);
  } catch (const std::exception& e) {
    auto failure = DispatcherError::SerializationError(e.what());
    NLOG_ERROR(kLogTarget, "Failed to store api_request: {}", failure.to_string());
    return AdmissionOutcome(std::in_place_type<Refusal>, Refusal{std::move(failure), kClaimWarning});
  }
  row.id = request.id;
  row.ts = now();
  row.method = request.method;
  row.sync_req = sync;
  row.an_user = admitted.caller.uid;
  auto written = journal::claim_and_journal(tx, row, owner);
  // Unless the database was away, the statement may have claimed the request: a requeued
  // delivery would find its claim and be answered as a repeat, never run twice.
  if (progress && (written || !written.error().is_unavailable())) progress->mark_begun();
  if (!written) {
    if (written.error().is_unavailable()) return unexpected(std::move(written.error()));
    // Refused: a request never runs without its claim.
    core.counters.count_claim_failure();
    NLOG_WARN(kLogTarget, "{} rpc_id={} method={} error={}", "API_REQUEST_CLAIM_FAILURE:", request.id.to_string(),
              request.method, written.error().text());
    return AdmissionOutcome(std::in_place_type<Refusal>,
                            Refusal{DispatcherError::DatabaseError(written.error().text()), kClaimWarning});
  }
  if (!written->claimed) {
    admitted.claim.outcome = ClaimOutcome::DuplicateAtClaim;
    // An earlier attempt whose answer was lost with its connection may have claimed it.
    if (retrying) {
      auto claimed_by = journal::fetch_claim_owner(tx, request.id);
      if (!claimed_by) return unexpected(std::move(claimed_by.error()));
      if (*claimed_by && (*claimed_by)->nonce == owner.nonce) admitted.claim.outcome = ClaimOutcome::New;
    }
  } else if (!written->journalled) {
    admitted.claim.outcome = ClaimOutcome::DuplicateAtJournal;
  }

  if (admitted.claim.outcome != ClaimOutcome::New) {
    auto stored = journal::fetch_stored_outcome(tx, request.id);
    if (!stored) {
      if (stored.error().is_unavailable()) return unexpected(std::move(stored.error()));
      admitted.claim.stored_error = stored.error().text();
    } else {
      admitted.claim.stored = std::move(*stored);
    }
    return AdmissionOutcome(std::in_place_type<Admitted>, std::move(admitted));
  }

  // The permission gate's read; the decision is the router's.
  if (!frame::skips_permission_gate(admitted.caller, request.method)) {
    auto rows = grant_rows(tx, core.grants_cache.get(), admitted.caller.uid, request.method, grants_generation);
    if (!rows) {
      if (rows.error().is_unavailable()) return unexpected(std::move(rows.error()));
      admitted.grants = unexpected(DispatcherError::DatabaseError(rows.error().text()));
    } else {
      admitted.grants = ndd::auth::decide_grants(**rows, request.method, request.id.to_string(), admitted.caller.uid);
    }
  }
  return AdmissionOutcome(std::in_place_type<Admitted>, std::move(admitted));
}

boost::asio::awaitable<Result<AdmissionOutcome, DispatcherError>> admit_request(
    RequestCore& core, jsonrpc::JsonRpcRequest& request, const MessageContext& context, bool sync,
    std::chrono::steady_clock::time_point& deadline, DeliveryProgress progress) {
  using R = Result<AdmissionOutcome, DispatcherError>;
  if (auto refused = refusal_without_database(extract_session_cookie(request.params), request, context))
    co_return R(std::in_place, std::in_place_type<Refusal>, std::move(*refused));
  const journal::ClaimOwner owner{core.instance, core::Uuid::random_v4()};
  auto pool = core.services.postgres;
  auto bound = deadline;
  // The request's whole bound (its method's waits for agents included), given again from the
  // claim when it had to wait for the database.
  const auto whole = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), core.request_deadline);
  for (std::uint32_t attempt = 1;; ++attempt) {
    db::TxOptions options;
    options.deadline = bound;
    const bool retrying = attempt > 1;
    auto outcome = co_await pool.with_connection(
        [&](db::Tx& tx) { return admit(tx, core, request, context, sync, owner, retrying, &progress); }, options);
    if (outcome) {
      // The wait for the database is no part of the request's bound: that runs from its claim.
      if (retrying) deadline = std::max(deadline, std::chrono::steady_clock::now() + whole);
      co_return R(std::in_place, std::move(*outcome));
    }
    // A try that outlived its bound met a database too slow to answer: as good as away. Whatever
    // claim it may have written carries this admission's nonce.
    const bool away = outcome.error().is_unavailable() || std::chrono::steady_clock::now() >= bound;
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (!away) co_return R(unexpected(DispatcherError::DatabaseError(outcome.error().text())));
    if (attempt == 1)
      NLOG_WARN(kLogTarget, "Request {} waits for the database: {}", request.id.to_string(), outcome.error().text());
    co_await completion::pause_for(completion::retry_pause(attempt));
    bound = std::max(deadline, std::chrono::steady_clock::now() + whole);
  }
}

}  // namespace ndd::road
