// The controller's answer to a tenant volume's creation: the reservation row of san.volume is
// confirmed when the controller created the volume and released when it did not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "callbacks/san/handlers/mod.hpp"

namespace ndd::callbacks::san::handlers {

// What "vdc-create-volume" keeps with its job: {"vdc","volume_id","pool_name","name","volname"}.
struct VolumeCreateContext {
  std::int32_t vdc = 0;
  std::int32_t volume_id = 0;
  std::string pool_name;
  std::string name;
  std::string volname;
};

std::optional<VolumeCreateContext> read_volume_create_context(const std::optional<std::string>& text);

boost::asio::awaitable<Result<std::int32_t, error::DispatcherError>> finish_volume_create_reply(
    const SanReplyContext& ctx, nlohmann::json reply, std::optional<std::int32_t> volume_id, bool controller_error,
    const std::string& rpc_id, db::PgPool pool, const JobRecord& job);

boost::asio::awaitable<FlowResult> handle_volume_create_reply(const SanReplyContext& ctx, const std::string& rpc_id,
                                                              const nlohmann::json& reply, const JobRecord& job);

}  // namespace ndd::callbacks::san::handlers
