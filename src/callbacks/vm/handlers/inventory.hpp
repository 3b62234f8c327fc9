// The VM agents' inventory replies ("vm-inventory" from the pool queues, "host-inventory" from the
// node queues): each reply's statuses go to vm.status_map and the pools' consuming flags, the
// reply is merged into the request's report and counted, and the last reply answers the client
// with the report (and, for "vm-inventory", the differences between the agents' VMs and
// vm.machine). Once answered, the wanted VMs are woken, the VMs the agents no longer report are
// logged and the recovery pass is ended. A liveness probe's reply only ends the probe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::core {
class Uuid;
}
namespace ndd::db::entities::vm {
struct InventoryMapRow;
}

namespace ndd::callbacks::vm {

inline constexpr std::string_view kInventoryLogTarget =
    "nivaro_dedezu_dispatcher::amqp::callbacks::vi::handlers::inventory";

// One VM of one reply: the agent's key as written, the pool it was listed under
// ("host-inventory"), the id and the reported status.
struct InventoryItem {
  std::string vm_key;
  std::optional<std::string> pool;
  std::int32_t vm_id = 0;
  std::int32_t status = 0;

  friend bool operator==(const InventoryItem&, const InventoryItem&) = default;
};

// A report key as a user VM id: a decimal i32 with an optional sign, 30 or more.
std::optional<std::int32_t> inventory_vm_id(std::string_view key);
// A key as any i32 (optional sign).
std::optional<std::int32_t> inventory_key_id(std::string_view key);
// A reported status: a JSON integer, or a text of an optional sign and digits, within i64; 0 for
// anything else. Kept as its low 32 bits by inventory_status.
std::int64_t inventory_status_wide(const nlohmann::json& value);
std::int32_t inventory_status(const nlohmann::json& value);

// The VMs of a reply, in the report's key order ("/result/data/VMs" of "vm-inventory"; each
// pool's "VMs" of "host-inventory", a VM under two pools twice). None below version 4 or for
// another method.
std::vector<InventoryItem> collect_inventory_items(std::string_view method, std::int32_t hw_version,
                                                   const nlohmann::json& reply);

// Merges the items into the report's data, one member per agent key: {"id", "status"}, with
// "pool" for "host-inventory". A later item replaces the member, except that a "localhost"
// member of "host-inventory" is never replaced.
void merge_inventory_items(nlohmann::json& data, const std::vector<InventoryItem>& items, std::string_view method);

// The statuses the "localhost" pool reported for each VM: those of the report so far (integers
// only), overridden by the reply's own items.
std::map<std::int32_t, std::int32_t> localhost_statuses(const nlohmann::json* report_data,
                                                        const std::vector<InventoryItem>& items);

// The VMs of a complete report that run (status 3, integer or text).
std::vector<std::int32_t> alive_vm_ids(const nlohmann::json& report_data);

// The node ids a "host-inventory" request asked ("online_node_ids": JSON integers within i64,
// low 32 bits, in order); empty when there are none.
std::vector<std::int32_t> requested_node_ids(const std::optional<nlohmann::json>& params);

// The id under which a round's VMs are recorded: the rpc_id itself when it is a UUID, else a
// name-based UUID of it, the same for every reply of the round.
core::Uuid inventory_round_id(std::string_view rpc_id);

// The client's answer: for "vm-inventory" {"VMs": {key: status}, "discrepancy": [[mgmt, host],
// …]} (service VMs, ids below 30, are no discrepancy); for "host-inventory" {}.
nlohmann::json inventory_response(std::string_view rpc_id, std::string_view method, const nlohmann::json& report_data,
                                  const std::vector<db::entities::vm::InventoryMapRow>& differences);

// "WARN host-inventory orphaned VMs …" for the VMs the database has active on the asked nodes
// that no reply listed; nothing is written.
boost::asio::awaitable<void> check_orphaned_vms(const ReplyAreaContext& ctx, const std::optional<nlohmann::json>& params,
                                                const nlohmann::json& report_data);

// The flow of an inventory reply (VM agent record of method "vm-inventory" or "host-inventory").
boost::asio::awaitable<Completion> handle_vi_inventory_reply(const AgentReply& in);

}  // namespace ndd::callbacks::vm
