// The storage agent's reply to the command of "vdc-storage-enable": the tenant's root dataset
// registered and its reservation confirmed, or the reservation released.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "callbacks/shared/reply_area.hpp"
#include "stores/contexts/storage.hpp"

namespace ndd::callbacks::storage::handlers {

inline constexpr std::string_view kVdcStorageLogTarget =
    "nivaro_dedezu_dispatcher::amqp::callbacks::storage::handlers::vdc_storage_enable";

// The dataset guid of a success reply (/result/data/fs_guid) when it is decimal text; none when
// it is missing, not a text or not a number.
std::optional<std::string> usable_fs_guid(const nlohmann::json& reply);

// The flow of a job whose method is "vdc-storage-enable". The agent succeeded (no "error",
// /result/code the integer 1) with a usable guid: the dataset row and the confirmation of the
// reservation in one transaction, so a reservation released meanwhile leaves no dataset row
// behind; the client gets {guid, name, vdc}. Any other outcome releases the reservation (not
// when the pending context is lost) and answers an error: the agent's reply without "method",
// or -45001 with the reason.
boost::asio::awaitable<Completion> vdc_storage_enable_reply(const AgentReply& in,
                                                            Decoded<stores::contexts::SanEnableContext> context);

}  // namespace ndd::callbacks::storage::handlers
