/*
 * Provides the steps shared by backup dataset methods: the feature check, splitting a dataset
 * path, finding the node that serves a pool, sending that node's storage agent a command and
 * classifying its reply. The node_id found by resolve_backup_pool is the kind of id
 * call_storage_and_wait expects, and the reply readers share error_message to reach the text.
 * Failures come back as DispatcherError values, and no state is kept here between calls.
 */
#include "methods/backup/backup_common.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/integer.hpp"
#include "core/types/cluster_options.hpp"
#include "core/uuid.hpp"
#include "db/entities/node/node.hpp"
#include "db/entities/storage/backup_pool.hpp"
#include "db/tx.hpp"
#include "error/vm.hpp"
#include "frame/agent_call.hpp"
#include "frame/pending.hpp"
#include "publish/message.hpp"
#include "publish/storage.hpp"
#include "stores/callback_waiters.hpp"
#include "stores/job.hpp"
#include "stores/request_stores.hpp"
#include "stores/snd_rcv_ports.hpp"

namespace ndd::methods::backup {

using error::DispatcherError;
using error::VmError;
using nlohmann::json;

namespace {

// Changes only A to Z, independent of the locale; other bytes, such as those of UTF-8 text, stay
// as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Gives a pointer into reply, valid only while that object lives unchanged, or nullptr as soon as
// one level is missing or has the wrong type. Callers can therefore use get<std::string>() without
// a type error.
const json* error_message(const json& reply) {
  if (!reply.is_object()) return nullptr;
  const auto error = reply.find("error");
  if (error == reply.end() || !error->is_object()) return nullptr;
  const auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return nullptr;
  return &*message;
}

}  // namespace

Result<BackupDatasetPath, DispatcherError> parse_backup_dataset_path(std::string_view text) {
  std::vector<std::string_view> parts;
  // Empty segments are kept, so a doubled or trailing slash is not silently dropped.
  // "tank/.backup/vm1" has slashes at 4 and 12 and splits into "tank", ".backup" and "vm1";
  // "tank/.backup/vm1/" gives four parts and is refused.
  for (std::size_t start = 0;;) {
    const auto slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The size test comes first because the later ones index up to parts[2].
  if (parts.size() != 3 || parts[1] != ".backup" || !is_valid_backup_name(parts[0]) || !is_valid_backup_name(parts[2]))
    return unexpected(DispatcherError(VmError::BackupDatasetInvalidPath(std::string(text))));
  return BackupDatasetPath{std::string(parts[0]), std::string(parts[2])};
}

boost::asio::awaitable<Result<BackupPoolNode, DispatcherError>> resolve_backup_pool(frame::RouteContext& ctx,
                                                                                  std::string_view pool_name) {
  namespace storagedb = db::entities::storage;
  const std::string name(pool_name);
  auto pool = co_await ctx.db.with_connection([&](db::Tx& tx) { return storagedb::fetch_backup_pool(tx, name); });
  if (!pool) co_return unexpected(DispatcherError(VmError::BackupDbError(pool.error().text())));
  // The order matters: the row must exist before its members are read, and the current node must
  // be set before it is dereferenced below.
  if (!*pool || !(*pool)->consuming || !(*pool)->current_node)
    co_return unexpected(DispatcherError(VmError::BackupDatasetPoolUnavailable(name)));
  const std::int32_t node_id = *(*pool)->current_node;
  auto node = co_await ctx.db.with_connection([&](db::Tx& tx) { return db::entities::node::find_node_by_id(tx, node_id); });
  if (!node) co_return unexpected(DispatcherError(VmError::BackupDbError(node.error().text())));
  // The node is looked up in a second, separate with_connection call, so it may be gone although
  // the pool row still named it. That is answered like an unavailable pool.
  if (!*node) co_return unexpected(DispatcherError(VmError::BackupDatasetPoolUnavailable(name)));
  // The strings are moved out of the fetched row, which must not be read for them afterwards. A
  // node without a hostname yields an empty string.
  auto& row = **pool;
  co_return BackupPoolNode{.guid = std::move(row.guid),
                           .name = std::move(row.name),
                           .lif = std::move(row.lif),
                           .consuming = row.consuming,
                           .node_id = node_id,
                           .node_hostname = (*node)->hostname.value_or("")};
}

boost::asio::awaitable<Result<stores::CallbackOutcome, DispatcherError>> call_storage_and_wait(
    frame::RouteContext& ctx, std::int32_t node_id, std::string_view job_method, std::string_view agent_method,
    json params, std::chrono::seconds timeout) {
  // The same fresh id goes into the request body, the storage command and the job record, which is
  // what ties the agent's answer to this waiting call.
  const std::string rpc_id = core::Uuid::random_v4().to_string();
  const json body = publish::agent_request_body(rpc_id, agent_method, std::move(params));
  auto message = publish::build_storage_command(ctx.config(), node_id, rpc_id, body);
  if (!message) co_return unexpected(std::move(message.error()));
  // The job names the node, so only that node's agent may answer.
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(job_method),
                        .reply_to = "",
                        .sync = false,
                        .required = 1,
                        .node_list = {std::to_string(node_id)}};
  co_return co_await ctx.call(frame::Pending{std::move(job)},
                              frame::AgentCommand{frame::AgentPool::Storage, std::move(*message)},
                              std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
}

std::string storage_error_message(const json& reply) {
  if (const json* message = error_message(reply)) return message->get<std::string>();
  return "storage agent error";
}

// Matches on wording, not on an error code. "Cannot create filesystem 'x': 17" counts because the
// text after its last colon is a bare number, while "Cannot create filesystem 'x': permission
// denied" does not.
bool is_already_exists_reply(const json& reply) {
  const json* message = error_message(reply);
  if (message == nullptr) return false;
  const std::string lower = ascii_lower(message->get<std::string>());
  if (lower.find("already exist") != std::string::npos) return true;
  if (lower.find("create filesystem") == std::string::npos) return false;
  // Without a colon the tail is the whole message, which contains the words "create filesystem"
  // and so cannot pass the digits test.
  const auto colon = lower.rfind(':');
  std::string_view tail = colon == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(colon + 1);
  while (!tail.empty() && std::isspace(static_cast<unsigned char>(tail.front()))) tail.remove_prefix(1);
  while (!tail.empty() && std::isspace(static_cast<unsigned char>(tail.back()))) tail.remove_suffix(1);
  // The emptiness test is needed because all_of is true for an empty range; a message ending in a
  // colon would otherwise count as a match.
  return !tail.empty() && std::ranges::all_of(tail, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_not_found_reply(const json& reply) {
  if (!reply.is_object() || !reply.contains("error")) return false;
  const json& error = reply["error"];
  if (error.is_object()) {
    // Code -52 settles the question without looking at the text. Any other code is not final: the
    // message is still searched below.
    if (const auto code = error.find("code"); code != error.end())
      if (const auto n = core::json_integer<std::int64_t>(*code); n && *n == -52) return true;
  }
  const json* message = error_message(reply);
  if (message == nullptr) return false;
  const std::string lower = ascii_lower(message->get<std::string>());
  // The message was lowercased first, so the markers must be written in lower case to match.
  for (const std::string_view marker : {"does not exist", "doesn't exist", "not found", "no such"})
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

Result<void, DispatcherError> backup_enabled(const frame::RouteContext& ctx) {
  // Only 0 means off; every other value of the option lets the call proceed.
  if (ctx.cluster_options().backup == 0) return unexpected(DispatcherError(VmError::BackupFeatureDisabled()));
  return {};
}

}  // namespace ndd::methods::backup
