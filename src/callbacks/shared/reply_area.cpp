#include "callbacks/shared/reply_area.hpp"

#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "callbacks/shared/completion.hpp"
#include "callbacks/shared/orphan.hpp"
#include "callbacks/shared/reply_waiter.hpp"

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

Completion Completion::leave(LogLine line) { return Completion{.line = std::move(line)}; }

const json* json_at(const json& value, std::initializer_list<std::string_view> path) {
  const json* at = &value;
  for (auto name : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(name);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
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
  co_return Completion::leave(
      {Level::Debug, in.area.log_target,
       fmt::format("{}: chained reply ({}) — completion via waiter", in.area.tag, in.job.method)});
}

boost::asio::awaitable<Outcome> handle_reply(const ReplyArea& area, const ReplyAreaContext& ctx, std::string rpc_id,
                                             std::span<const std::uint8_t> body) {
  auto waiters = ctx.stores.callback_waiters();
  ReplyWaiterGuard guard(waiters ? *waiters : nullptr, rpc_id);
  NLOG_DEBUG(area.log_target, "{}: body_len={}", area.tag, body.size());

  auto parsed = parse_reply(body, area.max_depth);
  if (!parsed) co_return unexpected(std::move(parsed.error()));
  const json reply = std::move(*parsed);
  NLOG_TRACE(area.log_target, "{} body: {}", area.tag, compact_json(reply));

  Outcome result;
  {
    auto lock_entry = ctx.rpc_locks.entry(rpc_id, co_await boost::asio::this_coro::executor);
    auto held = co_await lock_entry.acquire();

    auto job = co_await ctx.stores.jobs().get(rpc_id);
    if (!job) co_return unexpected(std::move(job.error()));
    if (!*job || (*job)->method.empty()) {
      if (ctx.record_orphan)
        co_await ctx.record_orphan(rpc_id, reply, std::string(area.missing_job_context));
      else
        co_await record_orphan_reply(ctx.services.postgres, rpc_id, reply, std::string(area.missing_job_context));
      // The guard stays armed: a method waiting on this rpc_id learns the consumer gave up.
      co_return Outcome{};
    }
    const JobRecord& record = **job;
    NLOG_DEBUG(area.log_target, "{}: job_method={}", area.tag, record.method);
    if (const FlowRow* row = find_flow(area, record.method)) {
      const AgentReply in{area, ctx, rpc_id, reply, record};
      Completion done = co_await row->run(in);
      if (done.answer) {
        result = co_await complete_request(ctx, area.completion_log_target, done.tag, rpc_id, record, *done.answer,
                                           done.code);
      } else if (done.remove_job) {
        result = co_await ctx.stores.jobs().remove(rpc_id);
      }
      if (result) log_line(done.line);
    } else {
      NLOG_WARN(area.log_target, "{}: unhandled job_method={}", area.tag, record.method);
    }
  }
  notify_waiter(guard, reply);
  co_return result;
}

}  // namespace ndd::callbacks
