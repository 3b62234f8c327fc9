// The frame of a reply area: the one entry of an agents' reply queue, the same fixed steps for
// every area. For each delivery it
//   1. holds the waiter guard of the rpc_id (a method waiting in-process gets the reply, or the
//      consumer-exit error when the entry gives up first);
//   2. parses the body, refusing one nested deeper than the area's limit, and logs it masked;
//   3. checks the sender where the area's agents run on nodes: a message naming a host, or whose
//      broker-validated user_id is given, must come from a known node with that host name
//      (callbacks/shared/node_identity); a refused reply changes nothing and reaches no waiting method;
//   4. holds the rpc_id's reply lock (stores.rpc_locks()) from the record reads to their removal,
//      so a reply delivered twice finds its records gone the second time;
//   5. reads the rpc_id's pending records (the job, the VM agent record, the node-side record),
//      and refuses a known sender that is not a node the command went to, where the records say;
//   6. routes the reply: the first row of the area's table whose method is the value of one of
//      the area's keys (tried in order) and whose condition holds; a reply lacking the records the
//      area's rows need takes the area's `missing` row, a method without row its `unmatched` row;
//   7. runs the row's flow;
//   8. completes what the flow returned (completion/unit: its domain write and the journal outcome
//      in one transaction, the client's reply, the replied mark, the audit), removes the records it
//      names, logs the flow's line and sends its follow-up commands through the frame's relay core;
//   9. releases the lock, hands the reply to a waiting method, and runs the flow's last step.
//
// A flow is one function and one row of its area's table:
//
//   boost::asio::awaitable<Completion> volume_create(const AgentReply& in, Decoded<VolumeCreateContext> context);
//   flow<&volume_create>("vdc-create-volume")
//
// The frame decodes the job's pending context into the flow's record type (stores/pending_context.hpp);
// a flow without context takes the reply alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/shared/context.hpp"
#include "callbacks/shared/node_identity.hpp"
#include "core/result.hpp"
#include "db/error.hpp"
#include "error/dispatcher_error.hpp"
#include "frame/method_tx.hpp"
#include "frame/request_db.hpp"
#include "nivaro_observability/log.hpp"
#include "road/delivery_progress.hpp"
#include "stores/job.hpp"
#include "stores/net.hpp"
#include "stores/node.hpp"
#include "stores/pending_context.hpp"
#include "stores/vi.hpp"

namespace ndd::db {
class Tx;
}
namespace ndd::frame {
struct AgentCommand;
}

namespace ndd::callbacks {

using stores::JobRecord;
using stores::NodeRecord;
using stores::ViRecord;
using stores::pending::ContextError;
using stores::pending::Decoded;

struct ReplyArea;
struct FlowRow;

// The deepest nesting of a reply body. Copying, comparing and writing a document recurse once per
// level, so a deeper body is refused before any of that happens.
inline constexpr std::size_t kMaxReplyDepth = 128;

// One delivery of an area's queue as its consumer hands it over.
struct ReplyMessage {
  // The delivery's correlation id (the command's rpc_id).
  std::string rpc_id;
  std::span<const std::uint8_t> body;
  // Logged when the area names it ("{tag}: routing_key={} body_len={}").
  std::optional<std::string_view> routing_key = std::nullopt;
  // The publisher's user as the broker validated it, when the message names one.
  std::optional<std::string> user_id = std::nullopt;
  // The host the message says it comes from (the node-side agents' "hostname" header).
  std::optional<std::string> hostname = std::nullopt;
};

// One reply as its flow sees it. Everything is borrowed for the duration of the flow.
struct AgentReply {
  const ReplyArea& area;
  const ReplyAreaContext& ctx;
  const std::string& rpc_id;
  const nlohmann::json& body;  // the agent's reply
  // The pending records of the rpc_id, null when there is none: the job, the VM agent record and
  // the node-side record. A row that needs the area's records has them.
  const JobRecord* job = nullptr;
  const ViRecord* vi = nullptr;
  const NodeRecord* node_record = nullptr;
  // The node that answered, where the area identifies its senders; the host it named.
  const KnownNode* node = nullptr;
  const std::string* hostname = nullptr;
  const std::optional<std::string>* user_id = nullptr;
  // The row that matched (a ready-made flow reads its line from it).
  const FlowRow* row = nullptr;
  // The reply's database, bounded by the reply's deadline (REQUEST_DEADLINE_SECS from the delivery).
  mutable frame::RequestDb db;
  // The network request record of the rpc_id, in an area whose own record it is (AreaRecord::Net).
  const stores::NetRecord* net_record = nullptr;
};

// A line the frame logs for a flow.
struct LogLine {
  nivaro_observability::Level level = nivaro_observability::Level::Info;
  std::string_view target;
  std::string text;
};

struct Completion;

// What the frame logs when a follow-up cannot go out, by the step that failed, each line with "{}"
// the error's text; an empty line logs nothing (the failure is the send's result all the same).
struct SendLines {
  nivaro_observability::Level level = nivaro_observability::Level::Error;
  std::string_view target;
  std::string vi_not_stored;   // the VM agent record
  std::string job_not_stored;  // the job
  std::string not_sent;        // the command itself (its pool, channel or publish)
};

// A command a completion sends on: its records are stored before it is published and removed
// again when it cannot be (frame/agent_call's relay core); without records it is answered on the
// reply's own records, which stay whatever happens.
struct FollowUp {
  std::optional<ViRecord> vi;
  std::optional<JobRecord> job;
  // Shared: the frame's command type stays out of this header. A command that cannot go out
  // fails in the words of its texts (frame::AgentCommand::texts).
  std::shared_ptr<const frame::AgentCommand> command;
  // What follows the send, given its outcome: a completion the frame runs as a flow's (its own
  // follow-ups and last step aside). Empty: a failure is the delivery's error.
  std::function<boost::asio::awaitable<Completion>(const Result<void, error::DispatcherError>& sent)> then;
  SendLines lines = {};
};

// Sends one follow-up through the frame; the command's error when it could not go out.
using FollowUpSender = std::function<boost::asio::awaitable<Result<void, error::DispatcherError>>(FollowUp)>;

// The flow that completes a request once the work it waited for outside the delivery is done,
// run as the request's: under its reply lock, with its records read again.
using Resumption = std::function<boost::asio::awaitable<Completion>(const AgentReply& in)>;
// That work: it runs outside the reply lock and gives the flow to resume with.
using ResumedWork = std::function<boost::asio::awaitable<Resumption>()>;

// Sends one command of the dispatcher's own as a completion's follow-ups go: through the context's
// relay (the frame's relay core, bounded by the reply's deadline), its records stored first and
// removed again when it could not go out, the line of the step that failed logged (a replaced
// relay's failure counts as the send's). The follow-up's `then` is not run.
boost::asio::awaitable<Result<void, error::DispatcherError>> relay_command(const ReplyAreaContext& ctx,
                                                                         FollowUp command);

// The flow's domain write: it runs in the transaction of the request's outcome, first.
using DomainWrite = std::function<Result<void, db::DbError>(db::Tx&)>;

// A statement's result as a write's, its value not needed.
template <class T>
Result<void, db::DbError> as_write(Result<T, db::DbError> r) {
  if (!r) return unexpected(std::move(r.error()));
  return {};
}

// What a flow asks the frame to do.
struct Completion {
  // Set: the client's reply. It becomes the request's outcome with `code` as its process_result
  // (unless `journal` is off), goes to the client when one waits, and the request's job is
  // removed even when the publish fails.
  std::optional<nlohmann::json> answer;
  std::int32_t code = 0;
  // Off for the dispatcher's own commands, which have no journal row.
  bool journal = true;
  // The request the answer completes when it is not the reply's own (an edge router's parent):
  // its job is read, answered and removed; the reply's own records go as `remove_job` and
  // `remove_record` say.
  std::optional<std::string> request;
  // Without an answer to the reply's own request: whether its job goes all the same (it stays by
  // default: a method waiting for the reply, or more replies to come).
  bool remove_job = false;
  // Whether the area's own record of the rpc_id (the VM agent record, the node-side record) goes
  // too: with the job when there is an answer, else on its own.
  bool remove_record = false;
  // Prefix of the completion step's own lines ("{tag}: failed to complete api_request: …").
  std::string_view tag;
  // Of the completion step's lines; empty: the area's.
  std::string_view log_target;
  // The completion step's ERROR line when the outcome cannot be recorded, "{}" the database's
  // text; empty: "{tag}: failed to complete api_request: {}".
  std::string_view not_recorded;
  // Logged once the completion succeeded; not when it failed.
  LogLine line;
  // The change the answer reports, committed with the journal outcome or not at all. When that
  // transaction fails, `instead` gives what is completed in this one's place (its own write, if
  // any, is tried the same way); without `instead` (changes the answer does not depend on) the
  // failure is logged as the outcome's and the answer goes all the same, the change not made.
  DomainWrite write;
  std::function<Completion(const db::DbError&)> instead;
  // Set: the reply's job is gone; the orphan recorder keeps it (late after its request was
  // finalised, or tracked nowhere) with this context.
  std::optional<std::string> orphan;
  // Off: a waiting method does not get the reply; it learns the consumer gave up.
  bool notify = true;
  // The reply was not its sender's to give: nothing happens and a waiting method keeps waiting.
  bool refused = false;
  // Commands to send once the completion is done, under the reply lock.
  std::vector<FollowUp> follow_ups;
  // Runs once the completion step is over, whatever its result, after the reply lock was released
  // and a waiting method got the reply: work that must not hold the lock or delay the answer.
  // Commands it decides on go out through the sender it is given.
  std::function<boost::asio::awaitable<void>(const FollowUpSender& send)> then;
  // Set: the flow could not do its work (a store it needs failed). Nothing is answered; the
  // removals asked for still happen and the delivery's result is this error, for the consumer to log.
  std::optional<error::DispatcherError> failure;
  // Set: the request goes on as a task of its own once this delivery is over (acknowledged): work
  // that waits for other agents' answers, which may come on this delivery's own queue, holds
  // neither the delivery nor the reply lock. What `resume` gives is then run as the request's flow
  // under its reply lock, with its records read again; a request its time-out finished meanwhile
  // is left alone. Without the context's task group the work runs at once, in the delivery.
  ResumedWork resume;

  // Complete the request with `answer`, its code read from it (reply_code).
  static Completion complete(nlohmann::json answer, std::string_view tag, LogLine line);
  // Complete the request with `answer` and the process_result `code`.
  static Completion complete(nlohmann::json answer, std::int32_t code, std::string_view tag, LogLine line);
  // Nothing to complete; the records stay.
  static Completion leave(LogLine line);
  // The flow failed with `error`; the records stay.
  static Completion fail(error::DispatcherError error);
  // Not this sender's reply: nothing happens.
  static Completion refuse();
  // Nothing completed yet, the records stay; the request goes on with `work` (`resume`).
  static Completion resuming(ResumedWork work);

  // The change that must hold for the answer, after the changes added before it: it commits with
  // the outcome, and when it cannot, `instead` (the flow's answer to that failure) is completed
  // in this one's place.
  Completion writing(DomainWrite change, std::function<Completion(const db::DbError&)> otherwise) &&;
  // A change the answer does not depend on, in the same transaction: when it fails, only it is
  // taken back (a savepoint), `log` says why, and the rest commits.
  Completion writing_if_possible(DomainWrite change, std::function<void(const db::DbError&)> log) &&;
};

using FlowFn = boost::asio::awaitable<Completion> (*)(const AgentReply&);
// A row's condition over the records read and the reply.
using When = bool (*)(const AgentReply&);
// What one of an area's keys takes from a reply and its records: the method a row is compared
// with, none when the reply has nothing there.
using RowKey = std::optional<std::string_view> (*)(const AgentReply&);

// What a ready-made flow logs ("{}" the method the area shows in its lines) and the orphan
// recorder's context.
struct RowNote {
  nivaro_observability::Level level = nivaro_observability::Level::Debug;
  std::string_view line;
  std::string_view orphan;
};

// One row of an area's table. `method` is compared whole and case-sensitively with the value of
// the area's key `key`; a method ending in '*' takes every value beginning with the rest.
struct FlowRow {
  std::string_view method;
  When when = nullptr;
  FlowFn run = nullptr;
  RowNote note = {};
  std::uint8_t key = 0;
  // The row needs the records the area's rows need (ReplyArea::needs); without them the reply
  // takes the area's `missing` row.
  bool needs_records = true;

  // Compared with the area's key `k` instead of its first.
  constexpr FlowRow by(std::uint8_t k) const {
    FlowRow r = *this;
    r.key = k;
    return r;
  }
  // The line a ready-made flow logs.
  constexpr FlowRow noting(nivaro_observability::Level level, std::string_view line) const {
    FlowRow r = *this;
    r.note.level = level;
    r.note.line = line;
    return r;
  }
  // The context a ready-made flow gives the orphan recorder.
  constexpr FlowRow orphan(std::string_view context) const {
    FlowRow r = *this;
    r.note.orphan = context;
    return r;
  }
  // Taken whatever records the reply has.
  constexpr FlowRow without_records() const {
    FlowRow r = *this;
    r.needs_records = false;
    return r;
  }
  bool matches(std::string_view value) const noexcept {
    if (!method.empty() && method.back() == '*') return value.starts_with(method.substr(0, method.size() - 1));
    return value == method;
  }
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
constexpr FlowRow flow(std::string_view method, When when = nullptr) {
  return FlowRow{.method = method, .when = when, .run = &detail::run_flow<F>};
}

// Which pending records an area's rows need.
enum class Needs : std::uint8_t { Nothing, Job, JobWithMethod, JobAndVmAgentRecord, NetRecord };
// The area's own record of an rpc_id, which Completion::remove_record removes.
enum class AreaRecord : std::uint8_t { None, VmAgent, NodeSide, Net };
// Who may send an area's replies: anyone (no identity to check), or the agents of known nodes.
enum class Senders : std::uint8_t { Anyone, Nodes };

// The keys the areas compare their rows with.
std::optional<std::string_view> job_method(const AgentReply& in);
std::optional<std::string_view> vm_agent_method(const AgentReply& in);
// The reply's own "method" when it is a text.
std::optional<std::string_view> reply_method(const AgentReply& in);
// The VM agent record's method, else the job's.
std::optional<std::string_view> stored_method(const AgentReply& in);
// The network request record's method.
std::optional<std::string_view> net_method(const AgentReply& in);

// The nodes a command went to, as its pending records say: the job's node_list (each entry a
// node's host name, or its id in decimal), else the node-side record's single node, else the host
// names of its node_list, else the VM agent record's params "node_id"; else every node.
CommandTargets command_targets(const AgentReply& in);

// An area: its table and the words of the frame's own lines.
struct ReplyArea {
  std::string_view tag;         // "SAN_REPLY": prefix of the frame's lines
  std::string_view log_target;  // of the frame's lines
  // Of the completion step's lines.
  std::string_view completion_log_target;
  // What the orphan recorder is told when a reply has no job ("SAN_REPLY: missing JobStore record").
  std::string_view missing_job_context;
  // The rows, first match wins, and what their methods are compared with, in order.
  std::span<const FlowRow> flows;
  std::span<const RowKey> keys = {};
  // The records a row needs, and the rows of a reply lacking them or matching no row.
  Needs needs = Needs::Job;
  FlowRow missing = {};
  FlowRow unmatched = {};
  // The key whose value a ready-made flow's line shows for "{}".
  std::uint8_t shown_key = 0;
  AreaRecord record = AreaRecord::None;
  Senders senders = Senders::Anyone;
  // The header a reply names its host in; a reply without it is dropped before anything is read
  // ("{tag}: no hostname header, skipping"). Empty: the user_id alone names the sender.
  std::string_view host_header = {};
  // Of the refusal lines ("{tag}: reply refused rpc_id={} method={} hostname={} user_id={}: {}").
  std::string_view refusal_log_target = {};
  std::size_t max_depth = kMaxReplyDepth;
  // Whether the frame logs the body's length ("{tag}: body_len={}"), and how it traces the body:
  // "{tag} body: {}", "{tag} method={} body: {}" with the reply's method, or not at all.
  bool log_body_len = true;
  enum class Trace : std::uint8_t { Body, WithReplyMethod, None } trace = Trace::Body;
  // A body that is no JSON: the delivery's error, or ERROR "{tag}: bad JSON: {}" and success.
  bool bad_body_is_error = true;
  // Whether a waiting method gets the reply when the completion failed (else it learns the
  // consumer gave up), and whether a record that cannot be removed is only logged
  // ("{tag}: failed to remove {store} record rpc_id={}: {}") instead of being the delivery's error.
  bool notify_after_failure = true;
  bool removal_failures_logged = false;
  // The area's line once the records are read, before the route (its DEBUG line naming the method).
  void (*log_route)(const AgentReply& in) = nullptr;
  // The area's own writer of client replies (its error texts and line), given the context's;
  // null: the context's as it is.
  boost::asio::awaitable<Result<void, error::DispatcherError>> (*publish)(const ReplyAreaContext& ctx,
                                                                         std::string reply_to,
                                                                         std::string correlation_id,
                                                                         std::string body) = nullptr;
  // How the area's flows report a failed database step through frame::method_tx.
  frame::MethodArea method_area = {};
};

// The body as one JSON value, or SerializationError when it is none or nests deeper than
// `max_depth` ("recursion limit exceeded: nesting deeper than 128 levels").
Result<nlohmann::json, error::DispatcherError> parse_reply(std::span<const std::uint8_t> body,
                                                           std::size_t max_depth = kMaxReplyDepth);

// One delivery of the area's queue. A body parse_reply refuses fails with its error and touches
// nothing; a store read failure is returned; a completion's failure (client reply not published,
// records not removed) is returned after a waiting method got the reply. The caller acknowledges
// the delivery whatever the result and logs an error. `progress` is marked once the records are
// read under the lock, before the route's first write: a delivery abandoned before goes back to
// its queue.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_reply(const ReplyArea& area,
                                                                        const ReplyAreaContext& ctx,
                                                                        ReplyMessage message,
                                                                        road::DeliveryProgress progress = {});
// The same for a delivery known by its rpc_id and body alone.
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

// The ready-made flows. Their lines come from their row's note, logged under the area's target
// with "{}" the method the area shows (ReplyArea::shown_key).
//
// The flow of a step of a longer operation whose method waits for the reply itself: nothing to
// complete, the records stay ("{tag}: chained reply ({method}) — completion via waiter" at DEBUG).
boost::asio::awaitable<Completion> leave_to_waiting_method(const AgentReply& in);
// The reply goes to a waiting method, after the row's line; the records stay.
boost::asio::awaitable<Completion> to_waiting_method(const AgentReply& in);
// The same, the line at WARN with the field job_method ("<none>" without job).
boost::asio::awaitable<Completion> to_waiting_method_naming_job(const AgentReply& in);
// Nothing happens but the row's line; a waiting method learns the consumer gave up.
boost::asio::awaitable<Completion> give_up(const AgentReply& in);
// The reply is kept as an orphan with the row's context; the records stay, and a waiting method
// learns the consumer gave up (keep_as_orphan) or gets the reply (keep_as_orphan_for_waiter).
boost::asio::awaitable<Completion> keep_as_orphan(const AgentReply& in);
boost::asio::awaitable<Completion> keep_as_orphan_for_waiter(const AgentReply& in);
// The row's line, the reply kept as an orphan, and the rpc_id's records removed so the time-out
// never finalises the request a second time; a waiting method gets the reply.
boost::asio::awaitable<Completion> drop_as_orphan(const AgentReply& in);

}  // namespace ndd::callbacks
