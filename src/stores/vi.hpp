// The VM agent request store: one `vireq_store` row per open VM-related command to the VM agent
// or the storage agent, keyed by rpc_id, with its reply counter and what the reply handler needs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "stores/pending_record.hpp"
#include "stores/sqlite_context.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::stores {

// A send-receive port held on a receiving node (see snd_rcv_ports.hpp).
struct SndRcvPort {
  std::int32_t node_id = 0;
  std::uint16_t port = 0;

  friend bool operator==(const SndRcvPort&, const SndRcvPort&) = default;
};

// The port an open command holds, as its row records it: what start-up rebuilds the port pool's
// reservations from.
struct SndRcvReservation {
  std::string rpc_id;
  SndRcvPort port;

  friend bool operator==(const SndRcvReservation&, const SndRcvReservation&) = default;
};

struct ViRecord {
  std::string rpc_id;
  std::string method;
  std::int32_t hw_version = 4;
  std::int32_t api_version = 4;
  std::optional<std::int32_t> vm_id;
  std::optional<nlohmann::json> params;  // context kept for the reply handler
  std::optional<nlohmann::json> reply;   // reply prepared for the client
  std::int32_t jobs_processed = 0;
  std::int32_t jobs_required = 0;
  std::int32_t jobs_done = 0;
  std::int32_t jobs2run = 0;
  std::optional<std::string> upper_id;
  std::optional<std::string> parent;
  std::optional<std::string> svc_parent;
  std::optional<std::string> svc_data;
  std::optional<std::string> pool_guid;
  std::optional<std::string> pool_name;
  // The send-receive port this command holds on its receiving node, for the commands that carry
  // one (set by their writers), so that a restart can give the port back to its owner.
  std::optional<SndRcvPort> snd_rcv_port;

  friend bool operator==(const ViRecord&, const ViRecord&) = default;

  // A command's pending record (stores/pending_record.hpp).
  static constexpr std::string_view kPendingName = "vi record";
  static PendingStep store(const RequestStores& stores, ViRecord record);
  static PendingStep remove(const RequestStores& stores, std::string rpc_id);
};

// One reply counted by ViStore::count_reply.
struct ViReplyCount {
  std::int32_t processed = 0;
  std::int32_t required = 0;
  // The first failed reply counted for the command, this one included.
  std::optional<nlohmann::json> failed_reply;

  // Whether this reply was the last one the command waited for.
  bool completes() const noexcept { return processed >= required; }
  friend bool operator==(const ViReplyCount&, const ViReplyCount&) = default;
};

// One reply of a command answered by several agents, merged into the report the row keeps
// (ViStore::accumulate).
struct ViAccumulation {
  enum class State : std::uint8_t {
    Absent,    // no row: nothing merged or counted
    Counted,   // merged and counted; more replies are awaited
    Complete,  // merged and counted, the last reply: the row is gone
  };
  State state = State::Absent;
  std::int32_t count = 0;     // jobs_processed after this reply
  std::int32_t required = 0;  // jobs_required
  std::string method;
  std::optional<nlohmann::json> params;  // the row's params
  nlohmann::json data;                   // the merged report's "data"
};

// Merges one reply into the report data kept so far (an object; {} before the first reply).
// Called inside the store's transaction: it must not block and must not throw.
using ViReportMerge = std::function<nlohmann::json(nlohmann::json previous, std::string_view method)>;

// A cheap handle; copies share the store context. Every operation fails with DatabaseError
// "SQLite connection not initialized" while SQLITE_CONN is empty, and with DatabaseError carrying
// the database's text when a statement fails. Nothing is logged here.
class ViStore {
 public:
  explicit ViStore(std::shared_ptr<const SqliteContext> ctx) : ctx_(std::move(ctx)) {}

  // Inserts the record or replaces every column of the row with its rpc_id; `ts` becomes now.
  // A params or reply value that cannot be written is a SerializationError; nothing is written.
  boost::asio::awaitable<Result<void, error::DispatcherError>> upsert(ViRecord record) const;
  boost::asio::awaitable<Result<std::optional<ViRecord>, error::DispatcherError>> get(std::string rpc_id) const;
  boost::asio::awaitable<Result<void, error::DispatcherError>> remove(std::string rpc_id) const;
  // Counts one reply and gives `jobs_processed` right after this call's own increment, in one
  // statement: of two replies handled at once exactly one sees the count that completes the
  // command. "vireq_store record not found: <rpc_id>" when there is no row.
  boost::asio::awaitable<Result<std::int32_t, error::DispatcherError>> increment_jobs_processed(
      std::string rpc_id) const;
  // Counts one reply of a command sent to several nodes and keeps the first failed one: in one
  // statement `jobs_processed` goes up by one and `failed_reply` (when given) becomes the row's
  // `reply` unless an earlier failure holds it; gives the count after this call's own increment,
  // `jobs_required` and the kept failure. Commands counted so leave `reply` empty when they are
  // stored. "vireq_store record not found: <rpc_id>" when there is no row; a failed reply that
  // cannot be written is a SerializationError and nothing is counted.
  boost::asio::awaitable<Result<ViReplyCount, error::DispatcherError>> count_reply(
      std::string rpc_id, std::optional<nlohmann::json> failed_reply) const;
  // Those of `vm_ids` that have a row of one of `methods` written after `cutoff` (Unix seconds,
  // strictly later). Empty lists give an empty set without a statement.
  boost::asio::awaitable<Result<std::unordered_set<std::int32_t>, error::DispatcherError>> vm_ids_in_flight(
      std::vector<std::int32_t> vm_ids, std::vector<std::string> methods, std::int64_t cutoff) const;
  // One reply of a multi-reply command in one transaction: reads the row, merges the reply into
  // its report ({"data": …}), counts it, writes both and, when the count reaches jobs_required,
  // deletes the row. Any failure leaves the row as it was: nothing half counted or half merged.
  // Replies of one command handled at once are merged one after the other, none lost.
  boost::asio::awaitable<Result<ViAccumulation, error::DispatcherError>> accumulate(std::string rpc_id,
                                                                                   ViReportMerge merge) const;
  // Every row that records a send-receive port, in rpc_id order.
  boost::asio::awaitable<Result<std::vector<SndRcvReservation>, error::DispatcherError>> snd_rcv_reservations() const;

 private:
  std::shared_ptr<const SqliteContext> ctx_;
};

}  // namespace ndd::stores
