#include "road/admission.hpp"

#include <cctype>
#include <chrono>

#include "auth/authz.hpp"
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

Result<Gate, db::DbError> temp_token_gate(db::Tx& tx, std::string_view cookie, const jsonrpc::JsonRpcRequest& request,
                                          db::Timestamp at) {
  constexpr std::string_view kWarning = "Temp token error without reply_to";
  if (!ndd::auth::temp_token_allows(request.method))
    return Gate(Refusal{DispatcherError(AuthError::TempTokenMethodNotAllowed()), kWarning});
  auto found = ndd::auth::validate_temp_token(tx, cookie, at);
  if (!found) return unexpected(std::move(found.error()));
  if (!*found) return Gate(Refusal{DispatcherError(AuthError::TempTokenExpired()), kWarning});
  // A temporary token changes its own holder's password, nobody else's.
  if (request.method == "user-set-password") {
    if (auto target = target_user_id(request.params); target && *target != (*found)->uid)
      return Gate(Refusal{DispatcherError(AuthError::TempTokenSelfOnly()), kWarning});
  }
  frame::AuthenticatedCaller caller;
  caller.temp_token_hash = std::move((*found)->token_hash);
  caller.uid = (*found)->uid;
  return Gate(std::move(caller));
}

Result<Gate, db::DbError> session_gate(db::Tx& tx, const std::optional<std::string>& cookie,
                                       const MessageContext& context, std::string_view method, db::Timestamp at) {
  constexpr std::string_view kAuthWarning = "Auth error without reply_to";
  if (method == kStatusMapMethod && context.headers.internal) {
    frame::AuthenticatedCaller caller;
    caller.uid = ndd::auth::kInternalStatusMapUser;
    return Gate(std::move(caller));
  }
  if (!cookie) return Gate(Refusal{DispatcherError(AuthError::NoSessionToken()), kAuthWarning});
  // The lookup logs the refusal itself, with the cookie masked.
  auto found = ndd::auth::admit_session(tx, *cookie, at);
  if (!found) return unexpected(std::move(found.error()));
  if (!*found) return Gate(Refusal{DispatcherError(AuthError::InvalidAuthToken()), kAuthWarning});
  const auto& user = *(*found)->found.user;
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
  caller.session_cookie = *cookie;
  caller.uid = user.id;
  caller.req_log = user.req_log;
  return Gate(std::move(caller));
}

// The claim statement failed (its table cannot be written, say): the journal row alone still
// records the request and its key still catches a repeat.
Result<ClaimOutcome, db::DbError> journal_without_claim(db::Tx& tx, RequestCore& core,
                                                        const journal::NewApiRequest& row, const db::DbError& failure,
                                                        bool& failed) {
  const std::string id_text = row.id.to_string();
  core.counters.count_claim_failure();
  NLOG_WARN(kLogTarget, "{} rpc_id={} method={} error={}", "API_REQUEST_CLAIM_FAILURE:", id_text, row.method,
            failure.text());
  auto inserted = journal::insert_api_request(tx, row);
  if (inserted) return ClaimOutcome::New;
  if (inserted.error().is_unique_violation()) return ClaimOutcome::DuplicateAtJournal;
  if (inserted.error().is_unavailable()) return unexpected(std::move(inserted.error()));
  core.counters.count_journal_failure();
  NLOG_ERROR(kLogTarget, "{} rpc_id={} method={} error={}", "API_REQUEST_JOURNAL_FAILURE:", id_text, row.method,
             inserted.error().text());
  failed = true;
  return ClaimOutcome::New;
}

}  // namespace

Result<AdmissionOutcome, db::DbError> admit(db::Tx& tx, RequestCore& core, jsonrpc::JsonRpcRequest& request,
                                            const MessageContext& context, bool sync,
                                            const journal::ClaimOwner& owner, bool retrying,
                                            const DeliveryProgress* progress) {
  const auto at = now();
  const auto cookie = extract_session_cookie(request.params);
  const bool temp_token = cookie && ndd::auth::is_temp_token(*cookie);
  auto gate = temp_token ? temp_token_gate(tx, *cookie, request, at)
                         : session_gate(tx, cookie, context, request.method, at);
  if (!gate) return unexpected(std::move(gate.error()));
  if (auto* refused = std::get_if<Refusal>(&*gate))
    return AdmissionOutcome(std::in_place_type<Refusal>, std::move(*refused));

  Admitted admitted;
  admitted.caller = std::move(std::get<frame::AuthenticatedCaller>(*gate));
  annotate_request_auth(request.params, admitted.caller.uid);

  // The claim with the journal row.
  journal::NewApiRequest row;
  bool journal_row = true;
  try {
    row.params = journal_params(request);
  } catch (const std::exception& e) {
    NLOG_ERROR(kLogTarget, "Failed to store api_request: {}", DispatcherError::SerializationError(e.what()).to_string());
    journal_row = false;
    admitted.claim.failed = true;
  }
  if (journal_row) {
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
      auto alone = journal_without_claim(tx, core, row, written.error(), admitted.claim.failed);
      if (!alone) return unexpected(std::move(alone.error()));
      admitted.claim.outcome = *alone;
    } else if (!written->claimed) {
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
    auto rows = ndd::auth::fetch_method_grants(tx, admitted.caller.uid, request.method);
    if (!rows && rows.error().is_unavailable()) return unexpected(std::move(rows.error()));
    admitted.grants = ndd::auth::decide_grants(rows, request.method, request.id.to_string(), admitted.caller.uid);
  }
  return AdmissionOutcome(std::in_place_type<Admitted>, std::move(admitted));
}

boost::asio::awaitable<Result<AdmissionOutcome, AdmissionFailure>> admit_request(
    RequestCore& core, jsonrpc::JsonRpcRequest& request, const MessageContext& context, bool sync,
    std::chrono::steady_clock::time_point deadline, DeliveryProgress progress) {
  using R = Result<AdmissionOutcome, AdmissionFailure>;
  const journal::ClaimOwner owner{core.instance, core::Uuid::random_v4()};
  auto pool = core.services.postgres;
  db::TxOptions options;
  options.deadline = deadline;
  std::uint32_t tries = 0;
  auto outcome = co_await completion::with_retries(deadline, [&] {
    const bool retrying = tries++ > 0;
    return pool.with_connection(
        [&, retrying](db::Tx& tx) { return admit(tx, core, request, context, sync, owner, retrying, &progress); },
        options);
  });
  if (outcome) co_return R(std::in_place, std::move(*outcome));
  co_return R(unexpected(
      AdmissionFailure{DispatcherError::DatabaseError(outcome.error().text()), outcome.error().is_unavailable()}));
}

}  // namespace ndd::road
