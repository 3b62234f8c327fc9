// What the backup dataset methods share: the paths a backup dataset may have, the pool and node
// that hold it, one command to that node's storage agent waited for in the handler, the readers of
// the agent's answers. The name rule, where a stream may go and the send-receive port pool are
// domain/backup/transfer_rules, shared with the VM backups.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "domain/backup/transfer_rules.hpp"
#include "error/dispatcher_error.hpp"
#include "frame/route_context.hpp"

namespace ndd::stores {
struct CallbackOutcome;
}  // namespace ndd::stores

namespace ndd::methods::backup {

// The name rule (domain/backup/transfer_rules), as the methods here read it.
using domain::backup::is_valid_backup_name;

struct BackupDatasetPath {
  std::string pool;
  std::string name;
};
// "<pool>/.backup/<name>", both names valid; else BackupDatasetInvalidPath quoting the whole text.
Result<BackupDatasetPath, error::DispatcherError> parse_backup_dataset_path(std::string_view text);

struct BackupPoolNode {
  std::string guid;
  std::string name;
  std::optional<std::string> lif;
  bool consuming = true;
  std::int32_t node_id = 0;
  std::string node_hostname;
};
// The pool of that name with the node serving it. Errors: BackupDbError (a statement failed),
// BackupDatasetPoolUnavailable quoting the pool (no such pool, not consuming, no serving node, or
// that node gone).
boost::asio::awaitable<Result<BackupPoolNode, error::DispatcherError>> resolve_backup_pool(frame::RouteContext& ctx,
                                                                                         std::string_view pool_name);

// One command to the storage agent of `node_id` under a fresh rpc_id, its job naming `job_method`
// (what the storage reply area hands to the waiting handler), waited for up to `timeout`. The job
// and the waiter are gone when it returns. An outcome whose reply carries `error` is not ok.
boost::asio::awaitable<Result<stores::CallbackOutcome, error::DispatcherError>> call_storage_and_wait(
    frame::RouteContext& ctx, std::int32_t node_id, std::string_view job_method, std::string_view agent_method,
    nlohmann::json params, std::chrono::seconds timeout);

// "/error/message" when it is a string, else "storage agent error".
std::string storage_error_message(const nlohmann::json& reply);
// The agent says the dataset exists already ("already exist", or a "create filesystem" failure
// ending in an error number).
bool is_already_exists_reply(const nlohmann::json& reply);
// The agent says the object is not there (code -52, or a message saying so).
bool is_not_found_reply(const nlohmann::json& reply);

// BackupFeatureDisabled unless the cluster option feature.backup is on.
Result<void, error::DispatcherError> backup_enabled(const frame::RouteContext& ctx);

// The send-receive port pool (domain/backup/transfer_rules).
using domain::backup::SendReceivePorts;

}  // namespace ndd::methods::backup
