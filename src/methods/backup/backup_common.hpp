// What the backup dataset methods share: the names a backup dataset may have, the pool and node
// that hold it, one command to that node's storage agent waited for in the handler, the readers of
// the agent's answers, and where a backup stream may be sent.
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
#include "error/dispatcher_error.hpp"
#include "frame/port_source.hpp"
#include "frame/route_context.hpp"

namespace ndd::stores {
struct CallbackOutcome;
class SndRcvPorts;
}  // namespace ndd::stores

namespace ndd::methods::backup {

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", beginning with a letter or a digit
// and holding no "..": a name the agent turns into a dataset or snapshot path, and that an option
// parser or a relative path must never read.
bool is_valid_backup_name(std::string_view name);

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

// Where a backup stream may go: an IP address written as such (neither unspecified nor
// multicast) or the host name of one of the cluster's nodes, and a port of the cluster's
// send-receive range. Errors: BackupTargetRefused quoting "<host>:<port>", BackupDbError.
boost::asio::awaitable<Result<void, error::DispatcherError>> check_send_target(frame::RouteContext& ctx,
                                                                             std::string_view host,
                                                                             std::uint16_t port);

// The send-receive port pool of the request stores, as a handler reaches it.
struct SendReceivePorts {
  const stores::RequestStores* stores = nullptr;
  static SendReceivePorts from(const frame::PortSource& source) { return SendReceivePorts{source.stores()}; }
  // InternalError "SndRcvPorts not initialized" without it.
  Result<std::shared_ptr<stores::SndRcvPorts>, error::DispatcherError> pool() const;
};

}  // namespace ndd::methods::backup
