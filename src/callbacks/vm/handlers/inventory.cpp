/*
 * Processes one agent reply at a time within a round of several replies that share an rpc_id.
 * handle_vi_inventory_reply first takes the pool flags and the VM list out of the body, writes
 * both to the database, and only then has the store merge the list into the round's shared report
 * and count the reply. This order matters, because the reply that completes the round compares
 * database rows which the earlier replies must already have put there. Only that last reply builds
 * the client's answer, and it leaves the waking, orphan and recovery steps to a follow-up. The
 * helpers that parse, merge and format have no side effects beyond a debug line and the data
 * passed to them.
 */
#include "callbacks/vm/handlers/inventory.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "callbacks/vm/handlers/wakeup.hpp"
#include "config/config.hpp"
#include "core/uuid.hpp"
#include "db/entities/vm/inventory.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/status.hpp"
#include "db/pool.hpp"
#include "nivaro_observability/log.hpp"
#include "road/recovery_pass.hpp"

namespace ndd::callbacks::vm {

namespace {

using nlohmann::json;
using nivaro_observability::Level;
namespace vm_db = db::entities::vm;

constexpr std::string_view kLogTarget = kInventoryLogTarget;
constexpr std::string_view kVmInventory = "vm-inventory";
constexpr std::string_view kHostInventory = "host-inventory";
// The pool whose word wins for a VM listed under several pools: both the merged report and the
// status written to the database prefer its value.
constexpr std::string_view kLocalhost = "localhost";
// Compared with the status stored in the database, not with the reported one, to find the VMs
// whose row may have to be left alone.
constexpr std::int32_t kStatusMigrating = 18;

// The namespace of the round ids made from rpc_ids that are no UUIDs.
constexpr core::Uuid::Bytes kRoundNamespace = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                               0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// An optional sign and decimal digits, within T.
template <class T>
std::optional<T> signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Refuses an empty text, a lone sign, a second sign as in "+-5", spaces and fractions, so that
  // only digits reach from_chars.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // Digits are read as the magnitude, so that the lowest value of T reads too.
  std::uint64_t magnitude = 0;
  // A number beyond 64 bits comes back as an error in ec and gives no value, rather than a
  // truncated one.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (!negative) {
    if (magnitude > max) return std::nullopt;
    return static_cast<T>(magnitude);
  }
  // The negative side reaches one further than the positive: for a 32-bit T, "-2147483648" passes
  // while "2147483648" was refused above.
  if (magnitude > max + 1) return std::nullopt;
  // Subtracting one before the negation and one after it keeps the lowest 64-bit value from
  // overflowing. "-5" gives -(4) - 1 = -5; for "-0" the unsigned subtraction wraps, the cast gives
  // -1, and 1 - 1 = 0.
  return static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1);
}

// The unsigned case has to come first: the library counts unsigned numbers as integers too, and
// reading one above the signed maximum directly would wrap to a negative value. Floats, booleans
// and texts give none.
std::optional<std::int64_t> json_i64(const json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Drops the upper half instead of refusing the value: 4294967299, which is 2^32 + 3, becomes 3.
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// Only a JSON true counts; a 1 or the text "true" leaves the reply an ordinary inventory.
bool is_liveness_probe(const std::optional<json>& params) {
  if (!params || !params->is_object()) return false;
  auto it = params->find("liveness_probe");
  return it != params->end() && it->is_boolean() && it->get<bool>();
}

std::string optional_text(const std::optional<std::int32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The pools' consuming flags of a "host-inventory" reply; a pool that began consuming asks for a
// recovery pass.
boost::asio::awaitable<void> update_pool_states(const AgentReply& in, std::string_view method,
                                                const json& reply) {
  if (method != kHostInventory) co_return;
  const json* data = json_at(reply, {"result", "data"});
  if (data == nullptr || !data->is_object()) co_return;
  // Gathered first, so that a single with_connection call covers all the pools and a reply without
  // a usable state does not touch the database.
  std::vector<std::pair<std::string, bool>> pools;
  for (const auto& [name, entry] : data->items()) {
    const json* state = json_at(entry, {"state"});
    if (state == nullptr || !state->is_string()) continue;
    const auto& text = state->get_ref<const std::string&>();
    NLOG_DEBUG(kLogTarget, "VI host inventory: pool <{}> [{}]", name, text);
    if (text == "Consuming") {
      pools.emplace_back(name, true);
    } else if (text == "NotConsuming") {
      pools.emplace_back(name, false);
    } else {
      // An unknown state is not taken for "not consuming": the pool is left out and its stored
      // flag stays as it was.
      NLOG_DEBUG(kLogTarget, "VI host inventory: unknown pool state '{}' for pool '{}'", text, name);
    }
  }
  if (pools.empty()) co_return;
  auto changed = co_await in.db.with_connection([&](db::Tx& tx) -> Result<std::vector<std::string>, db::DbError> {
    std::vector<std::string> out;
    for (const auto& [name, consuming] : pools) {
      // A failure for one pool is logged and the loop goes on; only the pools for which the update
      // returns true are handed back to ask for a recovery pass.
      auto r = vm_db::update_pool_consuming_status(tx, name, consuming);
      if (!r) {
        NLOG_ERROR(kLogTarget, "VI host inventory: update_pool_consuming_status failed pool={}: {}", name, r.error().text());
      } else if (*r) {
        out.push_back(name);
      }
    }
    return out;
  });
  // Here the call as a whole failed, so no change is known for certain: each pool is logged and no
  // recovery pass is requested.
  if (!changed) {
    for (const auto& [name, consuming] : pools)
      NLOG_ERROR(kLogTarget, "VI host inventory: update_pool_consuming_status failed pool={}: {}", name,
                 changed.error().text());
    co_return;
  }
  for (const auto& name : *changed) {
    NLOG_INFO(kLogTarget,
              "RECOVERY: pool consuming transition (host-inventory), requesting pass (trigger=pool_consuming, pool={})",
              name);
    // Asked once for each changed pool, after the database work has ended; without a recovery
    // object the transition is only logged.
    if (in.ctx.recovery) co_await in.ctx.recovery->request_recovery_pass("pool_consuming");
  }
}

// The reported statuses into vm.status_map, and the VMs into the round's agent list.
boost::asio::awaitable<void> record_statuses(const AgentReply& in, const stores::ViRecord& vi,
                                             const std::vector<InventoryItem>& items, const core::Uuid& round) {
  const ReplyAreaContext& ctx = in.ctx;
  std::vector<std::int32_t> ids;
  ids.reserve(items.size());
  for (const auto& item : items) ids.push_back(item.vm_id);
  // Stays empty when the read fails. Each VM then takes the unknown branch below: it still enters
  // the round's list, but no status is written for it.
  std::map<std::int32_t, vm_db::VmStatusInfo> info;
  if (auto read = co_await in.db.with_connection([&](db::Tx& tx) { return vm_db::fetch_vm_status_info(tx, ids); }); read)
    info = std::move(*read);
  else
    NLOG_ERROR(kLogTarget, "VI_REPLY: fetch_vm_status_info failed: {}", read.error().text());

  const bool host = vi.method == kHostInventory;
  // The report as it stood when this reply's record was read, so without this reply's own items,
  // which are merged only later. It may be null, which localhost_statuses accepts.
  const json* stored = vi.reply ? json_at(*vi.reply, {"data"}) : nullptr;
  const auto localhost = host ? localhost_statuses(stored, items) : std::map<std::int32_t, std::int32_t>{};

  // A VM shown migrating keeps that status while its migration is in flight.
  std::vector<std::int32_t> migrating;
  for (const auto& item : items) {
    auto it = info.find(item.vm_id);
    if (it != info.end() && it->second.status_id == kStatusMigrating) migrating.push_back(item.vm_id);
  }
  // Stays empty when the lookup fails; the guard below then holds nothing back and the agent's
  // status overwrites a migrating one.
  std::unordered_set<std::int32_t> in_flight;
  if (!migrating.empty()) {
    const auto& config = ctx.config;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The grace counts as at least one second. With a time-out of 600, a grace of 0 and now at
    // 10000, the cutoff is 10000 - 601 = 9399.
    const std::int64_t cutoff =
        now - (config.async_request_timeout_secs + std::max<std::int64_t>(config.async_store_grace_secs, 1));
    auto found = co_await ctx.stores.vi().vm_ids_in_flight(migrating, {"vm-migration"}, cutoff);
    if (found)
      in_flight = std::move(*found);
    else
      NLOG_ERROR(kLogTarget, "VI_REPLY: vm_ids_in_flight failed, migration status guard is off: {}",
                 found.error().to_string());
  }

  auto written = co_await in.db.with_connection([&](db::Tx& tx) -> Result<void, db::DbError> {
    for (const auto& item : items) {
      // Done before the check for unknown ids, so that a VM the agents list but vm.machine lacks
      // is still part of the round's comparison.
      if (auto r = vm_db::insert_inventory_host_item(tx, round, item.vm_id); !r)
        NLOG_ERROR(kLogTarget, "VI_REPLY: insert_inventory_host_item failed vm_id={}: {}", item.vm_id, r.error().text());
      auto it = info.find(item.vm_id);
      if (it == info.end()) {
        NLOG_ERROR(kLogTarget, "VI_REPLY: unknown vm_id={}, agent_status={} — not in vm.machine", item.vm_id, item.status);
        continue;
      }
      std::int32_t status = item.status;
      auto local = localhost.find(item.vm_id);
      // An item of another pool takes the status localhost gave for the same VM, from this reply
      // or an earlier one. If "p1" reports VM 42 with 8 and localhost reports it with 3, both
      // items lead to 3, whatever their order within the reply.
      if (host && item.pool != kLocalhost && local != localhost.end()) status = local->second;
      const auto& known = it->second;
      // Spares a write when nothing changes. A VM with no stored status never compares equal, so
      // its first status is written.
      if (known.status_id == status) continue;
      // Both conditions are needed: a VM still shown migrating with no migration in flight takes
      // the agent's status, so it cannot be stuck in the migrating one.
      if (known.status_id == kStatusMigrating && in_flight.contains(item.vm_id)) {
        NLOG_DEBUG(kLogTarget,
                   "VI_REPLY: status_map not overwritten for vm_id={} (agent_status={}), cold migration in flight",
                   item.vm_id, status);
        continue;
      }
      // Affects the log only; remote and local VMs are written alike below.
      if (known.is_remote) {
        if (local != localhost.end())
          NLOG_DEBUG(kLogTarget, "VI_REPLY: remote vm_id={} status_map update via localhost: db_status={} → {}",
                     item.vm_id, optional_text(known.status_id), status);
        else
          NLOG_DEBUG(kLogTarget, "VI_REPLY: remote vm_id={} status_map update: db_status={} → {}", item.vm_id,
                     optional_text(known.status_id), status);
      }
      // A failed write is logged and the remaining VMs still get their turn, since the lambda
      // itself reports success.
      if (auto r = vm_db::upsert_vm_status(tx, item.vm_id, status, 100); !r)
        NLOG_ERROR(kLogTarget, "VI_REPLY: upsert_vm_status failed vm_id={}: {}", item.vm_id, r.error().text());
    }
    return {};
  });
  if (!written) {
    for (const auto& item : items)
      NLOG_ERROR(kLogTarget, "VI_REPLY: upsert_vm_status failed vm_id={}: {}", item.vm_id, written.error().text());
  }
}

// The differences of a "vm-inventory" round between vm.machine and the agents' lists.
boost::asio::awaitable<std::vector<vm_db::InventoryMapRow>> round_differences(const AgentReply& in,
                                                                              const core::Uuid& round) {
  auto read = co_await in.db.with_connection([&](db::Tx& tx) -> Result<std::vector<vm_db::InventoryMapRow>, db::DbError> {
    // Adds the database's side of the round, which the map read next compares with the agents'
    // side. If this fails, the map is read all the same.
    if (auto r = vm_db::insert_inventory_mgmt(tx, round); !r)
      NLOG_ERROR(kLogTarget, "VI_REPLY: insert_inventory_mgmt failed: {}", r.error().text());
    return vm_db::fetch_inventory_map(tx, round);
  });
  if (!read) {
    NLOG_ERROR(kLogTarget, "VI_REPLY: inventory_map failed: {}", read.error().text());
    // The client then gets its answer with an empty discrepancy list instead of an error.
    co_return std::vector<vm_db::InventoryMapRow>{};
  }
  co_return std::move(*read);
}

// What follows a complete round, outside the reply lock and after the client's answer: the
// wanted VMs are woken, VMs no agent reported are logged, the recovery pass ends. A failure of one
// step does not keep the next from running.
boost::asio::awaitable<void> after_round(const ReplyAreaContext& ctx, const FollowUpSender& send,
                                         std::optional<json> params, json report) {
  // The report and params are taken by value, so the coroutine keeps its own copies across its
  // suspensions; ctx and send are references and must outlive it.
  if (auto woken = co_await wakeup_wanted_vms(ctx, send, alive_vm_ids(report)); !woken)
    NLOG_ERROR(kLogTarget, "VI_REPLY: wakeup_wanted_vms failed: {}", woken.error().to_string());
  // Called for both methods, but it ends at once when the request named no online nodes.
  co_await check_orphaned_vms(ctx, params, report);
  if (ctx.recovery) co_await ctx.recovery->end_recovery_pass();
}

}  // namespace

std::optional<std::int32_t> inventory_key_id(std::string_view key) { return signed_decimal<std::int32_t>(key); }

// The lower bound keeps service VMs and negative ids out of the items, and so out of the report
// and the status writes: "29" gives none, "+30" gives 30.
std::optional<std::int32_t> inventory_vm_id(std::string_view key) {
  auto id = inventory_key_id(key);
  if (!id || *id < vm_db::kFirstUserVmId) return std::nullopt;
  return id;
}

// The zero stands for unreadable input as well as for a reported 0, and callers cannot tell them
// apart: "+3" gives 3, while 3.0, true and "3 " give 0.
std::int64_t inventory_status_wide(const json& value) {
  if (auto v = json_i64(value)) return *v;
  if (value.is_string()) {
    if (auto v = signed_decimal<std::int64_t>(value.get_ref<const std::string&>())) return *v;
  }
  return 0;
}

std::int32_t inventory_status(const json& value) { return low32(inventory_status_wide(value)); }

std::vector<InventoryItem> collect_inventory_items(std::string_view method, std::int32_t hw_version,
                                                   const json& reply) {
  std::vector<InventoryItem> out;
  // An empty list is not a failure: the handler still counts the reply, so the round can complete
  // without its VMs.
  if (hw_version < 4 || (method != kVmInventory && method != kHostInventory)) {
    NLOG_DEBUG(kLogTarget, "VI_REPLY: unhandled method={} hw_version={}", method, hw_version);
    return out;
  }
  // Skips a missing or malformed "VMs" member and any key that is no user VM id, without giving up
  // the rest of the reply.
  auto take = [&](const json* vms, const std::optional<std::string>& pool) {
    if (vms == nullptr || !vms->is_object()) return;
    for (const auto& [key, status] : vms->items()) {
      if (auto id = inventory_vm_id(key)) out.push_back({key, pool, *id, inventory_status(status)});
    }
  };
  if (method == kVmInventory) {
    take(json_at(reply, {"result", "data", "VMs"}), std::nullopt);
    return out;
  }
  const json* data = json_at(reply, {"result", "data"});
  if (data == nullptr || !data->is_object()) return out;
  // Each pool is read on its own, so one without a usable "VMs" member does not affect the others.
  for (const auto& [pool, entry] : data->items()) take(json_at(entry, {"VMs"}), pool);
  return out;
}

void merge_inventory_items(json& data, const std::vector<InventoryItem>& items, std::string_view method) {
  // Anything but an object, such as the null of a report not begun yet, is replaced by an empty
  // one before members are added.
  if (!data.is_object()) data = json::object();
  const bool host = method == kHostInventory;
  for (const auto& item : items) {
    if (!host) {
      // Members go by the key as the agent wrote it, so "42" and "+42" stay two members although
      // both carry the id 42.
      data[item.vm_key] = json{{"id", item.vm_id}, {"status", item.status}};
      continue;
    }
    auto existing = data.find(item.vm_key);
    if (existing != data.end()) {
      const json* pool = json_at(*existing, {"pool"});
      // Makes the result independent of whether localhost comes first. A "p1" member is replaced
      // by a later localhost item, and a localhost member survives a later "p1" item. The first
      // localhost member also survives a second localhost item.
      if (pool != nullptr && pool->is_string() && pool->get_ref<const std::string&>() == kLocalhost) continue;
    }
    data[item.vm_key] = json{{"id", item.vm_id}, {"pool", item.pool ? json(*item.pool) : json(nullptr)},
                             {"status", item.status}};
  }
}

std::map<std::int32_t, std::int32_t> localhost_statuses(const json* report_data,
                                                        const std::vector<InventoryItem>& items) {
  std::map<std::int32_t, std::int32_t> out;
  if (report_data != nullptr && report_data->is_object()) {
    for (const auto& [key, entry] : report_data->items()) {
      const json* pool = json_at(entry, {"pool"});
      if (pool == nullptr || !pool->is_string() || pool->get_ref<const std::string&>() != kLocalhost) continue;
      const json* status = json_at(entry, {"status"});
      auto id = inventory_key_id(key);
      // Unlike inventory_status_wide, this does not turn an unreadable status into 0: the entry is
      // skipped and so cannot override another pool's status.
      auto value = status ? json_i64(*status) : std::nullopt;
      if (id && value) out[*id] = low32(*value);
    }
  }
  // Runs after the stored report, so that this reply's values replace older ones. Items of
  // "vm-inventory" have no pool and never match.
  for (const auto& item : items)
    if (item.pool == kLocalhost) out[item.vm_id] = item.status;
  return out;
}

std::vector<std::int32_t> alive_vm_ids(const json& report_data) {
  std::vector<std::int32_t> out;
  if (!report_data.is_object()) return out;
  for (const auto& [key, entry] : report_data.items()) {
    const json* status = json_at(entry, {"status"});
    auto id = inventory_key_id(key);
    // Compared at full width, so a status of 4294967299 is not taken for 3, though its low 32 bits
    // are 3.
    if (id && status && inventory_status_wide(*status) == 3) out.push_back(*id);
  }
  return out;
}

std::vector<std::int32_t> requested_node_ids(const std::optional<json>& params) {
  std::vector<std::int32_t> out;
  if (!params) return out;
  const json* ids = json_at(*params, {"online_node_ids"});
  if (ids == nullptr || !ids->is_array()) return out;
  // An entry that is no integer is skipped and the others are kept. Larger values are cut to 32
  // bits, so 4294967297 becomes node 1.
  for (const auto& id : *ids)
    if (auto v = json_i64(id)) out.push_back(low32(*v));
  return out;
}

core::Uuid inventory_round_id(std::string_view rpc_id) {
  if (auto id = core::Uuid::parse(rpc_id)) return *id;
  // Derived from the fixed namespace and the rpc_id alone, so replies handled separately reach the
  // same id without sharing anything.
  return core::Uuid::name_based_v5(core::Uuid(kRoundNamespace), rpc_id);
}

json inventory_response(std::string_view rpc_id, std::string_view method, const json& report_data,
                        const std::vector<vm_db::InventoryMapRow>& differences) {
  // Stays an empty object for "host-inventory", whose report is used only by the follow-up steps.
  json data = json::object();
  if (method == kVmInventory) {
    json vms = json::object();
    if (report_data.is_object()) {
      for (const auto& [key, entry] : report_data.items()) {
        const json* status = json_at(entry, {"status"});
        // A member with no status, or with one that is no integer, is still listed, with 0.
        vms[key] = status ? json_i64(*status).value_or(0) : 0;
      }
    }
    json discrepancy = json::array();
    for (const auto& row : differences) {
      // Service VMs are never reported by the agents' inventories.
      if (row.mgmt_side && *row.mgmt_side < vm_db::kFirstUserVmId) continue;
      // A side the row lacks becomes null: a row with 42 on the management side only gives [42,
      // null], while one with 12 there was skipped above.
      discrepancy.push_back(json::array({row.mgmt_side ? json(*row.mgmt_side) : json(nullptr),
                                         row.host_side ? json(*row.host_side) : json(nullptr)}));
    }
    data["VMs"] = std::move(vms);
    data["discrepancy"] = std::move(discrepancy);
  }
  return json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"data", std::move(data)}}}};
}

boost::asio::awaitable<void> check_orphaned_vms(const ReplyAreaContext& ctx, const std::optional<json>& params,
                                                const json& report_data) {
  const auto nodes = requested_node_ids(params);
  // With no nodes to check, the database is not queried.
  if (nodes.empty()) co_return;
  // Holds each id in the report whatever its status, so a VM reported as stopped is not logged as
  // an orphan.
  std::unordered_set<std::int32_t> reported;
  if (report_data.is_object()) {
    for (const auto& [key, entry] : report_data.items())
      if (auto id = inventory_key_id(key)) reported.insert(*id);
  }
  auto pg = ctx.postgres;
  auto rows = co_await pg.with_connection([&](db::Tx& tx) { return vm_db::fetch_active_vms_on_nodes(tx, nodes); });
  // Without the database's list nothing can be compared; the check ends with a log line and the
  // caller goes on to end the recovery pass.
  if (!rows) {
    NLOG_ERROR(kLogTarget, "host-inventory orphaned VM check failed: {}", rows.error().text());
    co_return;
  }
  std::vector<std::string> orphans;
  for (const auto& row : *rows)
    if (!reported.contains(row.vm_id))
      orphans.push_back(fmt::format("vm_id={} node={} ram={}", row.vm_id, row.node_id, row.memory_count));
  if (!orphans.empty())
    NLOG_WARN(kLogTarget, "host-inventory orphaned VMs detected: {} VMs with status=3 in DB but not reported by agents: [{}]",
              orphans.size(), fmt::join(orphans, ", "));
}

boost::asio::awaitable<Completion> handle_vi_inventory_reply(const AgentReply& in) {
  if (in.vi == nullptr || in.job == nullptr)
    co_return Completion::leave(
        {Level::Warn, kLogTarget, fmt::format("VI_REPLY: inventory reply without its records rpc_id={}", in.rpc_id)});
  const stores::ViRecord& vi = *in.vi;
  const stores::JobRecord& job = *in.job;
  // Tested before the database pool, since a probe's reply needs no database, and before counting,
  // so it never enters a report.
  if (is_liveness_probe(vi.params)) {
    NLOG_DEBUG(kLogTarget, "VI_REPLY: liveness probe reply rpc_id={}, no inventory processing", in.rpc_id);
    co_return Completion{.remove_job = true, .remove_record = true};
  }
  // Leaves before the reply is counted, so the round does not advance on a reply whose statuses
  // could not be recorded.
  if (!in.ctx.postgres.is_open())
    co_return Completion::leave({Level::Error, kLogTarget, "VI_REPLY: PostgreSQL pool not initialized"});

  const core::Uuid round = inventory_round_id(in.rpc_id);
  std::vector<InventoryItem> items;
  // An agent's error adds no VMs but still goes on to be counted, so one failing agent does not
  // keep the round from completing.
  if (in.body.is_object() && in.body.contains("error")) {
    NLOG_DEBUG(kLogTarget, "VI_REPLY: error response method={}", vi.method);
  } else {
    co_await update_pool_states(in, vi.method, in.body);
    items = collect_inventory_items(vi.method, vi.hw_version, in.body);
    // Must come before accumulate: once this reply is counted, another one may complete the round
    // and read the rows written here.
    if (!items.empty()) co_await record_statuses(in, vi, items, round);
  }

  // The merge depends only on the report passed in and on the lambda's own copy of the items, and
  // it uses the method the store passes, not the one in this reply's record.
  auto counted = co_await in.ctx.stores.vi().accumulate(in.rpc_id, [items](json previous, std::string_view method) {
    merge_inventory_items(previous, items, method);
    return previous;
  });
  if (!counted)
    co_return Completion::leave({Level::Error, kLogTarget,
                                 fmt::format("VI_REPLY: inventory reply not counted rpc_id={}: {}", in.rpc_id,
                                             counted.error().to_string())});
  if (counted->state == stores::ViAccumulation::State::Absent) co_return Completion::leave({});
  NLOG_DEBUG(kLogTarget, "VI_REPLY: processed={}/{} method={}", counted->count, counted->required, counted->method);
  // Further replies are still awaited; the records stay and the client gets no answer yet.
  if (counted->state == stores::ViAccumulation::State::Counted) co_return Completion::leave({});

  NLOG_INFO(kLogTarget, "Completing VI inventory");
  std::vector<vm_db::InventoryMapRow> differences;
  if (counted->method == kVmInventory) differences = co_await round_differences(in, round);
  // Built from the merged report the store returned, as vi.reply predates this reply. It has to
  // run before the report is moved into the follow-up below.
  json response = inventory_response(in.rpc_id, counted->method, counted->data, differences);
  if (job.sync && !job.reply_to.empty())
    NLOG_DEBUG(kLogTarget, "VI_REPLY: publish sync reply reply_to={}", job.reply_to);
  Completion done = Completion::complete(std::move(response), 3, "VI_REPLY", {});
  done.remove_record = true;
  if (counted->method == kVmInventory || counted->method == kHostInventory) {
    // The closure owns the params and the report, as counted ends with this coroutine. The context
    // is held by pointer only and must still exist when the follow-up runs.
    done.then = [ctx = &in.ctx, params = std::move(counted->params),
                 report = std::move(counted->data)](const FollowUpSender& send) {
      return after_round(*ctx, send, params, report);
    };
  }
  co_return done;
}

}  // namespace ndd::callbacks::vm
