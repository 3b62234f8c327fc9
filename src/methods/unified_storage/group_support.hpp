// What the initiator group, auth group and target authentication methods share: the feature gate,
// the tenant rule, the pool of a tenant, the strict (ASCII) input checks and their validator
// texts, the network normalisation, the SAN commands of these groups, and the two ways a command
// reaches the SAN controller (handed over, or waited for).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "dispatcher/route_context.hpp"
#include "error/dispatcher_error.hpp"
#include "error/target.hpp"
#include "stores/contexts/san.hpp"

namespace ndd::auth {
struct CallerGrants;
}
namespace ndd::stores {
struct JobRecord;
struct CallbackOutcome;
}  // namespace ndd::stores

namespace ndd::methods::unified_storage {

inline constexpr std::string_view kAreaTarget = "nivaro_dedezu_dispatcher::methods::unified_storage";
inline constexpr std::chrono::seconds kSanWait{60};

// UnifiedStorageDisabled while the cluster option feature.unified_storage is 0.
Result<void, error::DispatcherError> require_unified_storage(const dispatcher::RouteContext& ctx);

// The caller may act on the tenant: unrestricted, a grant without scope, or the tenant's scope.
bool vdc_admitted(const auth::CallerGrants& grants, std::int32_t vdc);

// ---- Validator texts ----------------------------------------------------------------------------

// One failed rule's parameter: a number or a text (a list is given as its JSON text).
struct RuleParam {
  std::string key;
  nlohmann::json value;
};

// The failed rules of a record, by field: rendered one line per field (fields in byte order),
// "<field>: Validation error: <code> [{<params>}]" per rule, rules of a field joined by ", ".
class FieldErrors {
 public:
  void add(std::string field, std::string code, std::vector<RuleParam> params = {});
  bool empty() const noexcept { return fields_.empty(); }
  std::string render() const;

 private:
  std::map<std::string, std::vector<std::string>> fields_;
};

// Characters (Unicode scalar values) of a UTF-8 text.
std::size_t code_points(std::string_view text);

// "Validation error: <code> [{...}]" of one rule (parameters in byte order of their keys).
std::string rule_text(std::string_view code, const std::vector<RuleParam>& params);

// ---- Strict inputs (ASCII only: no Unicode digits, no case folding beyond A-Z) -----------------

// 1 to 63 of a-z, 0-9, "." and "-", beginning and ending with a letter or digit.
bool is_san_name(std::string_view text);
// 1 to 223 bytes: "iqn." (any case), four digits, "-", two digits, ".", a naming authority of
// letters, digits, "." and "-", optionally ":" and a unique part of letters, digits, ".", ":",
// "_" and "-" (letters in either case).
bool is_iqn(std::string_view text);
// A dotted IPv4 address and a prefix length, "d.d.d.d/p", each octet at most 255 (1 to 3 digits),
// the prefix 0 to 32 (1 or 2 digits).
bool is_ipv4_cidr(std::string_view text);

// Nothing, or the rule text "Validation error: iqn []" of the first name that is no IQN.
std::optional<std::string> validate_iqn_list(const std::vector<std::string>& names);
// Nothing, or "Validation error: cidr []" of the first text that is no IPv4 network.
std::optional<std::string> validate_cidr_list(const std::vector<std::string>& networks);
// The names in order of first occurrence, repeats (exact bytes) dropped.
std::vector<std::string> dedupe_initiators(const std::vector<std::string>& names);
// Each text as its network ("10.1.2.7/24" is "10.1.2.0/24"), repeats dropped, in order of first
// occurrence; a text that is no IPv4 network: InvalidInitiatorGroupParameters "bad CIDR: <text>".
Result<std::vector<std::string>, error::TargetError> normalize_networks(const std::vector<std::string>& networks);

// A storage pool guid given as text: decimal digits only (leading zeros dropped), at most 20
// and within 64 unsigned bits; the normalised digits. Anything else: UnknownPool(<text>).
Result<std::string, error::TargetError> parse_pool_guid(std::string_view text);

// The initiator names as objects {"iqn": name}, in the same order, one per name.
std::vector<nlohmann::json> build_initiator_objects(const std::vector<std::string>& names);

// ---- SAN commands of the groups ---------------------------------------------------------------

nlohmann::json build_iscsi_delete_initiator_group(const std::string& rpc_id, std::int32_t tag);
nlohmann::json build_iscsi_create_initiator_group_command(const std::string& rpc_id, std::int32_t tag,
                                                          const std::vector<std::string>& initiators,
                                                          const std::vector<std::string>& netmasks);
// The CHAP credential as the controller takes it: user, secret, and muser/msecret when given.
nlohmann::json auth_secret_json(const stores::contexts::AuthSecretRecord& record);
nlohmann::json build_iscsi_create_auth_group_command(const std::string& rpc_id, std::int32_t tag,
                                                     const stores::contexts::AuthSecretRecord& record);
nlohmann::json build_iscsi_change_secret_command(const std::string& rpc_id, std::int32_t tag,
                                                 const std::string& old_user,
                                                 const stores::contexts::AuthSecretRecord& record);
nlohmann::json build_iscsi_delete_auth_group(const std::string& rpc_id, std::int32_t tag);
nlohmann::json build_iscsi_target_node_set_auth(const std::string& rpc_id, const std::string& target_iqn,
                                                std::int32_t chap_group);

// ---- The tenant's pool and the controller --------------------------------------------------------

// The name of the pool that holds the tenant's root dataset: StorageNotEnabled(vdc) without an
// assignment or its guid, Db "root dataset <guid> not found" / "root dataset has no pool",
// UnknownPool(<pool guid>) for a pool without row or name, Db(<text>) for a failed read.
boost::asio::awaitable<Result<std::string, error::DispatcherError>> find_vdc_pool(dispatcher::RouteContext& ctx,
                                                                                   std::int32_t vdc);

// The job of a command handed to the SAN reply area for the client's own request.
stores::JobRecord relayed_job(const dispatcher::RouteContext& ctx, std::string_view method, std::string internal,
                              std::int32_t vdc);

// Stores `job`, publishes `command` to the controller of `pool`; the job goes again on any failure
// (a cancellation included). Relayed: the SAN reply area answers the client.
boost::asio::awaitable<dispatcher::MethodResult> relay_to_san(dispatcher::RouteContext& ctx, stores::JobRecord job,
                                                              std::string pool, nlohmann::json command);

// One command waited for: a job of its own under a fresh rpc_id (no client, `vdc` recorded), the
// waiter, the publish, the wait of `timeout`; job and waiter are gone when it returns. The
// controller's error reply is an outcome with ok false, not a failure.
boost::asio::awaitable<Result<stores::CallbackOutcome, error::DispatcherError>> call_san(
    dispatcher::RouteContext& ctx, std::string pool, std::string_view method, std::int32_t vdc,
    const std::function<nlohmann::json(const std::string&)>& build, std::chrono::milliseconds timeout = kSanWait);

// The error of a waited step that did not complete: TeardownTimeout "<caller>: <step>" after a
// time-out or a closed waiter, TeardownFailed "<caller>: <step>: <error's text>" otherwise.
error::DispatcherError san_step_error(std::string_view caller, std::string_view step,
                                      const error::DispatcherError& failure);

// Whether /error/message, /result/message or /result/data/message holds `what`.
bool reply_mentions(const nlohmann::json& reply, std::string_view what);

// A database failure of these methods: TargetError::Db with its text.
error::DispatcherError db_failure(const db::DbError& error);

}  // namespace ndd::methods::unified_storage
