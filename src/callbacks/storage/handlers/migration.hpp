// The storage agents' replies to the dataset copy of a migration ("vm-send-receive" of a
// "vm-migration" record): an error of either side, the sending side's report with the snapshot it
// took, and the receiving side's, after which the VM is registered in the destination pool, the
// destination's VM agent told ("vm-set", its verdict awaited outside the delivery) and the copy
// no longer needed removed; what they show of a migration of vm-migrate is mirrored into its
// record. A reply that comes once that migration has ended changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks::storage::handlers {

inline constexpr std::string_view kMigrationLogTarget =
    "nivaro_dedezu_dispatcher::amqp::callbacks::storage::handlers::migration";

// A reply to a migration's copy.
bool is_migration_copy_reply(const AgentReply& in);
// A reply to the storage copy of a live migration, whose pipeline waits for it: only its record goes.
bool is_live_transfer_reply(const AgentReply& in);
boost::asio::awaitable<Completion> live_transfer_taken(const AgentReply& in);

boost::asio::awaitable<Completion> handle_migration_send_receive(const AgentReply& in);

// The VM's migration moves on: running at `phase`, progress at least `progress`, and the
// controller's status under `key` when given. Nothing for a VM without migration link.
boost::asio::awaitable<void> mirror_storage_progress(const AgentReply& in, std::int32_t vm_id, std::string_view phase,
                                                     std::int16_t progress, std::optional<std::string> key,
                                                     std::optional<nlohmann::json> status);

// The VM's migration failed: the VM unlocked and the record failed, in one transaction. A VM
// without link whose migration is still active (its pipeline not running) is ended the same way
// and logged, so that no failure leaves a VM locked for good.
boost::asio::awaitable<void> mirror_storage_failure(const AgentReply& in, std::int32_t vm_id, std::int32_t code,
                                                    std::string message, std::string_view source,
                                                    std::string_view phase);

}  // namespace ndd::callbacks::storage::handlers
