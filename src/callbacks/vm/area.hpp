// The reply area of the VM agents: one queue, routed by the method of the VM agent record the
// command left (not by the reply's own), on the shared frame (callbacks/shared/reply_area.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/shared/reply_area.hpp"
#include "callbacks/shared/route_selector.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::amqp {
struct MessageContext;
}

namespace ndd::callbacks::vm {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::vi";
// What the orphan recorder is told when a reply lacks one of its records.
inline constexpr std::string_view kMissingRecordsContext = "VI_REPLY: missing records";
// ... and when its method has no flow.
inline constexpr std::string_view kUnknownMethodContext = "VI_REPLY: unknown method";

// The methods a VM agent answers, numbered once for good; anything else (also a different case or
// a trailing blank) is Other.
enum class ViMethodKind : std::uint8_t {
  VmInventory = 0,
  HostInventory = 1,
  VmRatelimitNic = 2,
  VmRatelimitDisk = 3,
  VmsStart = 4,
  VmsStop = 5,
  VmsRestart = 6,
  VmSet = 7,
  VmDiskSetLabel = 8,
  VmsCpuPriority = 9,
  VmsVcpuClass = 10,
  VmsSuspend = 11,
  VmsResume = 12,
  VmsSuspendPool = 13,
  VmsResumePool = 14,
  VmsStopPool = 15,
  VmsBalloon = 16,
  VmsCreate = 17,
  VmsRemove = 18,
  VmMigration = 19,
  VmCheckConfiguration = 20,
  Other = 21,
};

ViMethodKind vi_method_kind(std::string_view method) noexcept;

// One row of the area's table: the VM agent record's method (whole, case-sensitive), a condition
// on the records the row needs besides (none: always), and the flow.
struct ViFlowRow {
  std::string_view method;
  bool (*when)(const ReplyRecords&) = nullptr;
  FlowFn run = nullptr;
};

template <auto F>
constexpr ViFlowRow vi_flow(std::string_view method, bool (*when)(const ReplyRecords&) = nullptr) {
  return ViFlowRow{method, when, &detail::run_flow<F>};
}

// The rows of the table, first match wins.
std::span<const ViFlowRow> vi_flows();

// The route of one reply: a "vm-migration" record goes (the migration waits for the reply); a
// reply lacking either record is an orphan (records left, the waiter learns nothing came); the
// first row of the record's method whose condition holds runs; any other method is logged
// ("VI_REPLY: unknown method={}"), kept as an orphan, and both records go.
Route select_vi_route(const ReplyArea& area, const ReplyRecords& records);

// A migration in flight takes the replies of its own commands before anything is read. Until a
// migration registers for replies, none is taken.
boost::asio::awaitable<bool> route_migration_reply(const ReplyAreaContext& ctx, const std::string& rpc_id,
                                                   const nlohmann::json& body, const road::DeliveryProgress& progress);

// The area: the frame's words ("VI_REPLY") and the routing above.
extern const ReplyArea kArea;

// One reply of the VM agents' reply queue: `rpc_id` is the delivery's correlation id ("unknown"
// without one), `body` the message body.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_vi_reply(const ReplyAreaContext& ctx,
                                                                            std::string rpc_id,
                                                                            std::span<const std::uint8_t> body);
// The same for a delivery's message context (its routing key logged), marking `progress` once the
// records are read.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_vi_reply(const ReplyAreaContext& ctx,
                                                                            const amqp::MessageContext& message,
                                                                            road::DeliveryProgress progress = {});

}  // namespace ndd::callbacks::vm
