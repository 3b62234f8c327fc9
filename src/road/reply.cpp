/*
 * Carries a routed outcome to its end: reply text, dispatch log, journal row, audit, and then the
 * reply itself or nothing if a callback will send it. The process_result derived from the outcome
 * steers the later steps: a relayed request is neither journalled nor audited here. dispatch_reply
 * runs the steps in that order, with the journal row written before the reply is published.
 * publish_error_reply is the short way for an error, with no journal or audit.
 */
#include "road/reply.hpp"

#include <re2/re2.h>

#include "db/entities/api_request/claim.hpp"
#include "db/pool.hpp"
#include "road/audit.hpp"
#include "frame/caller.hpp"
#include "background/counters.hpp"
#include "completion/deadline.hpp"
#include "completion/unit.hpp"
#include "amqp/message_context.hpp"
#include "road/request_core.hpp"
#include "road/road_load.hpp"
#include "frame/routed_reply.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"

namespace ndd::road {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher";
namespace journal = db::entities::api_request;

// Alternatives are tried as a partial match, so the leading ^ makes them prefixes unless they also
// end in $. For example, "pools-list" matches but "pool-list" does not, "vm-set-anything" matches
// through "vm-set", and "host-inventory" must match whole. "vm-get" is not covered.
constexpr const char* kCallbackRepliedMethods =
    "^(net|filesystem|pool|vm)s-|^edge-|^cluster-(node|service)-(start|stop|enable|disable|exit)|^node-(config|"
    "inventory|software-inventory)|^pd-|^vm-(import-area-process|inventory|remove-nic|remove-disk|ratelimit-nic|"
    "ratelimit-disk|disk-set-label|set|img-register|migration|check-configuration)|^host-inventory$|^(volume|"
    "initiator|target|portal|nvmf|sds)|^vdc-storage-|^vdc-create-volume|^vdc-volume-(map|unmap|get|delete)|^iscsi-"
    "portal-group-(create|delete)|^iscsi-initiator-group-(create|set|delete)|^iscsi-auth-group-(create|set|delete)|"
    "^iscsi-target-set-auth|^golden-image-(clones|remove)$";

const re2::RE2& callback_replied_methods() {
  // Compiled once, on first use, and never destroyed, so a reference to it stays valid even during
  // static destruction at exit.
  static const re2::RE2& re = *new re2::RE2(kCallbackRepliedMethods);
  return re;
}

db::Timestamp now() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

void log_update_failure(const error::DispatcherError& e) {
  NLOG_ERROR(kLogTarget, "Failed to update api_request: {}", e.to_string());
}

}  // namespace

std::int32_t process_result_of(const frame::RoutedReply& reply) {
  return reply.relayed ? kProcessResultRelayed : kProcessResultAnswered;
}

bool is_callback_replied_method(std::string_view method) {
  return re2::RE2::PartialMatch(re2::StringPiece(method.data(), method.size()), callback_replied_methods());
}

// Decides whether the reply goes out from here. For methods in the pattern the sync flag plays no
// part: "vm-set" waits for its callback when relayed, and is answered here otherwise, even for an
// asynchronous request. For other methods sync alone decides, so an asynchronous one gets no reply
// from here.
bool should_reply_in_place(std::string_view method, bool sync, std::int32_t process_result) {
  // Comes before the pattern and process_result checks, so a synchronous "vm-get" is answered in
  // place even when it was relayed.
  if (sync && method == "vm-get") {
    NLOG_DEBUG(kLogTarget, "{{workaround}} replying in-place; method=={} ; sync=={}", method, "true");
    return true;
  }
  if (is_callback_replied_method(method)) {
    if (process_result == kProcessResultRelayed) return false;
    // A negative result is logged but still answered in place, since the request was not relayed.
    if (process_result < 0)
      NLOG_ERROR(kLogTarget, "!!! routine of {} returned {}; replying in-place", method, process_result);
    return true;
  }
  return sync;
}

void log_dispatched(std::string_view method, std::int32_t process_result, std::uint64_t duration_ms) {
  NLOG_WITH(nivaro_observability::Level::Info, kLogTarget,
            ({{"method", std::string(method)},
              {"process_result", std::int64_t{process_result}},
              {"duration_ms", duration_ms}}),
            "dispatched");
}

void log_dispatch_callback(bool sync, const std::optional<std::string>& reply_to, std::string_view method) {
  if (sync)
    NLOG_DEBUG(kLogTarget, "@SYNC {{dispatch_callback}} [x] reply_queue: {} ; method: {}",
               reply_to ? std::string_view(*reply_to) : std::string_view("<NULL>"), method);
  else
    NLOG_DEBUG(kLogTarget, "@ASYNC {{dispatch_callback}} [x] method: {}", method);
}

// The error, reply_to, rpc_id and id are taken by reference or view and are not copied into the
// coroutine frame, so the caller must keep them alive until this has been awaited.
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_error_reply(RequestCore& core,
                                                                               const error::DispatcherError& error,
                                                                               const std::string& reply_to,
                                                                               std::string_view rpc_id,
                                                                               const core::Uuid& id) {
  std::string body;
  try {
    body = jsonrpc::JsonRpcResponse::error(error.to_jsonrpc_response(id)).to_json_text();
  } catch (const std::exception& e) {
    co_return unexpected(error::DispatcherError::SerializationError(e.what()));
  }
  co_return co_await core.publish_client_reply(std::move(body), reply_to, std::string(rpc_id));
}

namespace {

// The completion unit of the in-place road: the core's publisher, marks and reply failure count.
completion::Unit completion_unit(RequestCore& core) {
  // The lambdas hold a reference to core, which must outlive the unit. The pipeline is not set
  // here; dispatch_reply adds it when the load calls for it.
  return completion::Unit{
      .pool = core.services.postgres,
      .publish = [&core](std::string reply_to, std::string rpc_id, std::string body) {
        return core.publish_client_reply(std::move(body), std::move(reply_to), std::move(rpc_id));
      },
      .marks = core.reply_marks,
      .count_reply_failure = [&core] { core.counters.count_reply_failure(); },
  };
}

}  // namespace

boost::asio::awaitable<Result<void, error::DispatcherError>> dispatch_reply(
    RequestCore& core, const ReplyInput& in, Result<frame::RoutedReply, error::DispatcherError> outcome) {
  using R = Result<void, error::DispatcherError>;
  const auto& request = in.request;
  const std::string& method = request.method;
  // Stands in for missing params, so the audit calls can take a reference in either case; being
  // static, it outlives each suspension.
  static const nlohmann::json kNoParams = nlohmann::json::object();
  const nlohmann::json& params = request.params ? *request.params : kNoParams;

  // 1. The outcome as reply bytes and process_result.
  std::int32_t process_result = kProcessResultError;
  std::string body;
  std::optional<std::string> journal_body;  // the journal's copy, when it differs from the reply
  try {
    if (outcome) {
      process_result = process_result_of(*outcome);
      body = outcome->to_json_text();
      // Stays empty when the routed reply has no separate journal text, and the journal then
      // stores the reply body itself.
      journal_body = std::move(outcome->journal_text);
    } else {
      // The refusal is audited from the error itself, before it is turned into the client's text.
      co_await audit_refusal(core, method, params, in.caller, in.context.headers.remote, request.id, outcome.error());
      body = jsonrpc::JsonRpcResponse::error(outcome.error().to_jsonrpc_response(request.id)).to_json_text();
    }
  } catch (const std::exception& e) {
    // Leaves before the journal, the audit of step 4 and the publish, so the caller has to deal
    // with a request that got no reply.
    co_return R(unexpected(error::DispatcherError::SerializationError(e.what())));
  }

  // 2. The handler's duration.
  const auto elapsed = std::chrono::steady_clock::now() - in.started;
  log_dispatched(method, process_result,
                 static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));

  const bool in_place = should_reply_in_place(method, in.sync, process_result);
  // Lives until the coroutine ends, so it spans the journal write, the audit and the publish, and
  // exists when in_flight() is read below.
  const RoadLoad replying;
  completion::Unit unit = completion_unit(core);
  // Its negation is the replied flag of the journal row. An in-place answer with a reply_to is
  // stored as unreplied until it has been published; one without a reply_to has nothing left to
  // send and is stored as replied at once.
  const bool publish_now = in_place && in.reply_to.has_value();

  // 3. The dispatcher's own answer goes to the journal, from the reply text as it stands; a
  //    relayed request's row is the callback's. While the reply is still to be published the row
  //    stays unreplied.
  bool journalled = false;
  if (process_result != kProcessResultRelayed && in.journalled) {
    // Taken once, so the plain statement and the pipelined form below carry the same time.
    const auto reply_time = now();
    const std::string& response = journal_body ? *journal_body : body;
    // The statement captures locals by reference, which holds because record is awaited inside
    // this block. For the same reason body must not be moved before that, as response may refer to
    // it.
    completion::Outcome outcome{.statement =
                                    [&](db::Tx& tx) {
                                      return journal::record_outcome(tx, request.id, process_result, response,
                                                                     reply_time, !publish_now);
                                    },
                                .deadline = in.deadline,
                                .one_statement = true};
    // All three conditions are needed: a pipeline exists, the load is strictly above the
    // threshold, and the text is within the limit. With a threshold of 8, eight in flight still
    // use the plain statement and nine may use the pipeline; a text of exactly kPipelinedTextMax
    // bytes still qualifies. The unit keeps the pipeline for the answer in step 5.
    if (core.pipeline && RoadLoad::in_flight() > core.pipeline_above && response.size() <= kPipelinedTextMax) {
      unit.pipeline = core.pipeline;
      outcome.pipelined = completion::Outcome::Pipelined{
          .sql = journal::record_outcome_statement(),
          .params = journal::record_outcome_params(request.id, process_result, response, reply_time, !publish_now),
          .read = &journal::read_record_outcome};
    }
    // There are three results: a database error, false when no row has this id, and true. The
    // first two are only logged and the client still gets its reply, but journalled stays false
    // and the answer is then given no row id.
    auto updated = co_await completion::record(unit, outcome);
    if (!updated)
      log_update_failure(error::DispatcherError::DatabaseError(updated.error().text()));
    else if (!*updated)
      log_update_failure(error::DispatcherError::DatabaseError("no api_request row with id " + request.id.to_string()));
    else
      journalled = true;
  }

  // 4. The audit. A relayed request is audited when its callback completes it, with the outcome.
  if (process_result != kProcessResultRelayed)
    co_await audit_request(core.emit_security_event, core.services.postgres, method, params, process_result >= 0,
                           in.caller.uid, in.caller.username, in.context.headers.remote, request.id);

  // 5. Now, or by the callback.
  if (!in_place) {
    NLOG_DEBUG(kLogTarget, "callback of controller will reply for {}", method);
    NLOG_DEBUG(kLogTarget, "~~~");
    co_return R{};
  }
  // Without a reply_to the request still ends in success; there is nowhere to publish, and the
  // outcome remains only where the steps above recorded it.
  if (!in.reply_to) {
    NLOG_DEBUG(kLogTarget, "No reply_to; response stored only (method={})", method);
  } else {
    // Replied means published.
    auto sent = co_await completion::answer(unit, std::move(body), *in.reply_to, std::string(in.rpc_id),
                                            journalled ? std::optional(request.id) : std::nullopt, in.deadline);
    // A failed answer becomes this function's result, although the journal write and the audit
    // have already been done and are not undone.
    if (!sent) co_return sent;
  }
  if (in.sync) NLOG_DEBUG(kLogTarget, "___");
  co_return R{};
}

}  // namespace ndd::road
