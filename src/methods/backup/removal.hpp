// The removal both backup removal methods make: one command to the storage agent of the pool's
// node, an object already absent counting as removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"

namespace ndd::methods::backup {

struct BackupRemoval {
  std::string_view job_method;
  std::string_view agent_method;
  std::chrono::seconds timeout;
  std::string_view detail;    // "<agent method> '{}': {}", the object and the agent's message
  std::string_view line;      // the INFO line: rpc_id, the object, the node
  std::string_view log_target;
};

// {"message": "ok"} once the object is gone. Errors: the call's, BackupDatasetOpFailed.
boost::asio::awaitable<frame::MethodResult> remove_backup_object(frame::RouteContext& ctx, const BackupRemoval& how,
                                                                 std::int32_t node_id, std::string_view object,
                                                                 nlohmann::json agent_params);

}  // namespace ndd::methods::backup
