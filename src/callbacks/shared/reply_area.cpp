/*
 * Takes an agent's reply from delivery to final result. handle_reply parses the body, checks the
 * sender, takes the rpc_id's reply lock, reads the pending records and picks the flow by the
 * area's keys. The flow describes its outcome as a Completion; settle, finish and answer_request
 * carry it out under the lock, while last steps and resumed work follow once it is released.
 * Delivery shares the state of one pass mostly by reference, and Resumed keeps copies for work
 * that outlasts the delivery. Where several steps fail, the first error is the one returned and
 * the remaining steps still run.
 */
#include "callbacks/shared/reply_area.hpp"

#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "callbacks/shared/orphan.hpp"
#include "callbacks/shared/reply_waiter.hpp"
#include "completion/unit.hpp"
#include "core/integer.hpp"
#include "core/json_bounded.hpp"
#include "core/runtime/task_group.hpp"
#include "core/uuid.hpp"
#include "db/tx.hpp"
#include "db/entities/api_request/journal.hpp"
#include "frame/agent_port.hpp"
#include "publish/log_body.hpp"

namespace ndd::callbacks {

using nlohmann::json;
using Outcome = Result<void, error::DispatcherError>;
using nivaro_observability::Level;

namespace {

// The body's "method" when it is a text.
std::optional<std::string_view> method_of(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("method");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  // The view points into `body` and must not outlive it.
  return std::string_view(it->get_ref<const std::string&>());
}

// Empty both when the path is missing and when the value there is not an integer, so the caller
// can try another place.
std::optional<std::int64_t> code_at(const json& reply, std::string_view outer) {
  const json* at = json_at(reply, {outer, "code"});
  return at ? stores::pending::detail::integer(*at) : std::nullopt;
}

void log_line(const LogLine& line) {
  if (!line.text.empty() && nivaro_observability::enabled(line.level, line.target))
    nivaro_observability::emit(line.level, line.target, line.text);
}

}  // namespace

Completion Completion::complete(json answer, std::string_view tag, LogLine line) {
  // Read before the initialiser below moves `answer` away.
  const std::int32_t code = reply_code(answer);
  return Completion{
      .answer = std::move(answer), .code = code, .remove_job = true, .tag = tag, .line = std::move(line)};
}

// For an outcome whose journal code is not the one the answer itself carries.
Completion Completion::complete(json answer, std::int32_t code, std::string_view tag, LogLine line) {
  return Completion{
      .answer = std::move(answer), .code = code, .remove_job = true, .tag = tag, .line = std::move(line)};
}

Completion Completion::leave(LogLine line) { return Completion{.line = std::move(line)}; }

Completion Completion::fail(error::DispatcherError error) { return Completion{.failure = std::move(error)}; }

Completion Completion::refuse() { return Completion{.refused = true}; }

Completion Completion::resuming(ResumedWork work) { return Completion{.resume = std::move(work)}; }

namespace {

// `first`, then `next`, in one transaction.
DomainWrite followed_by(DomainWrite first, DomainWrite next) {
  if (!first) return next;
  return [first = std::move(first), next = std::move(next)](db::Tx& tx) -> Result<void, db::DbError> {
    // A failing first change ends the chain, and its error fails the transaction that runs both.
    if (auto r = first(tx); !r) return r;
    return next(tx);
  };
}

}  // namespace

// Changes add up over several calls, but `otherwise` replaces the earlier one: the last call's
// handler answers for the failure of whichever change in the chain failed.
Completion Completion::writing(DomainWrite change, std::function<Completion(const db::DbError&)> otherwise) && {
  write = followed_by(std::move(write), std::move(change));
  instead = std::move(otherwise);
  return std::move(*this);
}

Completion Completion::writing_if_possible(DomainWrite change, std::function<void(const db::DbError&)> log) && {
  // A savepoint of its own: a change that fails takes back only itself.
  write = followed_by(std::move(write),
                      [change = std::move(change), log = std::move(log)](db::Tx& tx) -> Result<void, db::DbError> {
                        if (auto r = tx.savepoint(change); !r) log(r.error());
                        // Success is reported even after a failure, so that the changes around it
                        // and the journal outcome still commit. The savepoint is what makes this
                        // possible: PostgreSQL refuses further statements in a transaction after
                        // an error until it is rolled back to one.
                        return {};
                      });
  return std::move(*this);
}

// Returns a pointer into `value`, or null when a name is missing or a step is not an object. For
// {"result", "code"} the loop checks that "/result" and then the root are objects, so {"result":
// [5]} with the path {"result", "0"} gives null although the pointer resolves. An empty path gives
// `value` itself.
const json* json_at(const json& value, std::initializer_list<std::string_view> path) {
  json::json_pointer pointer;
  for (auto name : path) pointer.push_back(std::string(name));  // kept unescaped: "~" and "/" are names
  try {
    if (!value.contains(pointer)) return nullptr;
    // A pointer also steps into arrays ("/0" is an element); a path names object members only.
    for (auto step = pointer; !step.empty(); step = step.parent_pointer())
      if (!value.at(step.parent_pointer()).is_object()) return nullptr;
    return &value.at(pointer);
  } catch (const json::exception&) {
    return nullptr;
  }
}

// A code under "result" wins over one under "error", and a reply with neither gives 0, even if it
// reports an error.
std::int32_t reply_code(const json& reply) {
  auto code = code_at(reply, "result");
  if (!code) code = code_at(reply, "error");
  // Keeps the low 32 bits: -9707 stays -9707, while 4294967297 (2^32 + 1) becomes 1.
  return code ? static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*code))) : 0;
}

std::string compact_json(const json& reply) {
  try {
    // dump throws on a string that is not valid UTF-8; the caller then gets an empty text instead
    // of an exception.
    return reply.dump();
  } catch (const json::exception&) {
    return {};
  }
}

bool reply_failed(const json& reply) {
  // Presence decides, not value: {"result": null} counts as a success, and {"result": 1, "error":
  // null} as a failure.
  return !reply.is_object() || reply.contains("error") || !reply.contains("result");
}

Result<json, error::DispatcherError> parse_reply(std::span<const std::uint8_t> body, std::size_t max_depth) {
  auto reply = core::parse_json_bounded(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), max_depth);
  if (!reply) return unexpected(error::DispatcherError::SerializationError(std::move(reply.error())));
  return std::move(*reply);
}

// This and the following functions serve as route keys. An empty optional makes the router go on
// to the next key, whereas a record with an empty method still yields a value. The views point
// into the records and live as long as they do.
std::optional<std::string_view> job_method(const AgentReply& in) {
  if (in.job == nullptr) return std::nullopt;
  return std::string_view(in.job->method);
}

std::optional<std::string_view> vm_agent_method(const AgentReply& in) {
  if (in.vi == nullptr) return std::nullopt;
  return std::string_view(in.vi->method);
}

std::optional<std::string_view> reply_method(const AgentReply& in) { return method_of(in.body); }

std::optional<std::string_view> stored_method(const AgentReply& in) {
  // The VM agent's record comes first: when both records exist, the job's method is not looked at.
  if (in.vi != nullptr) return std::string_view(in.vi->method);
  return job_method(in);
}

std::optional<std::string_view> net_method(const AgentReply& in) {
  if (in.net_record == nullptr) return std::nullopt;
  return std::string_view(in.net_record->method);
}

// Goes through the records in a fixed order and stops at the first one that names somebody: the
// job's list, the node record, the node_id in the VM agent record's parameters, the net record's
// list. An empty list counts as no answer and falls through, so every_node is the result when no
// record narrows the targets.
CommandTargets command_targets(const AgentReply& in) {
  if (in.job != nullptr && !in.job->node_list.empty()) return CommandTargets::listed(in.job->node_list);
  if (in.node_record != nullptr) {
    if (in.node_record->single_node) return CommandTargets::nodes({*in.node_record->single_node});
    const json& list = in.node_record->node_list;
    if (list.is_object() && !list.empty()) {
      std::vector<std::string> names;
      // The object's keys are the host names; its values are not needed here.
      for (const auto& [name, _] : list.items()) names.push_back(name);
      return CommandTargets::hosts(std::move(names));
    }
  }
  if (in.vi != nullptr && in.vi->params) {
    if (const json* node = json_at(*in.vi->params, {"node_id"}))
      if (auto id = core::json_value_as_i32(*node)) return CommandTargets::nodes({*id});
  }
  if (in.net_record != nullptr && !in.net_record->node_list.empty())
    return CommandTargets::hosts(in.net_record->node_list);
  return CommandTargets::every_node();
}

namespace {

// The follow-up's line for the step that stopped its send.
void log_unsent(const SendLines& lines, const frame::FailedStep& failed, const error::DispatcherError& error) {
  const std::string* line = &lines.not_sent;
  // A step other than Store keeps the not_sent line; a failed Store is told apart by the name of
  // the record that could not be written.
  if (failed.step == frame::FailedStep::Step::Store)
    line = failed.record == ViRecord::kPendingName ? &lines.vi_not_stored : &lines.job_not_stored;
  // An empty line is the flow's way of asking for silence; the error itself still reaches the
  // caller.
  if (line->empty() || !nivaro_observability::enabled(lines.level, lines.target)) return;
  nivaro_observability::emit(lines.level, lines.target, fmt::format(fmt::runtime(*line), error.to_string()));
}

}  // namespace

boost::asio::awaitable<Result<void, error::DispatcherError>> relay_command(const ReplyAreaContext& ctx,
                                                                         FollowUp command) {
  // Filled in by agents.send alone. A relay set in the context cannot report the step, so `failed`
  // keeps its initial value for the log line then.
  frame::FailedStep failed;
  Outcome sent;
  // Tested before the other branches because both dereference the optional command.
  if (!command.command)
    sent = unexpected(error::DispatcherError::InternalError("follow-up without a command"));
  else if (ctx.relay)
    sent = co_await ctx.relay(std::move(command.vi), std::move(command.job), *command.command);
  else
    sent = co_await ctx.agents.send(std::move(command.vi), std::move(command.job), *command.command,
                                    ctx.request_deadline, &failed);
  if (!sent) log_unsent(command.lines, failed, sent.error());
  co_return sent;
}

namespace {

// What one delivery's steps share.
struct Delivery {
  // The references belong to the coroutine that built the Delivery, so callbacks that capture it
  // must finish before that coroutine does.
  const ReplyArea& area;
  const ReplyAreaContext& ctx;
  const std::string& rpc_id;
  const json& body;
  // One fixed point in time, so the database calls and the tries of the client reply draw on the
  // same budget instead of each starting a new one.
  completion::Deadline deadline;
  db::PgPool pool;
};

std::string_view completion_target(const Delivery& d, const Completion& done) {
  return done.log_target.empty() ? d.area.completion_log_target : done.log_target;
}

completion::Unit unit_of(const Delivery& d) {
  completion::ClientReplyPublisher publish = d.ctx.publish_client_reply;
  // An area's own publisher takes the place of the context's. The lambda holds `d` by reference,
  // which ties the unit to this Delivery.
  if (d.area.publish)
    publish = [&d](std::string reply_to, std::string correlation_id, std::string body) {
      return d.area.publish(d.ctx, std::move(reply_to), std::move(correlation_id), std::move(body));
    };
  return completion::Unit{.pool = d.pool,
                          .publish = std::move(publish),
                          .marks = d.ctx.reply_marks,
                          .count_reply_failure = d.ctx.count_reply_failure};
}

void log_refusal(const ReplyArea& area, const std::string& rpc_id, std::string_view method, std::string_view hostname,
                 const std::optional<std::string>& user_id, std::string_view reason) {
  const std::string_view target = area.refusal_log_target.empty() ? area.log_target : area.refusal_log_target;
  NLOG_WARN(target, "{}: reply refused rpc_id={} method={} hostname={} user_id={}: {}", area.tag, rpc_id, method,
            hostname, user_id.value_or("-"), reason);
}

// Removes one of the rpc_id's records; a failure is the result, or only logged where the area
// says so.
boost::asio::awaitable<Outcome> remove_record(const Delivery& d, std::string_view store, std::string_view target,
                                              Outcome removed) {
  // The removal has already run, as the argument of the call; what is decided here is whether its
  // failure is passed on or logged and turned into a success.
  if (removed || !d.area.removal_failures_logged) co_return removed;
  NLOG_WARN(target, "{}: failed to remove {} record rpc_id={}: {}", d.area.tag, store, d.rpc_id,
            removed.error().to_string());
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> remove_area_record(const Delivery& d, std::string_view target) {
  // Covers the area's own kind of record and not the job, whose removal is decided separately.
  switch (d.area.record) {
    case AreaRecord::None: co_return Outcome{};
    case AreaRecord::VmAgent: co_return co_await remove_record(d, "vireq_store", target, co_await d.ctx.stores.vi().remove(d.rpc_id));
    case AreaRecord::NodeSide:
      co_return co_await remove_record(d, "nodereq_store", target, co_await d.ctx.stores.nodes().remove(d.rpc_id));
    case AreaRecord::Net:
      co_return co_await remove_record(d, "netreq_store", target, co_await d.ctx.stores.net().remove(d.rpc_id));
  }
  co_return Outcome{};
}

// What completing one request gave: its result, or the completion that takes its place because
// its change could not be made.
struct Answered {
  // Carries no meaning when `replaced` is set: the caller runs the replacement and takes its
  // result.
  Outcome result;
  std::optional<Completion> replaced;
};

// The answer of `done` as the outcome of `rpc_id`, whose job is `job`: the journal outcome with
// the flow's change, the audit, the client's reply when one waits, the job's removal.
boost::asio::awaitable<Answered> answer_request(const Delivery& d, const Completion& done, const std::string& rpc_id,
                                                const JobRecord& job) {
  const std::string_view target = completion_target(d, done);
  const completion::Unit unit = unit_of(d);
  // A job without a reply_to has nowhere to send an answer, even when it is marked sync.
  const bool waiting = job.sync && !job.reply_to.empty();
  const json& answer = *done.answer;
  bool recorded = false;
  std::optional<db::entities::api_request::AuditSubject> subject;
  const auto id = core::Uuid::parse(rpc_id);
  if (done.journal || done.write) {
    namespace journal = db::entities::api_request;
    auto written = co_await completion::record(
        unit, {.statement = [&](db::Tx& tx) -> Result<bool, db::DbError> {
                 // Both variables outlive the lambda, so they are reset on entry: if the statement
                 // is run more than once, only the last run's values remain.
                 recorded = false;
                 subject.reset();
                 // False says that no outcome was recorded; the flow's change is passed alongside
                 // and does not depend on the journal.
                 if (!done.journal) return false;
                 // The last argument tells the journal that no client waits, since no answer step
                 // will follow for such a request.
                 auto completed = journal::complete_request(tx, rpc_id, done.code, answer, !waiting);
                 if (!completed) return unexpected(std::move(completed.error()));
                 recorded = *completed;
                 // Only the reply that became the outcome is audited, and only once.
                 if (!recorded || !d.ctx.audit_completion || !id) return recorded;
                 // Read as part of the same statement, so a failure here fails the outcome as well
                 // and no outcome is kept without its audit subject.
                 auto audited = journal::fetch_audit_subject(tx, *id);
                 if (!audited) return unexpected(std::move(audited.error()));
                 subject = std::move(*audited);
                 return recorded;
               },
               .write = done.write,
               .deadline = d.deadline});
    if (!written) {
      // The statement may have succeeded before the transaction failed; without the reset, an
      // outcome that was not kept would be audited and marked replied.
      recorded = false;
      subject.reset();
      // Nothing of the transaction holds: the flow's answer to its change failing takes over.
      if (done.write && done.instead) co_return Answered{.replaced = done.instead(written.error())};
      // Reached when the flow has no replacement. The failure is only logged, and the client still
      // gets its answer below.
      if (done.not_recorded.empty())
        NLOG_ERROR(target, "{}: failed to complete api_request: {}", done.tag, written.error().text());
      else
        NLOG_ERROR(target, "{}", fmt::format(fmt::runtime(done.not_recorded), written.error().text()));
    }
  }
  // Runs after the transaction, and only when the statement left a subject. The mere presence of
  // "error" makes it a failure, even with a null value.
  if (subject) co_await d.ctx.audit_completion(std::move(*subject), !(answer.is_object() && answer.contains("error")));
  Outcome sent{};
  if (waiting) {
    NLOG_DEBUG(target, "{}: replying to {}", done.tag, job.reply_to);
    const std::string text = compact_json(answer);
    // The answer goes out even if the journal did not take it, but the id is passed only if it
    // did; otherwise the replied mark would land on an outcome this reply did not set.
    sent = co_await completion::answer(unit, text, job.reply_to, rpc_id,
                                       recorded && id ? std::optional(*id) : std::nullopt, d.deadline);
  }
  // The work is done whether or not its reply went out: the job goes either way.
  auto removed = co_await remove_record(
      d, "job_store", target, co_await d.ctx.stores.jobs().remove(rpc_id));
  // The publish error outranks a removal error, which is not returned when both occur.
  if (!sent) co_return Answered{.result = std::move(sent)};
  co_return Answered{.result = std::move(removed)};
}

// Runs what a flow returned, under the reply lock: the orphan, the answer, the removals, the
// flow's line. A completion replaced because its change failed is run in its place.
boost::asio::awaitable<Outcome> finish(const Delivery& d, const JobRecord* job, Completion& done) {
  // The agent's own body is kept, not the answer made from it. The default recorder is called
  // without a finaliser, so a request still open is closed by the journal write alone.
  if (done.orphan) {
    if (d.ctx.record_orphan)
      co_await d.ctx.record_orphan(d.rpc_id, d.body, *done.orphan);
    else
      co_await record_orphan_reply(d.pool, d.ctx.config, d.rpc_id, d.body, *done.orphan);
  }
  const std::string_view target = completion_target(d, done);
  Outcome result;
  // answer_request removes the job of the request it answered. If command A answers for parent P,
  // that was P's job, and A's own is left for remove_job below; if A answered for itself, a second
  // removal would be pointless.
  bool own_job_gone = false;
  if (done.answer) {
    Answered answered;
    if (done.request) {
      auto parent = co_await d.ctx.stores.jobs().get(*done.request);
      // The parent then stays unanswered and the error is returned, but the command's records are
      // still removed below.
      if (!parent) {
        answered.result = unexpected(std::move(parent.error()));
      } else {
        // Stands in for a parent whose job is gone: its reply_to is empty, so the outcome is
        // recorded and nobody is answered.
        const JobRecord none{.rpc_id = *done.request};
        answered = co_await answer_request(d, done, *done.request, *parent ? **parent : none);
      }
    } else {
      // Without a job nobody waits for the answer: it is only recorded.
      const JobRecord none{.rpc_id = d.rpc_id};
      answered = co_await answer_request(d, done, d.rpc_id, job ? *job : none);
      own_job_gone = true;
    }
    if (answered.replaced) {
      // `done` is the caller's object, so settle later reads the follow-ups, last step and resumed
      // work of the replacement, and those of the failed completion are dropped. Its removals do
      // not run either, unless the replacement asks for them.
      done = std::move(*answered.replaced);
      co_return co_await finish(d, job, done);
    }
    result = std::move(answered.result);
  } else if (done.write) {
    // A change without an answer (the dispatcher's own bookkeeping) commits on its own.
    auto written = co_await completion::record(
        unit_of(d), {.statement = [](db::Tx&) -> Result<bool, db::DbError> { return false; },
                     .write = done.write,
                     .deadline = d.deadline});
    if (!written && done.instead) {
      done = done.instead(written.error());
      co_return co_await finish(d, job, done);
    }
  }
  if (done.remove_record) {
    // The removal is attempted even after an earlier error, which is then the one that is kept.
    if (auto removed = co_await remove_area_record(d, target); !removed && result) result = removed;
  }
  if (done.remove_job && !own_job_gone) {
    if (auto removed = co_await remove_record(d, "job_store", target, co_await d.ctx.stores.jobs().remove(d.rpc_id));
        !removed && result)
      result = removed;
  }
  // The flow's own failure is applied last, so that it does not hold back the answer or the
  // removals.
  if (done.failure && result) result = unexpected(*done.failure);
  // The line speaks of a finished completion, so it is left out when an error is returned instead.
  if (result) log_line(done.line);
  co_return result;
}

using LastStep = std::function<boost::asio::awaitable<void>(const FollowUpSender&)>;

// Sends one follow-up and runs what its flow made of the outcome; that completion's last step is
// kept in `last` for after the lock.
boost::asio::awaitable<Outcome> send_follow_up(const Delivery& d, const JobRecord* job, FollowUp follow_up,
                                               std::vector<LastStep>* last) {
  // Taken out before the follow-up is moved into the relay.
  auto then = std::move(follow_up.then);
  Outcome sent = co_await relay_command(d.ctx, std::move(follow_up));
  // Without a `then` the send's error is the result; with one, the flow gets the error and decides
  // what it means.
  if (!then) co_return sent;
  Completion next = co_await then(sent);
  // Follow-ups do not nest: a completion made from a follow-up's outcome can answer, write and
  // remove, but sends no further commands.
  next.follow_ups.clear();
  // With a null `last`, as when the last steps themselves send, the step is dropped.
  if (next.then && last) last->push_back(std::move(next.then));
  next.then = {};
  co_return co_await finish(d, job, next);
}

// Completes what a flow returned, under the reply lock: the completion, then its follow-ups; the
// last steps are kept in `last` for after the lock.
boost::asio::awaitable<Outcome> settle(const Delivery& d, const JobRecord* job, Completion& done,
                                       std::vector<LastStep>& last) {
  Outcome result = co_await finish(d, job, done);
  // Read after finish, which may have put another completion in `done`.
  if (done.then) last.push_back(std::move(done.then));
  for (auto& follow_up : done.follow_ups) {
    // Follow-ups are sent in order, even if the completion or an earlier one failed; the first
    // error is returned.
    if (auto sent = co_await send_follow_up(d, job, std::move(follow_up), &last); !sent && result) result = sent;
  }
  co_return result;
}

// The flows' last steps, outside the lock.
boost::asio::awaitable<void> run_last_steps(const Delivery& d, std::vector<LastStep>& last) {
  if (last.empty()) co_return;
  // The lock is gone by now, so no job record is passed on: an answer made from such a send is
  // recorded but reaches no client.
  const FollowUpSender send = [&d](FollowUp follow_up) { return send_follow_up(d, nullptr, std::move(follow_up), nullptr); };
  for (auto& step : last) co_await step(send);
}

// The pending records of an rpc_id, read under its reply lock.
struct Records {
  std::optional<JobRecord> job;
  std::optional<ViRecord> vi;
  std::optional<NodeRecord> node;
  std::optional<stores::NetRecord> net;
};

// A missing record is an empty optional, while a store that cannot be read fails the whole call,
// so a caller never mistakes an unreachable store for a finished request.
boost::asio::awaitable<Result<Records, error::DispatcherError>> read_records(const ReplyArea& area,
                                                                            const ReplyAreaContext& ctx,
                                                                            const std::string& rpc_id) {
  Records out;
  // The net store is read for its own area alone; the other three are read for whichever area
  // asks, since routing and the target check may use them.
  if (area.record == AreaRecord::Net) {
    auto net = co_await ctx.stores.net().get(rpc_id);
    if (!net) co_return unexpected(std::move(net.error()));
    out.net = std::move(*net);
  }
  auto job = co_await ctx.stores.jobs().get(rpc_id);
  if (!job) co_return unexpected(std::move(job.error()));
  out.job = std::move(*job);
  auto vi = co_await ctx.stores.vi().get(rpc_id);
  if (!vi) co_return unexpected(std::move(vi.error()));
  out.vi = std::move(*vi);
  auto node = co_await ctx.stores.nodes().get(rpc_id);
  if (!node) co_return unexpected(std::move(node.error()));
  out.node = std::move(*node);
  co_return out;
}

// Whether the reply lacks the records the area's rows need.
bool lacking_records(const ReplyArea& area, const AgentReply& in) {
  switch (area.needs) {
    case Needs::Nothing: return false;
    case Needs::Job: return in.job == nullptr;
    // A job whose method is empty counts as missing, since the rows could not be matched on it.
    case Needs::JobWithMethod: return in.job == nullptr || in.job->method.empty();
    case Needs::JobAndVmAgentRecord: return in.job == nullptr || in.vi == nullptr;
    case Needs::NetRecord: return in.net_record == nullptr;
  }
  return false;
}

// What a request that goes on after its delivery keeps of it: copies, for the delivery is over
// before the work ends.
struct Resumed {
  // Still a reference, so the area must outlive the task. The context is copied, but its stores,
  // configuration and agents are references in turn and must outlive it as well.
  const ReplyArea& area;
  ReplyAreaContext ctx;
  std::string rpc_id;
  json body;
  std::optional<KnownNode> sender;
  std::optional<std::string> hostname;
  std::optional<std::string> user_id;
  // Points at a row inside `area` and shares its lifetime.
  const FlowRow* row = nullptr;
};

// Declared ahead because the two functions call each other: resumed work may itself leave more
// work to resume.
boost::asio::awaitable<Outcome> start_resumed(std::shared_ptr<const Resumed> r, ResumedWork work);

// The work outside the lock, then the flow it gave as the request's, under its reply lock with
// its records read again.
boost::asio::awaitable<Outcome> resume_request(std::shared_ptr<const Resumed> r, ResumedWork work) {
  // Runs without the reply lock, so another reply may finish the request meanwhile; nothing read
  // before this point may be relied on afterwards.
  Resumption flow = co_await work();
  // The work gave no flow, so the request's records are left as they are.
  if (!flow) co_return Outcome{};
  db::PgPool pool = r->ctx.postgres;
  // A new deadline starts here, after the work, because the delivery's own may have run out while
  // the work was going on.
  const Delivery d{r->area, r->ctx, r->rpc_id, r->body, std::chrono::steady_clock::now() + r->ctx.request_deadline,
                   pool};
  Outcome result;
  std::vector<LastStep> last;
  ResumedWork again;
  {
    auto lock_entry = r->ctx.stores.rpc_locks().entry(r->rpc_id, co_await boost::asio::this_coro::executor);
    auto held = co_await lock_entry.acquire();
    auto records = co_await read_records(r->area, r->ctx, r->rpc_id);
    if (!records) co_return unexpected(std::move(records.error()));
    AgentReply in{r->area,
                  r->ctx,
                  r->rpc_id,
                  r->body,
                  records->job ? &*records->job : nullptr,
                  records->vi ? &*records->vi : nullptr,
                  records->node ? &*records->node : nullptr,
                  r->sender ? &*r->sender : nullptr,
                  r->hostname ? &*r->hostname : nullptr,
                  &r->user_id,
                  r->row,
                  frame::RequestDb(pool, d.deadline),
                  records->net ? &*records->net : nullptr};
    // For an area that needs no records this test does not trigger, and the flow runs regardless.
    if (lacking_records(r->area, in)) {
      NLOG_DEBUG(r->area.log_target, "{}: rpc_id={} was finished meanwhile, its resumed work is dropped", r->area.tag,
                 r->rpc_id);
      co_return Outcome{};
    }
    // The completion's notify is not looked at here: the waiting method was dealt with during the
    // delivery.
    Completion done = co_await flow(in);
    if (done.refused) co_return Outcome{};
    result = co_await settle(d, in.job, done, last);
    // Kept for after the block, because the next round takes the same lock.
    again = std::move(done.resume);
  }
  co_await run_last_steps(d, last);
  if (again) {
    if (auto next = co_await start_resumed(r, std::move(again)); !next && result) result = next;
  }
  co_return result;
}

// The resumed work as a task of the context's group, so that the delivery ends (and is
// acknowledged) first; in the delivery itself when there is no group or it takes no task.
boost::asio::awaitable<Outcome> start_resumed(std::shared_ptr<const Resumed> r, ResumedWork work) {
  if (r->ctx.tasks) {
    // The lambda captures nothing on purpose: a coroutine copies its parameters into its frame,
    // but captures stay in the closure, which is destroyed when this function returns while the
    // task still runs.
    auto task = [](std::shared_ptr<const Resumed> r, ResumedWork work) -> boost::asio::awaitable<void> {
      // No delivery is left to hand the error to, so it ends in the log.
      if (auto done = co_await resume_request(r, std::move(work)); !done)
        NLOG_ERROR(r->area.log_target, "{}: resumed work of rpc_id={} failed: {}", r->area.tag, r->rpc_id,
                   done.error().to_string());
    };
    // `r` and `work` are passed as copies, because a refused spawn falls through to the line
    // below, which needs both.
    if (r->ctx.tasks->spawn("resumed reply", task(r, work))) co_return Outcome{};
  }
  co_return co_await resume_request(std::move(r), std::move(work));
}

}  // namespace

boost::asio::awaitable<Outcome> handle_reply(const ReplyArea& area, const ReplyAreaContext& ctx, ReplyMessage message,
                                             road::DeliveryProgress progress) {
  const std::string& rpc_id = message.rpc_id;
  auto waiters = ctx.stores.callback_waiters();
  // Created ahead of the early returns. The refusals below disarm it themselves, so a new exit has
  // to decide whether it should do the same.
  ReplyWaiterGuard guard(waiters ? *waiters : nullptr, rpc_id);
  if (area.log_body_len) {
    if (message.routing_key)
      NLOG_DEBUG(area.log_target, "{}: routing_key={} body_len={}", area.tag, *message.routing_key, message.body.size());
    else
      NLOG_DEBUG(area.log_target, "{}: body_len={}", area.tag, message.body.size());
  }
  if (!area.host_header.empty() && !message.hostname) {
    NLOG_DEBUG(area.log_target, "{}: no {} header, skipping", area.tag, area.host_header);
    co_return Outcome{};
  }

  // 2. The body, before anything is read for it.
  auto parsed = parse_reply(message.body, area.max_depth);
  if (!parsed) {
    // The area chooses: the error goes to the consumer, or the body is logged and the message
    // counts as handled.
    if (area.bad_body_is_error) co_return unexpected(std::move(parsed.error()));
    const std::string* why = parsed.error().text();
    NLOG_ERROR(area.log_target, "{}: bad JSON: {}", area.tag, why ? *why : parsed.error().to_string());
    co_return Outcome{};
  }
  const json reply = std::move(*parsed);
  // Replies carry credentials (CHAP secrets, keys): the line shows them masked.
  switch (area.trace) {
    case ReplyArea::Trace::Body: NLOG_TRACE(area.log_target, "{} body: {}", area.tag, publish::masked_body(reply)); break;
    case ReplyArea::Trace::WithReplyMethod:
      NLOG_TRACE(area.log_target, "{} method={} body: {}", area.tag, method_of(reply).value_or(""),
                 publish::masked_body(reply));
      break;
    case ReplyArea::Trace::None: break;
  }

  db::PgPool pool = ctx.postgres;
  // The deadline starts here, so the sender check and the wait for the lock are part of it.
  const Delivery d{area, ctx, rpc_id, reply, std::chrono::steady_clock::now() + ctx.request_deadline, pool};

  // 3. Who sent it: a node the cluster knows, agreeing with the broker-validated user.
  std::optional<KnownNode> sender;
  std::string named_host;
  // A message with neither a host name nor a user leaves `sender` empty, and the check against the
  // command's targets is then skipped too.
  if (area.senders == Senders::Nodes && (message.hostname || message.user_id)) {
    // With a user alone, that user is looked up as a host name, since a node's agents log in under
    // it.
    named_host = message.hostname ? *message.hostname : *message.user_id;
    auto checked = co_await check_node_by_hostname(pool, named_host, message.user_id);
    if (!checked) co_return unexpected(std::move(checked.error()));
    if (!*checked) {
      log_refusal(area, rpc_id, "-", named_host, message.user_id, checked->refusal);
      // The message counts as handled, but the waiting method must not take a refused reply for
      // its answer.
      guard.disarm();
      co_return Outcome{};
    }
    sender = std::move(checked->node);
  }

  // Declared outside the block so that what the flow leaves behind survives the release of the
  // lock.
  Outcome result;
  bool notify = true;
  std::vector<LastStep> last;
  ResumedWork resume;
  const FlowRow* resumed_row = nullptr;
  {
    // 4. One reply of an rpc_id at a time.
    auto lock_entry = ctx.stores.rpc_locks().entry(rpc_id, co_await boost::asio::this_coro::executor);
    auto held = co_await lock_entry.acquire();

    // 5. The pending records.
    auto records = co_await read_records(area, ctx, rpc_id);
    // Returned before the delivery is marked as begun, as nothing has been written or answered
    // yet.
    if (!records) co_return unexpected(std::move(records.error()));
    // Everything from here on writes or answers: the delivery is never requeued.
    progress.mark_begun();

    // The record pointers lead into `records`, which ends with this block; a flow must copy what
    // its last step or resumed work needs.
    AgentReply in{area,
                  ctx,
                  rpc_id,
                  reply,
                  records->job ? &*records->job : nullptr,
                  records->vi ? &*records->vi : nullptr,
                  records->node ? &*records->node : nullptr,
                  sender ? &*sender : nullptr,
                  message.hostname ? &*message.hostname : nullptr,
                  &message.user_id,
                  nullptr,
                  frame::RequestDb(pool, d.deadline),
                  records->net ? &*records->net : nullptr};
    if (area.log_route) area.log_route(in);
    if (sender) {
      // This has to wait for the records, since they alone say where the command went.
      const CommandTargets targets = command_targets(in);
      if (!targets.covers(*sender)) {
        log_refusal(area, rpc_id, in.job ? std::string_view(in.job->method) : std::string_view("-"), named_host,
                    message.user_id,
                    fmt::format("node {} was not sent the command (sent to {})", sender->id, targets.describe()));
        guard.disarm();
        co_return Outcome{};
      }
    }

    // 6. The route.
    const bool lacking = lacking_records(area, in);
    const FlowRow* row = nullptr;
    // Key order outranks row order: a row for key 0 at the end of the list beats a row for key 1
    // at its start. Within one key the first matching row wins, so a row with a `when` condition
    // must precede the general one for the same value.
    for (std::size_t k = 0; k < area.keys.size() && row == nullptr; ++k) {
      const auto value = area.keys[k](in);
      if (!value) continue;
      for (const FlowRow& candidate : area.flows) {
        if (candidate.key != k || !candidate.matches(*value) || (candidate.when && !candidate.when(in))) continue;
        row = &candidate;
        break;
      }
    }
    // A row was found but cannot work without the records; a row that does not need them still
    // runs when they are lacking.
    if (row != nullptr && row->needs_records && lacking) row = &area.missing;
    if (row == nullptr) row = lacking ? &area.missing : &area.unmatched;
    in.row = row;

    // 7. The flow, 8. its completion.
    Completion done = row->run ? co_await row->run(in) : Completion::leave({});
    if (done.refused) {
      guard.disarm();
      co_return Outcome{};
    }
    result = co_await settle(d, in.job, done, last);
    // After a failure the waiting method is told only if the area asks for it; a flow that
    // switched notify off has the last word either way.
    notify = done.notify && (result || area.notify_after_failure);
    // Taken after settle, so a replaced completion's work is not resumed.
    resume = std::move(done.resume);
    resumed_row = row;
  }
  // 9. The waiting method, then the flow's last steps outside the lock, then the request's own
  // task for what the flow left to one.
  if (notify) notify_waiter(guard, reply);
  co_await run_last_steps(d, last);
  if (resume) {
    // Built before this function returns, since the message, the body and the context reference
    // may be gone when the task runs.
    auto resumed = std::make_shared<const Resumed>(
        Resumed{area, ctx, rpc_id, reply, sender, message.hostname, message.user_id, resumed_row});
    if (auto started = co_await start_resumed(std::move(resumed), std::move(resume)); !started && result)
      result = started;
  }
  co_return result;
}

boost::asio::awaitable<Outcome> handle_reply(const ReplyArea& area, const ReplyAreaContext& ctx, std::string rpc_id,
                                             std::span<const std::uint8_t> body,
                                             std::optional<std::string_view> routing_key,
                                             road::DeliveryProgress progress) {
  // This form carries no host name and no user, so the sender checks do not apply to it, and an
  // area that requires a host header skips the message.
  co_return co_await handle_reply(area, ctx, ReplyMessage{.rpc_id = std::move(rpc_id), .body = body, .routing_key = routing_key},
                                  std::move(progress));
}

}  // namespace ndd::callbacks
