// The journal claim of a client request and the policy for a request id seen before: one id is
// executed at most once while the database is reachable; a repeat gets the stored answer again,
// a refusal, or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entities/api_request/claim.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::jsonrpc {
struct JsonRpcRequest;
}

namespace ndd::road {

struct RequestCore;

enum class ClaimOutcome : std::uint8_t {
  New,                 // route the request
  DuplicateAtClaim,    // the claim insert changed no row
  DuplicateAtJournal,  // the journal insert hit the unique key of id
};
// "claim" or "journal"; "new" for New.
std::string_view gate_text(ClaimOutcome outcome) noexcept;

enum class DuplicatePolicy : std::uint8_t { ReplayStored, RefuseDuplicate, Silent };
std::string_view policy_name(DuplicatePolicy policy) noexcept;

// What a repeated request is judged by.
struct DuplicateFacts {
  bool sync = false;
  bool same_origin = false;  // same user and same method as the stored row
  bool replied = false;
  bool has_response = false;
};
// A synchronous repeat of the same origin is answered from the stored response whenever there is
// one (also when its first publish failed); other synchronous repeats are refused; asynchronous
// repeats get nothing.
DuplicatePolicy choose_duplicate_policy(const DuplicateFacts& facts) noexcept;

// The request as its journal row keeps it: members jsonrpc, id, method, params, with the values
// of secret members (passwords, CHAP secrets) masked at any depth of params.
nlohmann::json journal_params(const jsonrpc::JsonRpcRequest& request);
// The masking journal_params applies to the params of a request of `method`: the secret members
// and URL credentials at any depth, and the secrets a method takes by position.
void mask_journalled_params(std::string_view method, nlohmann::json& params);
// The values of secret members (passwords, CHAP secrets) at any depth replaced by "***".
void mask_secret_members(nlohmann::json& value);
// In every text at any depth, the whole user info of a URL ("https://user:pw@host",
// "https://token@host") and any password=… parameter replaced by "***".
void mask_url_credentials(nlohmann::json& value);

// Whether the method or any string of the params (a member name too) holds U+0000, which the
// journal's jsonb cannot store: such a request could be neither claimed nor journalled.
bool holds_nul_character(const jsonrpc::JsonRpcRequest& request);

// What the claim of an admitted request found.
struct ClaimFacts {
  ClaimOutcome outcome = ClaimOutcome::New;
  // A repeated request's stored row, read in the same call; none when it is missing or could not
  // be read (`stored_error` then says why).
  std::optional<db::entities::api_request::StoredOutcomeRow> stored;
  std::optional<std::string> stored_error;
};

// Answers a repeated request by the policy above from the stored row the claim read; the error
// is that of the reply it sent.
boost::asio::awaitable<Result<void, error::DispatcherError>> apply_duplicate_policy(
    RequestCore& core, const core::Uuid& id, std::string_view method, std::int32_t uid, bool sync,
    const std::optional<std::string>& reply_to, std::string_view rpc_id, const ClaimFacts& claim);

}  // namespace ndd::road
