// The controller's answer to a tenant's iSCSI target creation: the target and its assignment to
// the tenant are registered once the controller created it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "callbacks/san/handlers/mod.hpp"

namespace ndd::callbacks::san::handlers {

// What "vdc-storage-iscsi-configure" keeps with its job:
// {"vdc","qn","pool_name","pool_guid","auth_group"}; pool_guid is a decimal number in text.
struct IscsiConfigureContext {
  std::int32_t vdc = 0;
  std::string qn;
  std::string pool_name;
  std::string pool_guid;
  std::optional<std::int32_t> auth_group;
};

// Nothing also when pool_guid is no decimal number.
std::optional<IscsiConfigureContext> read_iscsi_configure_context(const std::optional<std::string>& text);

boost::asio::awaitable<Result<std::int32_t, error::DispatcherError>> finish_iscsi_configure_reply(
    const SanReplyContext& ctx, nlohmann::json reply, std::optional<std::int32_t> vdc, std::optional<std::string> qn,
    bool controller_error, const std::string& rpc_id, db::PgPool pool, const JobRecord& job);

boost::asio::awaitable<FlowResult> handle_iscsi_configure_reply(const SanReplyContext& ctx, const std::string& rpc_id,
                                                                const nlohmann::json& reply, const JobRecord& job);

}  // namespace ndd::callbacks::san::handlers
