// The reply area of the storage agents: one queue, two tables on the shared frame
// (callbacks/shared/reply_area.hpp). A reply is routed by its own "method" first (kByReply), else
// by its pending records (kByRecords: the VM agent record's method when there is one, else the
// job's). A row either completes the request through a flow, hands the reply to a waiting
// method (relay), gives up on it (skip: a waiting method learns the consumer gave up), or keeps
// it as an orphan. The routes run under the frame's reply lock: a flow never takes it again.
//
// A reply kind whose completion is still to come has no row of its own yet and takes the row
// after it (its "other" path). Adding its completion is one row placed before that one:
//
//   {.reply_method = "vm-remove-disk", .has = Has::Both, .action = flow_to(&remove_disk_reply)},
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/reply_area.hpp"
#include "callbacks/shared/route_selector.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace nivaro_rabbitmq {
struct Properties;
}

namespace ndd::callbacks::storage {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::storage";

// Which pending records a row needs.
enum class Has : std::uint8_t { Any, Both, NotBoth, Job, NoJob, Vi, NoVi, ViNoJob, JobNoVi, Neither };
// What a row's `when` is compared with: nothing, the job's method, the VM agent record's method.
enum class Key : std::uint8_t { Any, JobMethod, StoredMethod };

// What a row does. Texts are logged by the frame ("{}" in a WARN text takes the stored or job
// method); an orphan context is what the orphan recorder is told.
enum class Act : std::uint8_t {
  Flow,         // run `run`
  RelayDebug,   // relay, `text` at DEBUG
  RelayQuiet,   // relay, nothing logged
  RelayWarn,    // relay, `text` at WARN with the stored method, else the job method
  RelayWarnJobMethod,  // relay, `text` at WARN with the field job_method ("<none>" without job)
  SkipDebug,    // skip, `text` at DEBUG
  OrphanSkip,   // orphan `text` (with the stored method for "{}"), skip
  OrphanRelay,  // orphan `text`, the waiting method gets the reply
};

struct StorageRoute {
  std::string_view reply_method;  // kByReply: the reply's "method"; kByRecords: unused
  Has has = Has::Any;
  Key key = Key::Any;
  std::string_view when;  // compared whole and case-sensitively; empty: any
  Act act = Act::RelayQuiet;
  std::string_view text;
  FlowFn run = nullptr;
};

// The area's rows, first match wins (exposed for the routing table's test).
std::span<const StorageRoute> routes_by_reply() noexcept;
std::span<const StorageRoute> routes_by_records() noexcept;

// The area: the selector over both tables and the words of the frame's lines ("STOR_REPLY").
extern const ReplyArea kArea;

// The rpc_id of a delivery: its correlation id, else its `rpc_id` header, else "unknown".
std::string reply_rpc_id(const nivaro_rabbitmq::Properties& properties);

// One reply of the storage reply queue (handle_reply of kArea).
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_storage_reply(const ReplyAreaContext& ctx,
                                                                                 std::string rpc_id,
                                                                                 std::span<const std::uint8_t> body);
// The same for a consumer's delivery, marking `progress` once the records are read.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_storage_reply(
    const ReplyAreaContext& ctx, std::string rpc_id, std::span<const std::uint8_t> body,
    road::DeliveryProgress progress);

}  // namespace ndd::callbacks::storage
