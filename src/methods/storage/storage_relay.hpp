// The tail every storage relay shares: the client's request (as the method rewrote it) sent to
// one node's storage agent, its job left waiting for the storage reply area.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "frame/route_context.hpp"
#include "error/storage.hpp"
#include "stores/contexts/storage.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::storage {

// The frame's method is the job's method and the log lines' prefix, its log target theirs.
struct StorageRelay {
  error::StorageError (*relay_failed)(std::string text);
  std::int32_t node_id = 0;
  stores::contexts::StorageRelayContext context;
  // A VM agent record kept beside the job (its reply completes both); none: the job alone.
  std::optional<stores::ViRecord> vi;
};

// Sends `forwarded` to the node's storage agent with the job (`context` as its internal). A failed
// build or publish: RelayFailed with its text; a store failure is returned as it is. Relayed: INFO
// "{method}: rpc_id={} → relayed" after the command's own line.
boost::asio::awaitable<frame::MethodResult> relay_storage_command(frame::RouteContext& ctx,
                                                                       const nlohmann::json& forwarded,
                                                                       StorageRelay relay);

}  // namespace ndd::methods::storage
