/*
 * Gives the disk methods their name checks, guard keys and two ways to reach a node-side agent.
 * relay_disk_command stores both records and leaves the answer to the reply area, while ask_node
 * waits for the answer itself. relay_guarded_disk_command puts a guard entry in front of the
 * former: the entry is taken before anything is stored or sent, and stays past the handler only
 * when the relay succeeded. The guard works only if methods that name the same disk arrive at the
 * same key, which is the task of the *_guard_resource functions.
 */
#include "methods/node/pd_disk.hpp"

#include <re2/re2.h>

#include "amqp/message_context.hpp"
#include "core/types/patterns.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "error/node.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"
#include "publish/nodeside.hpp"
#include "stores/node.hpp"
#include "stores/pd_guard.hpp"
#include "stores/request_stores.hpp"

namespace ndd::methods::node {

namespace {

// Compiled once on first use and never freed (see core/types/patterns.cpp); the patterns are
// constants, so building them cannot fail.
const re2::RE2& compile(std::string_view text) {
  return *new re2::RE2(re2::StringPiece(text.data(), text.size()));
}

}  // namespace

// The function's static keeps the compiled pattern, so later calls only match against it. The two
// checks below work the same way.
bool is_disk_path(std::string_view text) {
  static const re2::RE2& pattern = compile(kDiskPathPattern);
  return core::types::matches(pattern, text);
}

bool is_ctl_serial(std::string_view text) {
  static const re2::RE2& pattern = compile(kCtlSerialPattern);
  return core::types::matches(pattern, text);
}

bool is_pool_member(std::string_view text) {
  static const re2::RE2& pattern = compile(kPoolMemberPattern);
  // The length is tested first, so an overlong text never reaches the pattern.
  return text.size() <= kPoolMemberMaxLength && core::types::matches(pattern, text);
}

// Strips the front, then the end: "/dev/da1.nop" and "da1" both give "da1", while "gpt/label"
// comes back unchanged. The result is a view into the caller's text and must not outlive it.
std::string_view disk_base_name(std::string_view name) {
  if (name.starts_with("/dev/")) name.remove_prefix(5);
  if (name.ends_with(".nop")) name.remove_suffix(4);
  return name;
}

std::optional<std::string> node_id_failure(std::int32_t node_id) {
  if (node_id >= 1) return std::nullopt;
  return params::range_failure("node_id", 1, node_id);
}

std::optional<std::string> node_id_failure(std::optional<std::int32_t> node_id) {
  if (!node_id) return std::nullopt;
  return node_id_failure(*node_id);
}

// Both reads run in the caller's transaction; the first that fails ends the function with its
// error. A disk or role that is merely absent is no error and comes back as an empty optional.
Result<DiskAndSpareRole, db::DbError> disk_and_spare_role(db::Tx& tx, std::int32_t node_id, std::string_view path) {
  auto disk = db::entities::storage::fetch_disk_identity_by_device(tx, node_id, path);
  if (!disk) return unexpected(std::move(disk.error()));
  auto spare = db::entities::storage::resolve_lifecycle_id(tx, db::entities::storage::kDiskRoleSpare);
  if (!spare) return unexpected(std::move(spare.error()));
  return DiskAndSpareRole{std::move(*disk), *spare};
}

// Unlike disk_base_name this keeps "/dev/", so "/dev/da1.nop" and "/dev/da1" share the key
// "/dev/da1".
std::string disk_guard_resource(std::string_view device_path) {
  if (device_path.ends_with(".nop")) device_path.remove_suffix(4);
  return std::string(device_path);
}

std::string ctl_serial_guard_resource(std::string_view ctl_serial) {
  // A blank appears in no path, pool name or serial.
  return "ctl_serial " + std::string(ctl_serial);
}

// Rebuilds a full path from the bare name and tests it. "da1.nop" becomes "/dev/da1", the key a
// command on that disk takes; "gpt/label" becomes "/dev/gpt/label", which is no disk path, so its
// key is "member gpt/label".
std::string replaced_guard_resource(std::string_view pool_member) {
  std::string path = "/dev/" + std::string(disk_base_name(pool_member));
  if (is_disk_path(path)) return disk_guard_resource(path);
  return "member " + std::string(pool_member);
}

PdGuardHold::~PdGuardHold() {
  if (kept_) return;
  for (const auto& resource : taken_) guard_->release(node_id_, resource, owner_);
}

// The resource is noted only after the guard granted it, so the destructor never releases an entry
// that another request holds.
bool PdGuardHold::take(std::string resource) {
  if (!guard_->try_acquire(node_id_, resource, owner_)) return false;
  taken_.push_back(std::move(resource));
  return true;
}

boost::asio::awaitable<frame::MethodResult> relay_disk_command(frame::RouteContext& ctx, DiskCommand command,
                                                                    PdGuardHold* hold) {
  const std::string rpc_id = ctx.request.id.to_string();
  const nlohmann::json body = publish::agent_request_body(rpc_id, command.agent_method, std::move(command.command_params));
  // Built before the relay, so a command that cannot be built fails with no record stored.
  auto message = publish::build_nodeside_command(ctx.config(), command.node_id, rpc_id, body);
  if (!message) co_return unexpected(std::move(message.error()));
  publish::log_nodeside_command(*message, command.node_id, rpc_id, body);

  stores::NodeRecord record{.rpc_id = rpc_id,
                            .method = std::string(ctx.method()),
                            .params = std::move(command.record_params),
                            .nodes = 1,
                            .single_node = command.node_id};
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(ctx.method()),
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .processed = 0,
                        .required = 1,
                        .errors = 0};
  if (command.record_uid) job.uid = ctx.caller.uid;
  auto relayed = co_await ctx.relay(frame::Pending{std::move(job), std::move(record)},
                                    frame::AgentCommand{frame::AgentPool::Nodeside, std::move(*message)});
  // A failed relay returns before keep(), which leaves the entries to the hold's destructor.
  // Calling keep() any earlier would let them outlive a request that no node will answer.
  if (!relayed) co_return relayed;
  if (hold != nullptr) hold->keep();
  NLOG_INFO(ctx.log_target(), "{}", command.relayed_line);
  co_return relayed;
}

boost::asio::awaitable<Result<stores::CallbackOutcome, error::DispatcherError>> ask_node(
    frame::RouteContext& ctx, std::int32_t node_id, const std::string& key, std::string_view job_method,
    std::string_view agent_method, nlohmann::json params, std::chrono::milliseconds timeout) {
  const nlohmann::json body = publish::agent_request_body(key, agent_method, std::move(params));
  auto message = publish::build_nodeside_command(ctx.config(), node_id, key, body);
  if (!message) co_return unexpected(std::move(message.error()));
  publish::log_nodeside_command(*message, node_id, key, body);
  // Unlike a relayed command this stores a job alone, without a node record, and its node_list
  // holds the node's id as text.
  stores::JobRecord job{.rpc_id = key,
                        .method = std::string(job_method),
                        .processed = 0,
                        .required = 1,
                        .errors = 0,
                        .node_list = {std::to_string(node_id)}};
  co_return co_await ctx.call(frame::Pending{std::move(job)},
                              frame::AgentCommand{frame::AgentPool::Nodeside, std::move(*message)}, timeout);
}

Result<stores::PdGuard*, error::DispatcherError> PdGuards::table() const {
  if (!stores_) return unexpected(stores_.error());
  return &(*stores_)->pd_guard();
}

boost::asio::awaitable<frame::MethodResult> relay_guarded_disk_command(frame::RouteContext& ctx,
                                                                            std::string resource, DiskCommand command) {
  auto guard = ctx.port<PdGuards>().table();
  if (!guard) co_return unexpected(std::move(guard.error()));
  // The hold lives in this coroutine's frame and the relay is awaited here, so the pointer passed
  // down stays valid throughout. Returning the awaitable without awaiting it would end the hold
  // too early.
  PdGuardHold hold(**guard, command.node_id, ctx.request.id.to_string());
  if (!hold.take(std::move(resource))) co_return unexpected(error::NodeError::PdDiskBusy());
  co_return co_await relay_disk_command(ctx, std::move(command), &hold);
}

}  // namespace ndd::methods::node
