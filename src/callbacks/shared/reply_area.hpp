// The frame of a reply area: the one entry of an agents' reply queue. For each delivery it
//   1. holds the waiter guard of the rpc_id (a method waiting in-process gets the reply, or the
//      consumer-exit error when the entry gives up first);
//   2. parses the body, refusing one nested deeper than the area's limit, and logs it masked;
//   3. lets the area's interceptor take the reply before anything is read (a pipeline of its own);
//   4. holds the rpc_id's reply lock from the record reads to their removal, so a reply delivered
//      twice finds its records gone the second time;
//   5. picks the reply's route: the area's selector over what was read (the job, and the VM agent
//      record when the area reads it), else the job method's row of the area's table; a reply
//      without job goes to the orphan recorder (late after its request was finalised, or tracked
//      nowhere);
//   6. runs the route's flow and does what the flow returns through the one completion step
//      (journal outcome, client reply, replied mark, record removal), then logs the flow's line;
//   7. releases the lock, hands the reply to a waiting method, and runs the completion's
//      follow-up step outside the lock.
//
// A flow is one function and one row of its area's table:
//
//   boost::asio::awaitable<Completion> volume_create(const AgentReply& in, Decoded<VolumeCreateContext> context);
//   flow<&volume_create>("vdc-create-volume")
//
// The frame decodes the job's pending context into the flow's record type (stores/pending_context.hpp);
// a flow without context takes the reply alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/shared/context.hpp"
#include "core/result.hpp"
#include "road/delivery_progress.hpp"
#include "error/dispatcher_error.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/job.hpp"
#include "stores/pending_context.hpp"
#include "stores/vi.hpp"

namespace ndd::callbacks {

using stores::JobRecord;
using stores::ViRecord;
using stores::pending::ContextError;
using stores::pending::Decoded;

struct ReplyArea;

// The deepest nesting of a reply body. Copying, comparing and writing a document recurse once per
// level, so a deeper body is refused before any of that happens.
inline constexpr std::size_t kMaxReplyDepth = 128;

// One reply as its flow sees it.
struct AgentReply {
  const ReplyArea& area;
  const ReplyAreaContext& ctx;
  const std::string& rpc_id;
  const nlohmann::json& body;  // the agent's reply
  // The pending job it answers. Set for every flow of the job-method table; a selector's route
  // may run a flow without one.
  const JobRecord* job = nullptr;
  // The VM agent record of the rpc_id, for areas that read it; null when there is none.
  const ViRecord* vi = nullptr;
};

// A line the frame logs for a flow.
struct LogLine {
  nivaro_observability::Level level = nivaro_observability::Level::Info;
  std::string_view target;
  std::string text;
};

// What a flow asks the frame to do.
struct Completion {
  // Set: the client's reply. It becomes the request's outcome with `code` as its process_result
  // (unless `journal` is off), goes to the client when one waits, and the job is removed even
  // when the publish fails.
  std::optional<nlohmann::json> answer;
  std::int32_t code = 0;
  // Off for the dispatcher's own commands, which have no journal row.
  bool journal = true;
  // Without an answer: whether the job goes all the same (it stays by default: a method waiting
  // for the reply, or more replies to come).
  bool remove_job = false;
  // Whether the VM agent record goes too: with the job when there is an answer, else on its own.
  bool remove_vi = false;
  // Prefix of the completion step's own lines ("{tag}: failed to complete api_request: …").
  std::string_view tag;
  // Logged once the completion succeeded; not when it failed.
  LogLine line;
  // Runs once the completion step is over, whatever its result, after the reply lock was released
  // and a waiting method got the reply: work that must not hold the lock or delay the answer.
  std::function<boost::asio::awaitable<void>()> then;
  // Set: the flow could not do its work (a store it needs failed). Nothing is answered; the
  // removals asked for still happen and the delivery's result is this error, for the consumer to log.
  std::optional<error::DispatcherError> failure;

  // Complete the request with `answer`, its code read from it (reply_code).
  static Completion complete(nlohmann::json answer, std::string_view tag, LogLine line);
  // Complete the request with `answer` and the process_result `code`.
  static Completion complete(nlohmann::json answer, std::int32_t code, std::string_view tag, LogLine line);
  // Nothing to complete; the job stays.
  static Completion leave(LogLine line);
  // The flow failed with `error`; the records stay.
  static Completion fail(error::DispatcherError error);
};

using FlowFn = boost::asio::awaitable<Completion> (*)(const AgentReply&);

// One row of an area's table: the job method (compared whole and case-sensitively) and its flow.
struct FlowRow {
  std::string_view method;
  FlowFn run;
};

namespace detail {
template <class F>
struct FlowContext {
  using type = void;
};
template <class R>
struct FlowContext<boost::asio::awaitable<Completion> (*)(const AgentReply&, Decoded<R>)> {
  using type = R;
};

template <auto F>
boost::asio::awaitable<Completion> run_flow(const AgentReply& in) {
  using Context = typename FlowContext<decltype(F)>::type;
  if constexpr (std::is_void_v<Context>)
    co_return co_await F(in);
  else
    co_return co_await F(in, stores::pending::decode_context<Context>(in.job ? in.job->internal : std::nullopt));
}
}  // namespace detail

// The row of flow F, one of
//   boost::asio::awaitable<Completion> f(const AgentReply&);
//   boost::asio::awaitable<Completion> f(const AgentReply&, Decoded<Record>);  // the job's context decoded
template <auto F>
constexpr FlowRow flow(std::string_view method) {
  return FlowRow{method, &detail::run_flow<F>};
}

// What an area's selector sees of one reply, read under the reply lock.
struct ReplyRecords {
  const std::string& rpc_id;
  const nlohmann::json& body;
  std::string_view reply_method;  // the reply's "method" when it is a text, else empty
  const JobRecord* job = nullptr;
  const ViRecord* vi = nullptr;
};

// What the frame does with one reply. In order: the orphan recorder keeps the reply when
// `orphan_context` is set; the flow runs when there is one, else `line` is logged; both records
// go when `remove_records` is set; a waiting method gets the reply unless `notify` is off (it
// then learns the consumer gave up).
struct Route {
  FlowFn run = nullptr;
  std::string orphan_context;
  bool remove_records = false;
  bool notify = true;
  LogLine line;

  static Route flow(FlowFn run) { return Route{.run = run}; }
  // The reply is passed to a waiting method and nothing else happens.
  static Route relay(LogLine line) { return Route{.line = std::move(line)}; }
  // Nothing happens; a waiting method learns the consumer gave up.
  static Route skip(LogLine line) { return Route{.notify = false, .line = std::move(line)}; }
  // The reply is kept as an orphan (late reply of a finished request, or one tracked nowhere).
  static Route orphan(std::string context, bool notify) {
    return Route{.orphan_context = std::move(context), .notify = notify};
  }
};

using RouteSelector = Route (*)(const ReplyArea& area, const ReplyRecords& records);
// Takes a reply before the frame reads anything: true when it was taken (nothing else happens and
// a waiting method learns the consumer gave up). An interceptor that takes a reply marks
// `progress` before its first write.
using ReplyInterceptor = boost::asio::awaitable<bool> (*)(const ReplyAreaContext& ctx, const std::string& rpc_id,
                                                          const nlohmann::json& body,
                                                          const road::DeliveryProgress& progress);

// An area: its table and the words of the frame's own lines.
struct ReplyArea {
  std::string_view tag;         // "SAN_REPLY": prefix of the frame's lines
  std::string_view log_target;  // of the frame's lines
  // Of the completion step's lines.
  std::string_view completion_log_target;
  // What the orphan recorder is told when a reply has no job ("SAN_REPLY: missing JobStore record").
  std::string_view missing_job_context;
  std::span<const FlowRow> flows;
  std::size_t max_depth = kMaxReplyDepth;
  // Whether the body's TRACE line names the reply's method ("{tag} method={} body: {}").
  bool trace_reply_method = false;
  // Whether the frame reads the VM agent record of the rpc_id besides the job.
  bool read_vi = false;
  // Null: the job-method table routes (no job: the orphan path; a method outside the table is
  // logged at WARN and changes nothing).
  RouteSelector select = nullptr;
  ReplyInterceptor intercept = nullptr;
};

// The route of the job-method table: the job method's row; no job: the orphan path with
// `missing_job_context`, the waiter left to learn the consumer gave up; a method outside the
// table: WARN "{tag}: unhandled job_method={}".
Route route_by_job_method(const ReplyArea& area, const ReplyRecords& records);

// The row of `job_method`, or null.
const FlowRow* find_flow(const ReplyArea& area, std::string_view job_method);

// The body as one JSON value, or SerializationError when it is none or nests deeper than
// `max_depth` ("recursion limit exceeded: nesting deeper than 128 levels").
Result<nlohmann::json, error::DispatcherError> parse_reply(std::span<const std::uint8_t> body,
                                                           std::size_t max_depth = kMaxReplyDepth);

// One delivery of the area's queue: `rpc_id` is the delivery's correlation id, `body` the message
// body, `routing_key` the delivery's when the area logs it ("{tag}: routing_key={} body_len={}").
// A body parse_reply refuses fails with its error and touches nothing; a store read failure is
// returned; a completion's failure (client reply not published, records not removed) is
// returned after a waiting method got the reply. The caller acknowledges the delivery whatever
// the result and logs an error. `progress` is marked once the records are read under the lock,
// before the route's first write: a delivery abandoned before goes back to its queue.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_reply(
    const ReplyArea& area, const ReplyAreaContext& ctx, std::string rpc_id, std::span<const std::uint8_t> body,
    std::optional<std::string_view> routing_key = std::nullopt, road::DeliveryProgress progress = {});

// The member at `path` below `value`, each step an object member; nullptr when a step is missing
// or not an object.
const nlohmann::json* json_at(const nlohmann::json& value, std::initializer_list<std::string_view> path);

// The integer at /result/code, else at /error/code (each only when it is an integer within the
// signed 64-bit range), else 0; kept as its low 32 bits. The process_result of an answer.
std::int32_t reply_code(const nlohmann::json& reply);

// The reply as compact JSON text; empty when it cannot be written.
std::string compact_json(const nlohmann::json& reply);

// Whether the reply is a failure: an object with a member "error", or no object with a "result"
// (an agent that answered nothing usable did not do the work).
bool reply_failed(const nlohmann::json& reply);

// The flow of a step of a longer operation whose method waits for the reply itself: nothing to
// complete, the job stays ("{tag}: chained reply ({method}) — completion via waiter" at DEBUG).
boost::asio::awaitable<Completion> leave_to_waiting_method(const AgentReply& in);

}  // namespace ndd::callbacks
