#include "callbacks/shared/reply_area.hpp"

#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "callbacks/shared/completion.hpp"
#include "callbacks/shared/orphan.hpp"
#include "callbacks/shared/reply_waiter.hpp"
#include "publish/log_body.hpp"

namespace ndd::callbacks {

using nlohmann::json;
using Outcome = Result<void, error::DispatcherError>;
using nivaro_observability::Level;

namespace {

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
  const std::int32_t code = reply_code(answer);
  return Completion{
      .answer = std::move(answer), .code = code, .remove_job = true, .tag = tag, .line = std::move(line)};
}

Completion Completion::complete(json answer, std::int32_t code, std::string_view tag, LogLine line) {
  return Completion{
      .answer = std::move(answer), .code = code, .remove_job = true, .tag = tag, .line = std::move(line)};
}

Completion Completion::leave(LogLine line) { return Completion{.line = std::move(line)}; }

Completion Completion::fail(error::DispatcherError error) { return Completion{.failure = std::move(error)}; }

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

std::int32_t reply_code(const json& reply) {
  auto code = code_at(reply, "result");
  if (!code) code = code_at(reply, "error");
  return code ? static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*code))) : 0;
}

std::string compact_json(const json& reply) {
  try {
    return reply.dump();
  } catch (const json::exception&) {
    return {};
  }
}

bool reply_failed(const json& reply) {
  return !reply.is_object() || reply.contains("error") || !reply.contains("result");
}

const FlowRow* find_flow(const ReplyArea& area, std::string_view job_method) {
  for (const auto& row : area.flows)
    if (row.method == job_method) return &row;
  return nullptr;
}

Result<json, error::DispatcherError> parse_reply(std::span<const std::uint8_t> body, std::size_t max_depth) {
  // A container past the limit is dropped as it opens, so the document built stays shallow.
  bool too_deep = false;
  const json::parser_callback_t limit = [&](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= max_depth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  json reply;
  try {
    reply = json::parse(body.begin(), body.end(), limit);
  } catch (const json::exception& e) {
    return unexpected(error::DispatcherError::SerializationError(e.what()));
  }
  if (too_deep)
    return unexpected(error::DispatcherError::SerializationError(
        fmt::format("recursion limit exceeded: nesting deeper than {} levels", max_depth)));
  return reply;
}

boost::asio::awaitable<Completion> leave_to_waiting_method(const AgentReply& in) {
  co_return Completion::leave({Level::Debug, in.area.log_target,
                               fmt::format("{}: chained reply ({}) — completion via waiter", in.area.tag,
                                           in.job ? in.job->method : std::string_view{})});
}

Route route_by_job_method(const ReplyArea& area, const ReplyRecords& records) {
  if (records.job == nullptr || records.job->method.empty())
    return Route::orphan(std::string(area.missing_job_context), /*notify=*/false);
  NLOG_DEBUG(area.log_target, "{}: job_method={}", area.tag, records.job->method);
  if (const FlowRow* row = find_flow(area, records.job->method)) return Route::flow(row->run);
  return Route::relay({Level::Warn, area.log_target, fmt::format("{}: unhandled job_method={}", area.tag,
                                                                 records.job->method)});
}

namespace {

// Removes what is left of the rpc_id's records: the VM agent record first, then the job.
boost::asio::awaitable<Outcome> remove_records(const ReplyAreaContext& ctx, const std::string& rpc_id, bool vi,
                                               bool job) {
  Outcome out;
  if (vi) {
    if (auto removed = co_await ctx.stores.vi().remove(rpc_id); !removed) out = unexpected(std::move(removed.error()));
  }
  if (job) {
    if (auto removed = co_await ctx.stores.jobs().remove(rpc_id); !removed && out)
      out = unexpected(std::move(removed.error()));
  }
  co_return out;
}

// Does what the flow asked; the flow's line once it all went well.
boost::asio::awaitable<Outcome> finish(const ReplyArea& area, const ReplyAreaContext& ctx, const std::string& rpc_id,
                                       const JobRecord* job, const Completion& done) {
  Outcome result;
  if (done.answer) {
    // Without a job nobody waits for the answer: it is only recorded.
    const JobRecord none{.rpc_id = rpc_id};
    result = co_await complete_request(ctx, area.completion_log_target, done.tag, rpc_id, job ? *job : none,
                                       *done.answer, done.code, done.journal);
    if (done.remove_vi) {
      if (auto removed = co_await remove_records(ctx, rpc_id, true, false); !removed && result) result = removed;
    }
  } else if (done.remove_job || done.remove_vi) {
    result = co_await remove_records(ctx, rpc_id, done.remove_vi, done.remove_job || done.answer.has_value());
  }
  if (done.failure && result) result = unexpected(*done.failure);
  if (result) log_line(done.line);
  co_return result;
}

std::string_view reply_method_of(const json& reply) {
  if (!reply.is_object()) return {};
  auto it = reply.find("method");
  return it != reply.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view{};
}

}  // namespace

boost::asio::awaitable<Outcome> handle_reply(const ReplyArea& area, const ReplyAreaContext& ctx, std::string rpc_id,
                                             std::span<const std::uint8_t> body,
                                             std::optional<std::string_view> routing_key,
                                             road::DeliveryProgress progress) {
  auto waiters = ctx.stores.callback_waiters();
  ReplyWaiterGuard guard(waiters ? *waiters : nullptr, rpc_id);
  if (routing_key)
    NLOG_DEBUG(area.log_target, "{}: routing_key={} body_len={}", area.tag, *routing_key, body.size());
  else
    NLOG_DEBUG(area.log_target, "{}: body_len={}", area.tag, body.size());

  auto parsed = parse_reply(body, area.max_depth);
  if (!parsed) co_return unexpected(std::move(parsed.error()));
  const json reply = std::move(*parsed);
  const std::string_view reply_method = reply_method_of(reply);
  // Replies carry credentials (CHAP secrets, keys): the line shows them masked.
  if (area.trace_reply_method)
    NLOG_TRACE(area.log_target, "{} method={} body: {}", area.tag, reply_method, publish::masked_body(reply));
  else
    NLOG_TRACE(area.log_target, "{} body: {}", area.tag, publish::masked_body(reply));

  if (area.intercept && co_await area.intercept(ctx, rpc_id, reply, progress)) co_return Outcome{};

  Outcome result;
  bool notify = true;
  std::function<boost::asio::awaitable<void>()> then;
  {
    auto lock_entry = ctx.stores.rpc_locks().entry(rpc_id, co_await boost::asio::this_coro::executor);
    auto held = co_await lock_entry.acquire();

    auto job = co_await ctx.stores.jobs().get(rpc_id);
    if (!job) co_return unexpected(std::move(job.error()));
    std::optional<ViRecord> vi;
    if (area.read_vi) {
      auto read = co_await ctx.stores.vi().get(rpc_id);
      if (!read) co_return unexpected(std::move(read.error()));
      vi = std::move(*read);
    }
    const JobRecord* job_record = *job ? &**job : nullptr;
    const ViRecord* vi_record = vi ? &*vi : nullptr;
    const ReplyRecords records{rpc_id, reply, reply_method, job_record, vi_record};
    Route route = area.select ? area.select(area, records) : route_by_job_method(area, records);
    notify = route.notify;
    // Everything from here on writes or answers: the delivery is never requeued.
    progress.mark_begun();

    if (!route.orphan_context.empty()) {
      if (ctx.record_orphan)
        co_await ctx.record_orphan(rpc_id, reply, route.orphan_context);
      else
        co_await record_orphan_reply(ctx.services.postgres, rpc_id, reply, route.orphan_context);
    }
    if (route.run) {
      const AgentReply in{area, ctx, rpc_id, reply, job_record, vi_record};
      Completion done = co_await route.run(in);
      result = co_await finish(area, ctx, rpc_id, job_record, done);
      then = std::move(done.then);
    } else {
      log_line(route.line);
    }
    if (route.remove_records) {
      if (auto removed = co_await remove_records(ctx, rpc_id, true, true); !removed && result) result = removed;
    }
  }
  if (notify) notify_waiter(guard, reply);
  if (then) co_await then();
  co_return result;
}

}  // namespace ndd::callbacks
