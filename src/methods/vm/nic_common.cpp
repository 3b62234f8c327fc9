/*
 * Supplies the steps of a NIC change that goes through the storage agent: take the VM lock,
 * describe the VM, hand over the command. The flag from lock_vm_for_reply belongs in
 * StorageRelay::lock_taken, so that the job names a lock this request owns and no other. The
 * description is read with the caller's uid and grants. The request id serves as rpc_id in the
 * message, the VM agent record and the job, which ties the three together.
 */
#include "methods/vm/nic_common.hpp"

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/os_profile.hpp"
#include "db/entities/vm/view_json.hpp"
#include "db/entities/vm/views.hpp"
#include "db/pool.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "methods/vm/owned_vm_lock.hpp"
#include "publish/storage.hpp"
#include "stores/job.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::vm::nic {

using error::DispatcherError;
using frame::TxFailure;
using nlohmann::json;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kDefaultLinkPattern = "eth";

// Holds what one connection callback has read, so that the JSON is built after the callback has
// ended. The naming rule stays empty without an OS profile, without a rule, or when reading it
// fails.
struct V4View {
  vmdb::VmGetV4Row row;
  std::vector<vmdb::VmV4PortRow> ports;
  std::vector<vmdb::VmV4DiskRow> disks;
  std::optional<vmdb::VmNetLinkNamingRow> naming;
};

}  // namespace

boost::asio::awaitable<Result<bool, DispatcherError>> lock_vm_for_reply(frame::RouteContext& ctx, std::int32_t vm_id,
                                                                        DispatcherError (*db_error)(std::string text)) {
  // The former state comes back from the same call that sets the lock, so no separate read is
  // needed to tell whether another operation held it.
  auto previous = co_await frame::method_tx(
      ctx.db, [db_error](const db::DbError& e) { return db_error(e.text()); },
      [&](db::Tx& tx) { return vmdb::lock_vm_with_previous(tx, vm_id); }, frame::TxMode::Connection);
  if (!previous) co_return unexpected(std::move(previous.error()));
  // Absent: no VM row, nothing locked. Registered before anything else is awaited.
  const bool taken = previous->has_value() && !**previous;
  // A former value of false means this request took the lock. True or no value registers nothing,
  // since an undo step would then free a lock held by another operation.
  if (taken) release_vm_lock_on_failure(ctx, vm_id);
  co_return taken;
}

boost::asio::awaitable<Result<json, DispatcherError>> storage_vm_item(frame::RouteContext& ctx, std::int32_t vm_id,
                                                                     std::optional<std::int32_t> without_port,
                                                                     const DispatcherError& item_error) {
  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  // Database errors lose their own text here: the caller's item_error stands in for them.
  auto view = co_await frame::method_tx(
      ctx.db, [&item_error](const db::DbError&) { return item_error; },
      [&](db::Tx& tx) -> Result<V4View, TxFailure> {
        auto row = vmdb::fetch_vm_get_v4(tx, uid, vm_id, unrestricted);
        if (!row) return unexpected(std::move(row.error()));
        if (!*row) return unexpected(item_error);
        auto ports = vmdb::fetch_vm_v4_ports(tx, vm_id);
        if (!ports) return unexpected(std::move(ports.error()));
        auto disks = vmdb::fetch_vm_v4_disks(tx, vm_id);
        if (!disks) return unexpected(std::move(disks.error()));
        V4View out{std::move(**row), std::move(*ports), std::move(*disks), std::nullopt};
        // A rule that cannot be read counts as none.
        if (out.row.os_profile) {
          if (auto naming = vmdb::fetch_vm_net_link_naming(tx, out.row.os_type, *out.row.os_profile); naming)
            out.naming = std::move(*naming);
        }
        return out;
      },
      frame::TxMode::Connection);
  if (!view) co_return unexpected(std::move(view.error()));
  // Drops the port from the copy in memory, before the JSON is built from it. The port's database
  // row is not touched, so the agent is told of the VM as if the port were already gone.
  if (without_port) std::erase_if(view->ports, [&](const auto& p) { return p.port_id == *without_port; });
  json item = vmdb::build_vm_get_v4_json(view->row, vmdb::effective_hw_version(view->row), view->ports, view->disks,
                                         std::nullopt);
  // Pattern and numbering come from the same rule or both from the defaults, so they are not
  // mixed.
  item["net_link_pattern"] = view->naming ? view->naming->net_link_pattern : std::string(kDefaultLinkPattern);
  item["zero_based_link"] = view->naming ? view->naming->zero_based_link : true;
  co_return item;
}

boost::asio::awaitable<Result<void, DispatcherError>> relay_to_storage(frame::RouteContext& ctx, StorageRelay r) {
  using R = Result<void, DispatcherError>;
  const std::string rpc_id = ctx.request.id.to_string();
  // Built ahead of the records, so a message that cannot be built leaves nothing stored.
  auto message = publish::build_storage_command(ctx.config(), r.node, rpc_id, r.command);
  if (!message) co_return R(unexpected(std::move(message.error())));
  // A copy for the log line at the end, because the message itself is moved into the relay.
  const publish::AgentRequestMessage sent = *message;
  stores::ViRecord vi{.rpc_id = rpc_id,
                      .method = std::string(ctx.method()),
                      .vm_id = r.vm_id,
                      .params = std::move(r.vi_params),
                      .jobs_required = 1,
                      .pool_guid = std::move(r.pool_guid),
                      .pool_name = std::move(r.pool_name)};
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(ctx.method()),
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .required = 1};
  // The VM id and the lock flag are set together, and just for a lock this request took. For a
  // lock found held the job keeps its defaults, so nothing in it claims that lock.
  if (r.lock_taken) {
    job.vm_id = r.vm_id;
    job.vm_locked = true;
  }
  auto relayed = co_await ctx.relay(frame::Pending{std::move(job), std::move(vi)},
                                    frame::AgentCommand{frame::AgentPool::Storage, std::move(*message)});
  if (!relayed) co_return R(unexpected(std::move(relayed.error())));
  // Reached after the relay has succeeded, so a logged command is one that was handed over.
  publish::log_storage_command(sent, r.node, rpc_id, r.command);
  co_return R{};
}

}  // namespace ndd::methods::vm::nic
