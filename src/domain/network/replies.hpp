// What a network change answers its client with, whether the network agents' replies complete it
// or the method answers at once because no node was online to ask.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ndd::domain::network {

// The verb of a "nets-" method: "nets-create" gives "create".
std::string_view nets_verb(std::string_view method);

// "Network <id> has been <verb>d".
std::string nets_message(std::string_view method, std::int64_t network_id);

// The data of a change answered at once (nobody to ask): {"id": id, "message": nets_message}.
nlohmann::json nets_answered(std::string_view method, std::int64_t network_id);

// The client's reply once every node answered: the result above when no reply failed, else the
// error {"code": -12, "message": "Failed to <verb> network"}.
nlohmann::json nets_reply_body(const std::string& rpc_id, std::string_view method, std::int64_t network_id,
                               std::int32_t errors);

}  // namespace ndd::domain::network
