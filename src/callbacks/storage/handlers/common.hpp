// What the storage reply flows share: the client reply writer and the filters of a dataset's
// properties.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/shared/context.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::callbacks::storage::handlers {

inline constexpr std::string_view kHandlersLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::storage::handlers";
// The VM creation and removal flows log under one target of their own.
inline constexpr std::string_view kVmLifecycleLogTarget =
    "nivaro_dedezu_dispatcher::amqp::callbacks::storage::handlers::vm_lifecycle";

// Publishes `response` (compact JSON) to `reply_to` with `rpc_id` as correlation id, whatever the
// response's own "id" says, through the one client reply writer. Errors: SerializationError when
// the response cannot be written, else the writer's own (the mgmt reply channel's) unchanged.
// Logs nothing and never retries.
boost::asio::awaitable<Result<void, error::DispatcherError>> storage_send_reply(const ReplyAreaContext& ctx,
                                                                              const nlohmann::json& response,
                                                                              std::string reply_to,
                                                                              std::string rpc_id);

// Keeps only the ZFS properties a client may see (the 46 names of kAllowedZfsProperties) among
// the members of `properties`; anything that is not an object is left as it is.
void retain_allowed_zfs_properties(nlohmann::json& properties);

// Drops the properties that tell where and how a dataset's encryption key is kept ("keylocation",
// "keyformat", "pbkdf2salt"): a caller limited to a vDC never sees them.
void drop_key_properties(nlohmann::json& properties);

}  // namespace ndd::callbacks::storage::handlers
