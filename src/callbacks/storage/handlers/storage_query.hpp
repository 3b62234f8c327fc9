// The storage agent's answers to the relayed client queries: the pools a node sees (pools-list,
// pools-get) and a dataset's properties (filesystems-get, filesystems-set). Each flow turns the
// agent's reply into the client's answer; the frame completes it.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/shared/reply_area.hpp"
#include "stores/contexts/storage.hpp"

namespace ndd::callbacks::storage::handlers {

inline constexpr std::string_view kQueryLogTarget =
    "nivaro_dedezu_dispatcher::amqp::callbacks::storage::handlers::storage_query";

// What the client is told of a filesystems-* reply that carries neither "result" nor "error".
inline constexpr std::string_view kMalformedReply = "storage agent reply carries neither result nor error";

// The agent's answer without its "method"; a reply with neither "result" nor "error" is answered
// with PoolsListPoolNotOnNode (-25), its code the outcome.
boost::asio::awaitable<Completion> handle_pools_list_reply(const AgentReply& in);

// The same with PoolsGetPoolNotOnNode (-35) and "(no data)" in the done line; otherwise the pool
// object at /result/data gains "consuming", "scrubbing" and "resilvering" (1 or 0) from the
// detailed pool row of its "guid", and the outcome is 3 (0 when the pool rows cannot be read,
// the answer then left as the agent sent it).
boost::asio::awaitable<Completion> handle_pools_get_reply(const AgentReply& in);

// The agent's answer without "method"; on success the properties at /result/data/properties are
// filtered (the key properties also go for a caller limited to a vDC, or when the pending
// context cannot be read) and /result/code becomes 1. The outcome is the agent's own code.
boost::asio::awaitable<Completion> complete_filesystems_get(const AgentReply& in,
                                                            Decoded<stores::contexts::StorageRelayContext> context);

// The agent's answer with its "method"; on success the properties are filtered as for
// filesystems-get and /result/data loses "fs_name". Both records go.
boost::asio::awaitable<Completion> complete_filesystems_set(const AgentReply& in,
                                                            Decoded<stores::contexts::StorageRelayContext> context);

}  // namespace ndd::callbacks::storage::handlers
