/*
 * Provides the common steps of the SAN reply flows: judging a controller reply, building the
 * answer, reading the stored context and closing the request. Control enters through a flow's
 * handler and ends in reply_and_release, reached through finish_flow or straight from the relay
 * handler. There the order is fixed: journal the outcome, publish to a waiting client, mark the
 * row as replied, remove the job. JSON lookups tolerate replies of any shape, so a malformed reply
 * reads as having no code and not as a success.
 */
#include "callbacks/san/handlers/mod.hpp"

#include <cctype>
#include <limits>
#include <set>

#include "db/entities/api_request/claim.hpp"
#include "db/entities/api_request/journal.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::san::handlers {

using nlohmann::json;

namespace {

// Returns a pointer into value, so it is valid only while value lives unchanged. A null pointer
// means absent or not an object; a member whose JSON value is null still gives a real pointer.
const json* member(const json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

const json* at_path(const json& value, std::initializer_list<std::string_view> path) {
  const json* at = &value;
  for (auto name : path) {
    at = member(*at, name);
    if (!at) return nullptr;
  }
  return at;
}

// An integer within the signed 64-bit range.
std::optional<std::int64_t> as_i64(const json* value) {
  if (!value) return std::nullopt;
  // Unsigned values are tested first because the library's is_number_integer is also true for
  // them, and 9223372036854775808 would otherwise turn negative. A float such as 1.0 is neither
  // kind and gives nothing.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::string string_or_dash(const std::optional<std::string>& text) { return text ? *text : std::string("-"); }

std::string string_or_dash(const std::optional<std::int32_t>& value) {
  return value ? std::to_string(*value) : std::string("-");
}

std::string compact_json(const json& reply) {
  try {
    return reply.dump();
  } catch (const json::exception&) {
    // dump throws when a string holds invalid UTF-8. The text is used for trace lines too, so a
    // bad byte must not end the flow.
    return {};
  }
}

std::int32_t reply_code(const json& reply) {
  // The fallback also applies when /result/code exists but is no integer:
  // {"result":{"code":"x"},"error":{"code":-5}} gives -5. The casts keep the low 32 bits, so
  // 4294967297 becomes 1.
  auto code = as_i64(at_path(reply, {"result", "code"}));
  if (!code) code = as_i64(at_path(reply, {"error", "code"}));
  return code ? static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*code))) : 0;
}

bool controller_succeeded(const json& reply) {
  if (member(reply, "error")) return false;
  const auto code = as_i64(at_path(reply, {"result", "code"}));
  // The full 64-bit number is compared, so 4294967297 is no success here although reply_code folds
  // it to 1.
  return code && *code == 1;
}

json forwarded_reply(json reply) {
  // The check is needed because erasing by name throws on a JSON value that is not an object.
  if (reply.is_object()) reply.erase("method");
  return reply;
}

json success_reply(const std::string& rpc_id, json data) {
  return {{"jsonrpc", "2.0"}, {"id", rpc_id}, {"result", {{"code", 1}, {"data", std::move(data)}}}};
}

json san_error_reply(const std::string& rpc_id, const error::TargetError& error) {
  return {{"jsonrpc", "2.0"}, {"id", rpc_id}, {"error", {{"code", error.code()}, {"message", error.message()}}}};
}

json result_data_with_id(const json& reply, std::int32_t id) {
  const json* data = at_path(reply, {"result", "data"});
  // The id given by the caller wins over the controller's: data {"id":3,"x":1} with id 7 becomes
  // {"id":7,"x":1}.
  json out = data && data->is_object() && !data->empty() ? *data : json::object();
  out["id"] = id;
  return out;
}

bool reply_reports_missing(const json& reply, std::string_view what) {
  for (const json* text : {at_path(reply, {"error", "message"}), at_path(reply, {"result", "message"}),
                           at_path(reply, {"result", "data", "message"})}) {
    if (text && text->is_string() && text->get_ref<const std::string&>().find(what) != std::string::npos) return true;
  }
  return false;
}

bool reply_reports_portal_group_missing(const json& reply) {
  // The wording, grammar included, is matched as a literal substring. Changing it would make the
  // deletion of a missing group end as a controller failure and leave its database record in
  // place.
  return reply_reports_missing(reply, "portal group does not exists");
}
bool reply_reports_initiator_group_missing(const json& reply) {
  return reply_reports_missing(reply, "initiator group does not exists");
}
bool reply_reports_auth_group_missing(const json& reply) {
  return reply_reports_missing(reply, "auth group does not exists");
}

std::optional<std::vector<json>> read_context(const std::optional<std::string>& text,
                                              std::initializer_list<std::string_view> fields) {
  if (!text) return std::nullopt;
  // The parser keeps the last of two equal names; the callback sees every name first.
  std::vector<std::set<std::string>> names;
  bool duplicate = false;
  // Keeps one set of names per open object, so the same name in two sibling or nested objects is
  // fine while {"a":1,"a":2} is flagged. Returning true keeps every parsed value; the verdict is
  // taken after parsing.
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      names.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!names.empty()) names.pop_back();
    } else if (event == json::parse_event_t::key && !names.empty()) {
      if (!names.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  // The last argument turns exceptions off: malformed text yields a discarded value, which the
  // next line refuses.
  json doc = json::parse(*text, watch, false);
  if (doc.is_discarded() || duplicate) return std::nullopt;
  std::vector<json> out;
  out.reserve(fields.size());
  if (doc.is_object()) {
    for (auto name : fields) {
      // Names that are not asked for are ignored. The result has exactly one entry per requested
      // field, in that order, which lets callers index it without a size check.
      auto it = doc.find(name);
      out.push_back(it == doc.end() ? json() : std::move(*it));
    }
    return out;
  }
  if (doc.is_array()) {
    if (doc.size() > fields.size()) return std::nullopt;
    // A short array is padded with nulls: [5] read for two fields gives 5 and null, and the typed
    // readers then refuse the null.
    for (std::size_t i = 0; i < fields.size(); ++i) out.push_back(i < doc.size() ? std::move(doc[i]) : json());
    return out;
  }
  return std::nullopt;
}

std::optional<std::int32_t> context_i32(const json& value) {
  const auto v = as_i64(&value);
  // Out of range is refused, not wrapped: 2147483648 gives nothing.
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

std::optional<std::string> context_text(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::vector<std::string>> context_text_list(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value) {
    // One item of another type refuses the whole list instead of being skipped; an empty array is
    // a valid empty list.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool is_decimal_text(std::string_view text) {
  std::size_t i = 0;
  // Moves the shared position i past a run of digits and returns how many there were. The cast
  // matters because isdigit is undefined for negative char values.
  auto digits = [&] {
    const auto start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  auto whole = digits();
  std::size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = digits();
  }
  // One digit on either side of the point is enough: "3." and ".5" pass, "." and "" do not.
  if (whole + fraction == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Everything must be consumed. "1.5e3" ends at 5, its length, and passes; "12 " stops at 2 of 3
  // and fails.
  return i == text.size();
}

namespace {

// Records the reply as the request's outcome, then audits that outcome. `replied` false: a client
// waits for the reply, and the row is marked once it was published. True when this reply became
// the outcome.
boost::asio::awaitable<bool> complete_journal(const SanReplyContext& ctx, db::PgPool& pool, std::string_view tag,
                                              const std::string& rpc_id, std::int32_t code, const json& reply,
                                              bool replied) {
  namespace journal = db::entities::api_request;
  using Subject = std::optional<journal::AuditSubject>;
  bool recorded = false;
  auto completed = co_await pool.tx([&](db::Tx& tx) -> Result<Subject, db::DbError> {
    auto done = journal::complete_request(tx, rpc_id, code, reply, replied);
    if (!done) return unexpected(std::move(done.error()));
    recorded = *done;
    // Only the reply that became the outcome is audited, and only once.
    if (!*done || !ctx.audit_completion) return Subject{};
    return journal::fetch_audit_subject(tx, *core::Uuid::parse(rpc_id));
  });
  if (!completed) {
    NLOG_ERROR(kLogTarget, "{}: failed to complete api_request: {}", tag, completed.error().text());
    // Returns false and not recorded, since the lambda may have set recorded before a later step
    // made the transaction fail.
    co_return false;
  }
  // The audit runs after the transaction has ended, and only a negative code is passed on as
  // false; a reply without a code counts as 0 and gives true.
  if (*completed) co_await ctx.audit_completion(std::move(**completed), code >= 0);
  co_return recorded;
}

// The outcome to the waiting client, the row marked replied once it went out, then the job
// removed whether or not the reply could be published: the work is done and never runs again.
boost::asio::awaitable<Result<void, error::DispatcherError>> reply_and_release(const SanReplyContext& ctx,
                                                                             db::PgPool& pool, std::string_view tag,
                                                                             const std::string& rpc_id,
                                                                             const JobRecord& job, const json& answer) {
  // Both conditions are needed: a sync job with an empty reply_to has nowhere to send the answer
  // and is journalled as already replied.
  const bool waiting = job.sync && !job.reply_to.empty();
  const bool recorded = co_await complete_journal(ctx, pool, tag, rpc_id, reply_code(answer), answer, !waiting);
  Result<void, error::DispatcherError> sent{};
  if (waiting) {
    NLOG_DEBUG(kLogTarget, "{}: replying to {}", tag, job.reply_to);
    sent = co_await ctx.publish_client_reply(job.reply_to, rpc_id, compact_json(answer));
    // If another reply became the outcome, or journalling failed, the row is left alone even
    // though this reply went out.
    if (sent && recorded) {
      const auto id = *core::Uuid::parse(rpc_id);
      auto marked = co_await pool.with_connection(
          [&](db::Tx& tx) { return db::entities::api_request::mark_replied(tx, id); });
      if (!marked) NLOG_ERROR(kLogTarget, "{}: failed to mark api_request replied: {}", tag, marked.error().text());
    }
  }
  auto removed = co_await ctx.stores.jobs().remove(rpc_id);
  // A publish error takes precedence over a removal error, so the caller sees only the first.
  if (!sent) co_return sent;
  if (!removed) co_return unexpected(std::move(removed.error()));
  co_return Result<void, error::DispatcherError>{};
}

}  // namespace

boost::asio::awaitable<Result<std::int32_t, error::DispatcherError>> san_complete_and_reply(
    const SanReplyContext& ctx, json reply, db::PgPool pool, std::string_view tag, const std::string& rpc_id,
    const JobRecord& job) {
  const std::int32_t code = reply_code(reply);
  auto done = co_await reply_and_release(ctx, pool, tag, rpc_id, job, reply);
  if (!done) co_return unexpected(std::move(done.error()));
  co_return code;
}

boost::asio::awaitable<FlowResult> finish_flow(const SanReplyContext& ctx, json reply, db::PgPool pool,
                                               std::string_view tag, const std::string& rpc_id, const JobRecord& job,
                                               std::function<void(std::int32_t completion)> log_completed) {
  auto code = co_await san_complete_and_reply(ctx, std::move(reply), std::move(pool), tag, rpc_id, job);
  if (!code) co_return unexpected(std::move(code.error()));
  // Reached only when publishing and removal both succeeded. A journal failure does not prevent
  // this line, because it is only logged.
  log_completed(*code);
  co_return FlowResult{};
}

boost::asio::awaitable<FlowResult> handle_san_relay_reply(const SanReplyContext& ctx, const std::string& rpc_id,
                                                          const json& reply, const JobRecord& job) {
  json answer = forwarded_reply(reply);
  // Only an "error" member sets this flag. {"result":{"code":-3}} is logged with completion=-3 and
  // controller_error=false.
  const bool controller_error = answer.is_object() && answer.contains("error");
  const std::int32_t code = reply_code(answer);
  NLOG_TRACE(kLogTarget, "SAN_REPLY_RELAY method={} body: {}", job.method, compact_json(reply));
  db::PgPool pool = ctx.services.postgres;
  // No context is read and no entity is registered for a relayed command; the reply is all that
  // gets stored.
  auto done = co_await reply_and_release(ctx, pool, "SAN_REPLY_RELAY", rpc_id, job, answer);
  if (!done) co_return unexpected(std::move(done.error()));
  NLOG_INFO(kLogTarget, "SAN_REPLY_RELAY: completed rpc_id={} method={} completion={} controller_error={}", rpc_id,
            job.method, code, controller_error);
  co_return FlowResult{};
}

}  // namespace ndd::callbacks::san::handlers
