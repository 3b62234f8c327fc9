/*
 * Turns a source VM's disk and port rows into the clone's, renders the storage agent's command and
 * hands it over together with its pending records. Slots exist in two numberings: clients count
 * from 1, while stored and sent values are shifted by 9 for disks and by 4 for ports. Disk objects
 * and port inputs use the client's numbering, and the shift is added back when the command is
 * built. Nothing here takes the source's lock; the rollback guard releases it and deletes the
 * clone, and publish_clone_create undoes neither by itself when it fails.
 */
#include "methods/vm/clone_support.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/vm/deletion.hpp"
#include "db/entities/vm/status.hpp"
#include "db/pool.hpp"
#include "frame/agent_call.hpp"
#include "frame/route_context.hpp"
#include "error/vm.hpp"
#include "methods/vm/owned_vm_lock.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/log_body.hpp"
#include "publish/message.hpp"
#include "publish/storage.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::vm {

using error::DispatcherError;
using error::VmError;
using nlohmann::json;
namespace vmdb = db::entities::vm;
namespace netdb = db::entities::network;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_clone";
constexpr std::string_view kCommand = "vms-create";
constexpr std::int64_t kGiB = 1073741824;
// Client disk slot 1 is stored as 10; client port slots 1 to 5 are stored as 5 to 9.
constexpr std::int32_t kDiskSlotOffset = 9;
constexpr std::int32_t kPortSlotOffset = 4;
constexpr std::int32_t kFirstClientSlot = 1;
constexpr std::int32_t kLastClientSlot = 5;
constexpr std::int32_t kCreatingStatus = 7;

bool client_slot(std::int32_t slot) { return slot >= kFirstClientSlot && slot <= kLastClientSlot; }

}  // namespace

std::int64_t clone_disk_gib(const std::vector<vmdb::VmV4DiskRow>& disks) {
  std::int64_t sum = 0;
  for (const auto& d : disks) sum += d.volsize.value_or(0);
  // Dividing after the sum matters: two disks of 1.5 GiB count as 3 GiB, where dividing each one
  // first would give 2.
  return sum / kGiB;
}

json clone_disk_object(const vmdb::VmV4DiskRow& disk, const std::string& origin_zvol, std::int32_t sequence,
                       std::int64_t incarnation) {
  json out = json::object();
  // Stored slot 10 becomes 1 here; clone_create_params adds the 9 again, so an object from here
  // must pass through it before it is sent.
  out["slot"] = disk.slot - kDiskSlotOffset;
  out["size"] = disk.volsize.value_or(0);
  out["sequence"] = sequence;
  if (disk.mbps_limit) out["mbps_limit"] = *disk.mbps_limit;
  if (disk.iops_limit) out["iops_limit"] = *disk.iops_limit;
  out["sector_size"] = {{"logical", disk.sector_logical.value_or(512)},
                        {"physical", disk.sector_physical.value_or(4096)}};
  out["origin_zvol"] = origin_zvol;
  out["incarnation"] = incarnation;
  return out;
}

Result<std::vector<netdb::NetworkPortInput>, std::string> clone_port_inputs(const std::vector<vmdb::VmV4PortRow>& ports) {
  // Indexed by the client slot itself, hence one element more than the last slot; index 0 stays
  // unused.
  std::array<bool, kLastClientSlot + 1> taken{};
  const auto source_slot = [](const vmdb::VmV4PortRow& p) -> std::optional<std::int32_t> {
    if (!p.slot) return std::nullopt;
    const std::int32_t s = *p.slot - kPortSlotOffset;
    return client_slot(s) ? std::optional(s) : std::nullopt;
  };
  // The slots that source ports keep are marked before any free one is handed out. With stored
  // slots none and 5, the first port must get 2, because the second keeps 1; a single pass would
  // give 1 to both.
  for (const auto& p : ports)
    if (auto s = source_slot(p)) taken[static_cast<std::size_t>(*s)] = true;

  std::vector<netdb::NetworkPortInput> out;
  out.reserve(ports.size());
  for (const auto& p : ports) {
    netdb::NetworkPortInput in;
    in.network_id = p.network_id;
    in.ratelimit_mbits = p.ratelimit_mbits;
    in.ip_guard = p.ip_guard.value_or(true) ? 1 : 0;
    // An address family the source port lacks, whether unset or empty text, is skipped for the
    // clone too.
    in.skip_v4 = !p.address || p.address->empty();
    in.skip_v6 = !p.address_v6 || p.address_v6->empty();
    if (auto s = source_slot(p)) {
      in.slot = *s;
    } else {
      // The bound is tested before the array is read, so the search stops at 6 when slots 1 to 5
      // are all taken, and that value is the sign for the refusal below.
      std::int32_t free = kFirstClientSlot;
      while (free <= kLastClientSlot && taken[static_cast<std::size_t>(free)]) ++free;
      if (free > kLastClientSlot)
        return unexpected(fmt::format("no free slot for the port on network {} (source slot {})", p.network_id,
                                      p.slot ? std::to_string(*p.slot) : std::string("none")));
      // Marked at once, so that the next port without a usable slot moves on to another one.
      taken[static_cast<std::size_t>(free)] = true;
      NLOG_INFO(kLogTarget, "vms-clone: port on network {} has source slot {}; the clone's port takes slot {}",
                p.network_id, p.slot ? std::to_string(*p.slot) : std::string("none"), free);
      in.slot = free;
    }
    out.push_back(std::move(in));
  }
  return out;
}

// Optional values that are unset leave their key out of the object instead of sending null.
json clone_nic_object(const netdb::CreatedVmPort& port) {
  json out = json::object();
  out["slot"] = port.slot + kPortSlotOffset;
  out["network_id"] = port.network_id;
  out["mac"] = port.mac;
  out["vale_switch_name"] = port.vale_switch_name;
  out["port_id"] = port.port_id;
  out["ip_guard"] = port.ip_guard;
  if (port.address) out["address"] = *port.address;
  if (port.gw) out["GW"] = *port.gw;
  if (port.net_mask) out["netmask"] = *port.net_mask;
  if (port.ci_netmask) out["ci_netmask"] = *port.ci_netmask;
  if (port.net_cidr) out["net_cidr"] = *port.net_cidr;
  if (port.mtu) out["mtu"] = *port.mtu;
  if (port.ratelimit_mbits) out["ratelimit_mbits"] = *port.ratelimit_mbits;
  return out;
}

// Works on copies of the disk objects, so the clone's own list keeps the client's numbering and a
// second call gives the same slots rather than shifting them twice.
json clone_create_params(const CloneCreate& c) {
  json nics = json::array();
  for (const auto& p : c.ports) nics.push_back(clone_nic_object(p));
  json disks = json::array();
  for (json d : c.disks) {
    if (d.is_object()) {
      // Client slot 1 goes out as 10. An object without an integer slot is passed on unchanged.
      auto slot = d.find("slot");
      if (slot != d.end() && slot->is_number_integer()) *slot = slot->get<std::int64_t>() + kDiskSlotOffset;
    }
    disks.push_back(std::move(d));
  }
  json out = json::object();
  out["id"] = c.vm_id;
  out["name"] = c.name;
  if (c.description) out["description"] = *c.description;
  out["ram"] = c.memory;
  out["cpus"] = c.cpus;
  out["vdc_id"] = c.vdc;
  out["os_profile"] = c.os_profile.to_string();
  out["pool"] = c.pool_guid;
  out["pool_name"] = c.pool_name;
  out["os_type"] = c.os_type;
  out["net_link_pattern"] = c.profile.net_link_pattern;
  out["zero_based_link"] = c.profile.zero_based_link != 0;
  out["default_shell"] = c.profile.default_shell;
  out["os_name"] = c.profile.os_name;
  out["gc_id"] = c.profile.gc_id;
  out["gc_name"] = c.profile.gc_name;
  out["guest"] = c.guest;
  out["service_id"] = c.service;
  out["cpu_priority"] = c.cpu_priority;
  out["vnc"] = {{"host", c.lif}, {"width", 800}, {"height", 600}, {"port", c.vnc_port}, {"text_port", c.text_port}};
  out["network_ports"] = std::move(nics);
  out["disks"] = std::move(disks);
  return out;
}

// Takes its own copy, so the caller's params keep the real passwords for the agent. When there is
// no guest object or no users object the copy comes back as it is, and a user without a password
// gains no key.
json with_guest_passwords_masked(json params) {
  auto guest = params.find("guest");
  if (guest == params.end() || !guest->is_object()) return params;
  auto users = guest->find("users");
  if (users == guest->end() || !users->is_object()) return params;
  for (auto& [name, user] : users->items()) {
    if (!user.is_object()) continue;
    if (auto password = user.find("password"); password != user.end()) *password = std::string(publish::kMasked);
  }
  return params;
}

// Belongs to the clone, unlike the job record, whose vm_id is the source. Both carry the same
// rpc_id and method and expect one job.
stores::ViRecord clone_vi_record(const CloneCreate& c, const json& params) {
  return stores::ViRecord{.rpc_id = c.rpc_id,
                          .method = std::string(kCommand),
                          .hw_version = 4,
                          .api_version = 4,
                          .vm_id = c.vm_id,
                          .params = with_guest_passwords_masked(params),
                          .reply = std::nullopt,
                          .jobs_processed = 0,
                          .jobs_required = 1,
                          .jobs_done = 0,
                          .jobs2run = 0,
                          .pool_guid = c.pool_guid,
                          .pool_name = c.pool_name};
}

// Naming the source with vm_locked set is what ties the lock to this job; the clone's id here
// would point the record at a VM whose lock was not the one taken.
stores::JobRecord clone_job_record(const CloneCreate& c) {
  return stores::JobRecord{.rpc_id = c.rpc_id,
                           .method = std::string(kCommand),
                           .reply_to = c.reply_to,
                           .sync = c.sync,
                           .processed = 0,
                           .required = 1,
                           .errors = 0,
                           .vm_id = c.source_id,
                           .vm_locked = true};
}

boost::asio::awaitable<Result<void, DispatcherError>> publish_clone_create(frame::RouteContext& ctx,
                                                                          const CloneCreate& c) {
  using R = Result<void, DispatcherError>;
  const json params = clone_create_params(c);

  auto nodes = co_await frame::method_tx(
      ctx.db, frame::text_as<&VmError::CloneDbError>,
      [](db::Tx& tx) { return db::entities::storage::fetch_pool_current_nodes(tx); }, frame::TxMode::Connection);
  if (!nodes) co_return R(unexpected(std::move(nodes.error())));
  // The lookup is by the pool's guid, while the refusal names the pool by its name. It comes
  // before the status change, so a pool without a node leaves the clone's status untouched.
  const auto node = nodes->find(c.pool_guid);
  if (node == nodes->end()) co_return R(unexpected(VmError::CreatePoolNodeNotFound(c.pool_name)));

  // A failure here is only logged and the command still goes out: the status is not a condition
  // for creating the clone.
  auto status = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return vmdb::update_vm_status(tx, c.vm_id, kCreatingStatus, 0); });
  if (!status)
    NLOG_ERROR(kLogTarget, "vms-clone: update_vm_status(creating) failed vm_id={}: {}", c.vm_id, status.error().text());

  const json body = publish::agent_request_body(c.rpc_id, kCommand, params);
  auto message = publish::build_storage_command(ctx.config(), node->second, c.rpc_id, body);
  if (!message) co_return R(unexpected(std::move(message.error())));
  // Copied before the message is moved into the relay, because the log call after a successful
  // send still needs it.
  const publish::AgentRequestMessage sent = *message;
  // Only the record gets masked passwords; the body already built for the agent carries the params
  // unmasked.
  auto relayed = co_await ctx.relay(frame::Pending{clone_job_record(c), clone_vi_record(c, params)},
                                    frame::AgentCommand{frame::AgentPool::Storage, std::move(*message)});
  if (!relayed) co_return R(unexpected(std::move(relayed.error())));
  publish::log_storage_command(sent, node->second, c.rpc_id, body);
  NLOG_DEBUG(kLogTarget, "vms-clone: rpc_id={} src_vm_id={} vm_id={} pool={} node={} incarnation={} → published",
             c.rpc_id, c.source_id, c.vm_id, c.pool_name, node->second, c.incarnation);
  co_return R{};
}

namespace {

// Deletes the clone, then unlocks its source; false when a step failed (both are tried, each
// failure logged).
boost::asio::awaitable<bool> undo_clone(frame::CleanupPort port, std::int32_t clone_id, LockedVm source) {
  auto db = port.db();
  auto deleted = co_await db.tx([&](db::Tx& tx) { return vmdb::delete_vm(tx, clone_id); });
  if (!deleted)
    NLOG_ERROR(kLogTarget, "CLONE_ROLLBACK: delete_vm failed vm_id={} (VM row left behind): {}", clone_id,
               deleted.error().text());
  // Runs even when the delete failed, so a clone row left behind does not also keep the source
  // locked.
  const bool unlocked = co_await release_vm_lock(port, source);
  co_return deleted.has_value() && unlocked;
}

}  // namespace

frame::UndoToken roll_back_clone_on_failure(frame::RouteContext& ctx, std::int32_t clone_id, std::int32_t source_id) {
  // Tried once: a second unlock later could release a lock another request took meanwhile.
  auto tried = std::make_shared<bool>(false);
  // The step captures the cleanup port and plain values, not the context reference, so it can run
  // without touching the context. The flag is shared, so copies of the callable count as one
  // attempt.
  return ctx.on_failure([port = ctx.cleanup(), clone_id, source = LockedVm{ctx.log_target(), ctx.method(), source_id},
                         tried]() -> boost::asio::awaitable<void> {
    // The flag is set before the first suspension, so a second run that starts while the first is
    // still waiting returns at once.
    if (std::exchange(*tried, true)) co_return;
    (void)co_await undo_clone(port, clone_id, source);
  });
}

}  // namespace ndd::methods::vm
