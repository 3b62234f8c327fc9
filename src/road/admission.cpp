#include "road/admission.hpp"

#include <atomic>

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
#include "db/pipeline.hpp"
#include "road/road_load.hpp"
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

namespace session = db::entities::session;

// A lock set after the login ends the sessions of that account too, with the login's answer: the
// login's settings are read for a locked account only.
bool session_locked(const session::SessionAdmission& found, db::Timestamp at) {
  const auto& user = *found.found.user;
  return user.locked_until && *user.locked_until > at;
}

// The gate's decision on a session its statement found (and on the login's settings, for a
// locked account).
Gate session_decision(const session::SessionAdmission& found, const std::string& cookie, const MessageContext& context,
                      db::Timestamp at, const settings_store::ManagementAuthSecuritySettingsRow* settings) {
  const auto& user = *found.found.user;
  if (settings != nullptr) {
    if (auto refusal = ndd::auth::lock_refusal(*settings, user, at))
      return Gate(Refusal{DispatcherError(std::move(*refusal)), kAuthWarning});
  }
  if (!ndd::auth::endpoint_allowed(found.vhosts, found.remotes, context.headers.vhost, context.headers.remote))
    return Gate(Refusal{DispatcherError(AuthError::InvalidEndpoint()), "Invalid endpoint without reply_to"});
  frame::AuthenticatedCaller caller;
  caller.username = user.name;
  caller.session_cookie = cookie;
  caller.uid = user.id;
  caller.req_log = user.req_log;
  return Gate(std::move(caller));
}

Result<Gate, db::DbError> session_gate(db::Tx& tx, const std::string& cookie, const MessageContext& context,
                                       db::Timestamp at, std::optional<std::int64_t>& grants_generation) {
  // The lookup logs the refusal itself, with the cookie masked.
  auto found = ndd::auth::admit_session(tx, cookie, at);
  if (!found) return unexpected(std::move(found.error()));
  if (!*found) return Gate(Refusal{DispatcherError(AuthError::InvalidAuthToken()), kAuthWarning});
  grants_generation = (*found)->grants_generation;
  if (session_locked(**found, at)) {
    const auto settings = settings_store::login_security_settings(settings_store::fetch_auth_security_settings(tx));
    return session_decision(**found, cookie, context, at, &settings);
  }
  return session_decision(**found, cookie, context, at, nullptr);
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

namespace {

constexpr std::string_view kNulWarning = "Request with \\u0000 without reply_to";

// The journal row of an admitted request, or the refusal when its params cannot be serialised.
std::variant<journal::NewApiRequest, Refusal> journal_row(const jsonrpc::JsonRpcRequest& request, std::int32_t uid,
                                                          bool sync) {
  journal::NewApiRequest row;
  try {
    row.params = journal_params(request);
  } catch (const std::exception& e) {
    auto failure = DispatcherError::SerializationError(e.what());
    NLOG_ERROR(kLogTarget, "Failed to store api_request: {}", failure.to_string());
    return Refusal{std::move(failure), kClaimWarning};
  }
  row.id = request.id;
  row.ts = now();
  row.method = request.method;
  row.sync_req = sync;
  row.an_user = uid;
  return row;
}

// A claim statement that failed while the database was there: counted and refused, since a
// request never runs without its claim.
Refusal claim_refusal(RequestCore& core, const jsonrpc::JsonRpcRequest& request, const db::DbError& error) {
  core.counters.count_claim_failure();
  NLOG_WARN(kLogTarget, "{} rpc_id={} method={} error={}", "API_REQUEST_CLAIM_FAILURE:", request.id.to_string(),
            request.method, error.text());
  return Refusal{DispatcherError::DatabaseError(error.text()), kClaimWarning};
}

// What the claim statement's answer makes of the request, the reads of a repeat aside.
ClaimOutcome claim_outcome(const journal::ClaimWrite& written) {
  if (!written.claimed) return ClaimOutcome::DuplicateAtClaim;
  if (!written.journalled) return ClaimOutcome::DuplicateAtJournal;
  return ClaimOutcome::New;
}

// The reads of a request its claim did not find new: whether an earlier try of this admission
// (whose answer was lost with its connection) claimed it after all, and the stored row.
Result<void, db::DbError> read_repeat(db::Tx& tx, const jsonrpc::JsonRpcRequest& request,
                                      const journal::ClaimOwner& owner, bool retrying, ClaimFacts& claim) {
  if (claim.outcome == ClaimOutcome::DuplicateAtClaim && retrying) {
    auto claimed_by = journal::fetch_claim_owner(tx, request.id);
    if (!claimed_by) return unexpected(std::move(claimed_by.error()));
    if (*claimed_by && (*claimed_by)->nonce == owner.nonce) claim.outcome = ClaimOutcome::New;
  }
  if (claim.outcome == ClaimOutcome::New) return {};
  auto stored = journal::fetch_stored_outcome(tx, request.id);
  if (!stored) {
    if (stored.error().is_unavailable()) return unexpected(std::move(stored.error()));
    claim.stored_error = stored.error().text();
  } else {
    claim.stored = std::move(*stored);
  }
  return {};
}

// The decision on the caller's grant rows, or on their read's failure (`rows` null: `failure`).
void decide(Admitted& admitted, const jsonrpc::JsonRpcRequest& request, const std::vector<ndd::auth::MethodGrantRow>* rows,
            const db::DbError* failure) {
  if (rows == nullptr) {
    admitted.grants = unexpected(DispatcherError::DatabaseError(failure->text()));
    return;
  }
  admitted.grants = ndd::auth::decide_grants(*rows, request.method, request.id.to_string(), admitted.caller.uid);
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
                            Refusal{DispatcherError::JsonRpcValidationError(std::string(kNulRefusal)), kNulWarning});

  Admitted admitted;
  admitted.caller = std::move(std::get<frame::AuthenticatedCaller>(*gate));
  annotate_request_auth(request.params, admitted.caller.uid);

  // The claim with the journal row.
  auto row = journal_row(request, admitted.caller.uid, sync);
  if (auto* refused = std::get_if<Refusal>(&row)) return AdmissionOutcome(std::in_place_type<Refusal>, std::move(*refused));
  auto written = journal::claim_and_journal(tx, std::get<journal::NewApiRequest>(row), owner);
  // Unless the database was away, the statement may have claimed the request: a requeued
  // delivery would find its claim and be answered as a repeat, never run twice.
  if (progress && (written || !written.error().is_unavailable())) progress->mark_begun();
  if (!written) {
    if (written.error().is_unavailable()) return unexpected(std::move(written.error()));
    return AdmissionOutcome(std::in_place_type<Refusal>, claim_refusal(core, request, written.error()));
  }
  admitted.claim.outcome = claim_outcome(*written);
  if (admitted.claim.outcome != ClaimOutcome::New) {
    if (auto read = read_repeat(tx, request, owner, retrying, admitted.claim); !read)
      return unexpected(std::move(read.error()));
    if (admitted.claim.outcome != ClaimOutcome::New)
      return AdmissionOutcome(std::in_place_type<Admitted>, std::move(admitted));
  }

  // The permission gate's read; the decision is the router's.
  if (!frame::skips_permission_gate(admitted.caller, request.method)) {
    auto rows = grant_rows(tx, core.grants_cache.get(), admitted.caller.uid, request.method, grants_generation);
    if (!rows && rows.error().is_unavailable()) return unexpected(std::move(rows.error()));
    decide(admitted, request, rows ? rows->get() : nullptr, rows ? nullptr : &rows.error());
  }
  return AdmissionOutcome(std::in_place_type<Admitted>, std::move(admitted));
}

boost::asio::awaitable<std::optional<Result<AdmissionOutcome, db::DbError>>> admit_pipelined(
    const db::PgPipeline& pipe, RequestCore& core, jsonrpc::JsonRpcRequest& request, const MessageContext& context,
    bool sync, const journal::ClaimOwner& owner, bool retrying, const DeliveryProgress* progress,
    std::chrono::steady_clock::time_point bound) {
  using R = Result<AdmissionOutcome, db::DbError>;
  const auto cookie = extract_session_cookie(request.params);
  // Temporary tokens and the internal status-map reader take the pool's road.
  if (!cookie || ndd::auth::is_temp_token(*cookie)) co_return std::nullopt;
  const auto one = [&](std::string_view sql, std::vector<db::Param> params) -> boost::asio::awaitable<Result<db::Rows, db::DbError>> {
    std::vector<db::PipeStatement> statement;
    statement.push_back({sql, std::move(params)});
    auto answers = co_await pipe.run(std::move(statement), bound);
    if (!answers[0]) co_return unexpected(answers[0].error().as(db::DbErrorKind::Query));
    co_return std::move(answers[0]);
  };
  const auto at = now();

  // The gate: the session's statement.
  auto read = co_await one(session::admit_session_statement(), ndd::auth::session_admission_params(*cookie, at));
  auto found = ndd::auth::judge_session_admission(
      read ? session::read_session_admission(*read) : Result<std::optional<session::SessionAdmission>, db::DbError>(
                                                          unexpected(std::move(read.error()))),
      *cookie);
  if (!found) co_return R(unexpected(std::move(found.error())));
  if (!*found)
    co_return R(std::in_place, std::in_place_type<Refusal>,
                Refusal{DispatcherError(AuthError::InvalidAuthToken()), kAuthWarning});
  std::optional<settings_store::ManagementAuthSecuritySettingsRow> settings;
  if (session_locked(**found, at)) settings = co_await settings_store::load_login_security_settings(core.services.postgres);
  auto gate = session_decision(**found, *cookie, context, at, settings ? &*settings : nullptr);
  if (auto* refused = std::get_if<Refusal>(&gate)) co_return R(std::in_place, std::in_place_type<Refusal>, std::move(*refused));

  if (holds_nul_character(request))
    co_return R(std::in_place, std::in_place_type<Refusal>,
                Refusal{DispatcherError::JsonRpcValidationError(std::string(kNulRefusal)), kNulWarning});
  Admitted admitted;
  admitted.caller = std::move(std::get<frame::AuthenticatedCaller>(gate));
  annotate_request_auth(request.params, admitted.caller.uid);

  // The grants kept, when they are of the generation the session's statement read; otherwise
  // their read goes out together with the claim (a refused claim or a repeat drops what it read).
  const bool gated = !frame::skips_permission_gate(admitted.caller, request.method);
  auto* cache = core.grants_cache.get();
  ndd::auth::GrantsCache::Rows kept;
  if (gated && cache && (*found)->grants_generation)
    kept = cache->find(admitted.caller.uid, request.method, *(*found)->grants_generation);
  const bool read_grants = gated && !kept;

  // The claim with the journal row.
  auto row = journal_row(request, admitted.caller.uid, sync);
  if (auto* refused = std::get_if<Refusal>(&row)) co_return R(std::in_place, std::in_place_type<Refusal>, std::move(*refused));
  std::vector<db::PipeStatement> statements;
  statements.reserve(2);
  // The claim stands alone: it is committed whatever the grants' read meets.
  statements.push_back({journal::claim_and_journal_statement(),
                        journal::claim_and_journal_params(std::get<journal::NewApiRequest>(row), owner),
                        /*stands_alone=*/true});
  if (read_grants) {
    std::vector<db::Param> params;
    params.reserve(2);
    params.emplace_back(admitted.caller.uid);
    params.emplace_back(request.method);
    statements.push_back({ndd::auth::method_grants_with_generation_statement(), std::move(params)});
  }
  auto answers = co_await pipe.run(std::move(statements), bound);
  for (auto& answer : answers)
    if (!answer) answer = unexpected(answer.error().as(db::DbErrorKind::Query));
  auto written = answers[0] ? journal::read_claim_write(*answers[0])
                            : Result<journal::ClaimWrite, db::DbError>(unexpected(std::move(answers[0].error())));
  if (progress && (written || !written.error().is_unavailable())) progress->mark_begun();
  if (!written) {
    if (written.error().is_unavailable()) co_return R(unexpected(std::move(written.error())));
    co_return R(std::in_place, std::in_place_type<Refusal>, claim_refusal(core, request, written.error()));
  }
  admitted.claim.outcome = claim_outcome(*written);
  if (admitted.claim.outcome != ClaimOutcome::New) {
    db::TxOptions options;
    options.deadline = bound;
    auto repeat = co_await core.services.postgres.with_connection(
        [&](db::Tx& tx) { return read_repeat(tx, request, owner, retrying, admitted.claim); }, options);
    if (!repeat) co_return R(unexpected(std::move(repeat.error())));
    if (admitted.claim.outcome != ClaimOutcome::New) co_return R(std::in_place, std::in_place_type<Admitted>, std::move(admitted));
  }

  // The permission gate's decision; the refusal is the router's.
  if (kept) {
    decide(admitted, request, kept.get(), nullptr);
  } else if (read_grants) {
    auto rows = answers[1] ? ndd::auth::read_method_grants_with_generation(*answers[1])
                           : Result<ndd::auth::GenerationGrantRows, db::DbError>(unexpected(std::move(answers[1].error())));
    if (!rows && rows.error().is_unavailable()) co_return R(unexpected(std::move(rows.error())));
    if (rows && cache && rows->generation) cache->keep(admitted.caller.uid, request.method, *rows->generation, rows->rows);
    decide(admitted, request, rows ? &rows->rows : nullptr, rows ? nullptr : &rows.error());
  }
  co_return R(std::in_place, std::in_place_type<Admitted>, std::move(admitted));
}

boost::asio::awaitable<Result<AdmissionOutcome, DispatcherError>> admit_request(
    RequestCore& core, jsonrpc::JsonRpcRequest& request, const MessageContext& context, bool sync,
    std::chrono::steady_clock::time_point& deadline, DeliveryProgress progress) {
  using R = Result<AdmissionOutcome, DispatcherError>;
  if (auto refused = refusal_without_database(extract_session_cookie(request.params), request, context))
    co_return R(std::in_place, std::in_place_type<Refusal>, std::move(*refused));
  const journal::ClaimOwner owner{core.instance, core::Uuid::random_v4()};
  const RoadLoad admitting;
  auto pool = core.services.postgres;
  auto bound = deadline;
  // The request's whole bound (its method's waits for agents included), given again from the
  // claim when it had to wait for the database.
  const auto whole = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), core.request_deadline);
  for (std::uint32_t attempt = 1;; ++attempt) {
    db::TxOptions options;
    options.deadline = bound;
    const bool retrying = attempt > 1;
    std::optional<Result<AdmissionOutcome, db::DbError>> pipelined;
    if (core.pipeline && RoadLoad::in_flight() > core.pipeline_above && context.body.size() <= kPipelinedTextMax)
      pipelined = co_await admit_pipelined(*core.pipeline, core, request, context, sync, owner, retrying, &progress, bound);
    auto outcome = pipelined ? std::move(*pipelined)
                             : co_await pool.with_connection(
                                   [&](db::Tx& tx) { return admit(tx, core, request, context, sync, owner, retrying, &progress); },
                                   options);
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
