// What the initiator group, auth group and target authentication methods share beside the SAN
// exchange (san_exchange.hpp), commands (san_commands.hpp) and inputs (san_inputs.hpp): the
// validator texts of their params, the initiator and network list checks and normalisation, the
// commands only these groups send, and the reply texts they look for.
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
#include "frame/route_context.hpp"
#include "error/dispatcher_error.hpp"
#include "error/target.hpp"
#include "domain/unified_storage/san_commands.hpp"
#include "domain/unified_storage/san_exchange.hpp"
#include "domain/unified_storage/san_inputs.hpp"
#include "stores/contexts/san.hpp"

namespace ndd::auth {
struct CallerGrants;
}
namespace ndd::stores {
struct JobRecord;
struct CallbackOutcome;
}  // namespace ndd::stores

namespace ndd::methods::unified_storage {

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
  // A rule of the shared input checks (san_inputs.hpp).
  void add(const domain::unified_storage::FieldRule& rule);
  bool empty() const noexcept { return fields_.empty(); }
  std::string render() const;

 private:
  std::map<std::string, std::vector<std::string>> fields_;
};

// "Validation error: <code> [{...}]" of one rule (parameters in byte order of their keys).
std::string rule_text(std::string_view code, const std::vector<RuleParam>& params);

// ---- Initiator and network lists (ASCII only) --------------------------------------------------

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

// The initiator names as objects {"iqn": name}, in the same order, one per name.
std::vector<nlohmann::json> build_initiator_objects(const std::vector<std::string>& names);

// ---- SAN commands of the groups ---------------------------------------------------------------

nlohmann::json build_iscsi_delete_initiator_group(const std::string& rpc_id, std::int32_t tag);
nlohmann::json build_iscsi_delete_auth_group(const std::string& rpc_id, std::int32_t tag);
nlohmann::json build_iscsi_target_node_set_auth(const std::string& rpc_id, const std::string& target_iqn,
                                                std::int32_t chap_group);

// The job of a command handed to the SAN reply area for the client's own request, with its tenant.
stores::JobRecord relayed_job(const frame::RouteContext& ctx, std::string method, std::string internal,
                              std::int32_t vdc);

// ---- Creating a group ---------------------------------------------------------------------------

// The pool whose controller gets a new group of tenant `vdc`: UnknownVdc when the tenant is gone,
// else the pool of its root dataset (find_vdc_root_dataset_pool).
boost::asio::awaitable<Result<std::string, error::DispatcherError>> new_group_pool(frame::RouteContext& ctx,
                                                                                   std::int32_t vdc);

// A group reserved pending and the way its reservation goes again.
struct ReservedGroup {
  std::int32_t id = 0;
  Result<std::uint64_t, db::DbError> (*release)(db::Tx&, std::int32_t) = nullptr;
};
// The creation handed to the controller of `pool` (relay_to_san). When the hand-over fails nothing
// reached the controller, so the pending group is released at once on the request's clean-up
// frame; a failed release is logged "<method>: rpc_id={} pending group {} not released: {}" and
// left to the reservation sweep.
boost::asio::awaitable<frame::MethodResult> relay_reserved_group(frame::RouteContext& ctx,
                                                                      stores::JobRecord job, std::string pool,
                                                                      nlohmann::json command,
                                                                      ReservedGroup group);

// Whether /error/message, /result/message or /result/data/message holds `what`.
bool reply_mentions(const nlohmann::json& reply, std::string_view what);

// A database failure of these methods: TargetError::Db with its text.
error::DispatcherError db_failure(const db::DbError& error);

}  // namespace ndd::methods::unified_storage
