/*
 * Prepares client requests for the journal and answers the ones whose id was seen before.
 * journal_params turns a request into JSON and masks it by member name, by URL and by position, in
 * that order. For a repeat, apply_duplicate_policy reduces the claim's stored row to
 * DuplicateFacts, lets choose_duplicate_policy decide, logs the decision, and then replays,
 * refuses or stays quiet. It relies on the row the claim has already read and touches the database
 * only to mark a replayed answer as replied.
 */
#include "road/journal_claim.hpp"

#include <array>
#include <chrono>

#include "db/entities/api_request/claim.hpp"
#include "db/entities/api_request/journal.hpp"
#include "db/pool.hpp"
#include "background/counters.hpp"
#include "config/mask.hpp"
#include "road/reply.hpp"
#include "road/request_core.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"

namespace ndd::road {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher";
namespace journal = db::entities::api_request;

// Members whose values never reach the journal: the passwords of user-create and
// user-set-password, the CHAP secrets of the auth group methods.
constexpr std::array<std::string_view, 5> kSecretMembers = {"password", "secret", "msecret", "chap_secret",
                                                             "chap_msecret"};
constexpr std::string_view kMasked = "***";

// The match is exact and case-sensitive, so a new secret member name has to be added to the list.
bool is_secret_member(std::string_view key) {
  for (auto s : kSecretMembers)
    if (s == key) return true;
  return false;
}

// A secret member is replaced whole, even when it holds an object or array, while null stays null
// so the journal still shows that no value was given. For example
// {"a":[{"secret":"x"}],"password":null} becomes {"a":[{"secret":"***"}],"password":null}.
void mask_secrets(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_secret_member(it.key()) && !it.value().is_null())
        it.value() = kMasked;
      else
        mask_secrets(it.value());
    }
  } else if (value.is_array()) {
    for (auto& element : value) mask_secrets(element);
  }
}

// The search covers the full length of each string, so a NUL in the middle is found; numbers,
// booleans and null cannot hold one.
bool nul_inside(const nlohmann::json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (it.key().find('\0') != std::string::npos || nul_inside(it.value())) return true;
  } else if (value.is_array()) {
    for (const auto& element : value)
      if (nul_inside(element)) return true;
  }
  return false;
}

}  // namespace

bool holds_nul_character(const jsonrpc::JsonRpcRequest& request) {
  return request.method.find('\0') != std::string::npos || (request.params && nul_inside(*request.params));
}

std::string_view gate_text(ClaimOutcome outcome) noexcept {
  switch (outcome) {
    case ClaimOutcome::DuplicateAtClaim: return "claim";
    case ClaimOutcome::DuplicateAtJournal: return "journal";
    case ClaimOutcome::New: break;
  }
  return "new";
}

std::string_view policy_name(DuplicatePolicy policy) noexcept {
  switch (policy) {
    case DuplicatePolicy::ReplayStored: return "ReplayStored";
    case DuplicatePolicy::RefuseDuplicate: return "RefuseDuplicate";
    case DuplicatePolicy::Silent: break;
  }
  return "Silent";
}

// The order matters: an asynchronous repeat is silent even when a response is stored. A
// synchronous repeat by another user, with same_origin false and has_response true, is refused, so
// it never receives the first caller's answer. The replied flag has no say here.
DuplicatePolicy choose_duplicate_policy(const DuplicateFacts& facts) noexcept {
  if (!facts.sync) return DuplicatePolicy::Silent;
  if (facts.same_origin && facts.has_response) return DuplicatePolicy::ReplayStored;
  return DuplicatePolicy::RefuseDuplicate;
}

void mask_secret_members(nlohmann::json& value) { mask_secrets(value); }

// A library source's base URL may carry a credential as a password or as the whole user info.
void mask_url_credentials(nlohmann::json& value) {
  if (value.is_string()) {
    value = config::mask_url_user_info(value.get_ref<const std::string&>());
  } else if (value.is_object() || value.is_array()) {
    // Iterating an object yields its values, so member names are left as they are.
    for (auto& member : value) mask_url_credentials(member);
  }
}

void mask_journalled_params(std::string_view method, nlohmann::json& params) {
  mask_secrets(params);
  mask_url_credentials(params);
  // Positional params carry no member names: the password of user-set-password is the second.
  if (method == "user-set-password" && params.is_array() && params.size() > 1 && !params[1].is_null())
    params[1] = kMasked;
  // A CHAP credential may come as [user, secret, muser, msecret], inside params given by key or
  // by position (the list is the third member of a create, the fourth of a set).
  const bool auth_create = method == "iscsi-auth-group-create";
  if (auth_create || method == "iscsi-auth-group-set") {
    nlohmann::json* secrets = nullptr;
    // The name "secrets" is not itself a secret member, so mask_secrets only walked through this
    // list. Credentials written as arrays have no keys to match and must be masked by index.
    if (params.is_object() && params.contains("secrets")) secrets = &params["secrets"];
    const std::size_t position = auth_create ? 2 : 3;
    if (params.is_array() && params.size() > position) secrets = &params[position];
    // ["u","s","mu","ms"] becomes ["u","***","mu","***"]; a credential of two elements has only
    // index 1 masked, and entries that are not arrays are passed over.
    if (secrets != nullptr && secrets->is_array())
      for (auto& credential : *secrets)
        if (credential.is_array())
          for (std::size_t i : {std::size_t{1}, std::size_t{3}})
            if (credential.size() > i && !credential[i].is_null()) credential[i] = kMasked;
  }
}

nlohmann::json journal_params(const jsonrpc::JsonRpcRequest& request) {
  // Masking works on this separate JSON value, so the request that goes on to the router keeps its
  // real secrets.
  nlohmann::json out = request.to_json();
  if (auto it = out.find("params"); it != out.end()) mask_journalled_params(request.method, *it);
  return out;
}

boost::asio::awaitable<Result<void, error::DispatcherError>> apply_duplicate_policy(
    RequestCore& core, const core::Uuid& id, std::string_view method, std::int32_t uid, bool sync,
    const std::optional<std::string>& reply_to, std::string_view rpc_id, const ClaimFacts& claim) {
  using R = Result<void, error::DispatcherError>;
  const std::string id_text = id.to_string();
  auto pool = core.services.postgres;
  const ClaimOutcome outcome = claim.outcome;
  const std::optional<journal::StoredOutcomeRow>& row = claim.stored;
  // A failed read and a missing row both leave the facts below at false, so a synchronous repeat
  // is then refused rather than run again.
  if (claim.stored_error) {
    NLOG_ERROR(kLogTarget, "{} failed to read stored outcome for {}: {}", "DUPLICATE_REQUEST:", id_text,
               *claim.stored_error);
  } else if (!row) {
    NLOG_WARN(kLogTarget, "{} journal row missing for claimed id {}", "DUPLICATE_REQUEST:", id_text);
  }

  DuplicateFacts facts{.sync = sync};
  if (row) {
    facts.same_origin = row->an_user == uid && row->method == method;
    facts.replied = row->replied;
    facts.has_response = row->response.has_value();
  }
  const auto policy = choose_duplicate_policy(facts);
  const auto level = policy == DuplicatePolicy::ReplayStored ? nivaro_observability::Level::Info
                                                             : nivaro_observability::Level::Warn;
  NLOG_EVENT(level, kLogTarget, {}, "{} rpc_id={} method={} sync={} same_origin={} replied={} action={} gate={}",
             "DUPLICATE_REQUEST:", id_text, method, sync, facts.same_origin, facts.replied, policy_name(policy),
             gate_text(outcome));

  // Checked only after the log line, so a repeat that gets no answer still leaves a trace.
  if (!reply_to || policy == DuplicatePolicy::Silent) co_return R{};
  if (policy == DuplicatePolicy::RefuseDuplicate) {
    co_return co_await publish_error_reply(core,
                                           error::DispatcherError::DuplicateRequest(
                                               fmt::format("request {} already exists", id_text)),
                                           *reply_to, rpc_id, id);
  }
  std::string body;
  try {
    // ReplayStored is chosen only when has_response is true, which requires both a row and its
    // response, so both dereferences hold here.
    body = row->response->dump();
  } catch (const std::exception& e) {
    co_return R(unexpected(error::DispatcherError::SerializationError(e.what())));
  }
  auto sent = co_await core.publish_client_reply(std::move(body), *reply_to, std::string(rpc_id));
  // Returning before the update keeps the row unreplied when the answer could not be sent.
  if (!sent) co_return sent;
  // The first answer may not have reached the client; this one did.
  if (!facts.replied) {
    // A failure here is only logged, because the client already has its answer.
    auto marked = co_await pool.tx([&](db::Tx& tx) { return journal::mark_replied(tx, id); });
    if (!marked) NLOG_ERROR(kLogTarget, "Failed to update api_request: {}", error::DispatcherError::DatabaseError(marked.error().text()).to_string());
  }
  co_return R{};
}

}  // namespace ndd::road
