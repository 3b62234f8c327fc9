/*
 * Finishes a job in a fixed order: record the answer in the journal if asked, publish it to a
 * waiting client, mark the row replied, remove the job. complete_journal tells whether this answer
 * became the outcome, and only then is the row marked. Journal errors are logged and do not hold
 * back the answer; publish and removal errors are returned.
 */
#include "callbacks/shared/completion.hpp"

#include <optional>

#include "callbacks/shared/reply_area.hpp"
#include "core/uuid.hpp"
#include "db/entities/api_request/claim.hpp"
#include "db/entities/api_request/journal.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks {

using nlohmann::json;

namespace {

// Records the reply as the request's outcome, then audits that outcome. `replied` false: a client
// waits for the reply, and the row is marked once it was published. True when this reply became
// the outcome.
boost::asio::awaitable<bool> complete_journal(const ReplyAreaContext& ctx, db::PgPool& pool,
                                              std::string_view log_target, std::string_view tag,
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
  // An error while fetching the audit subject lands here too, so false is returned even if
  // `recorded` was already set.
  if (!completed) {
    NLOG_ERROR(log_target, "{}: failed to complete api_request: {}", tag, completed.error().text());
    co_return false;
  }
  // The flag is true unless the reply is an object with an "error" key: {"result":1} gives true,
  // {"error":{}} false.
  if (*completed) co_await ctx.audit_completion(std::move(**completed), !(reply.is_object() && reply.contains("error")));
  co_return recorded;
}

}  // namespace

boost::asio::awaitable<Result<void, error::DispatcherError>> complete_request(const ReplyAreaContext& ctx,
                                                                            std::string_view log_target,
                                                                            std::string_view tag,
                                                                            const std::string& rpc_id,
                                                                            const stores::JobRecord& job,
                                                                            const json& answer, std::int32_t code,
                                                                            bool journal) {
  db::PgPool pool = ctx.services.postgres;
  // A sync job with an empty reply_to has nowhere to answer, so its row is recorded as replied
  // straight away.
  const bool waiting = job.sync && !job.reply_to.empty();
  const bool recorded =
      journal && co_await complete_journal(ctx, pool, log_target, tag, rpc_id, code, answer, !waiting);
  Result<void, error::DispatcherError> sent{};
  if (waiting) {
    NLOG_DEBUG(log_target, "{}: replying to {}", tag, job.reply_to);
    sent = co_await ctx.publish_client_reply(job.reply_to, rpc_id, compact_json(answer));
    // A failed publish leaves the row unmarked, and a row whose outcome came from another reply is
    // not touched.
    if (sent && recorded) {
      const auto id = *core::Uuid::parse(rpc_id);
      auto marked = co_await pool.with_connection(
          [&](db::Tx& tx) { return db::entities::api_request::mark_replied(tx, id); });
      if (!marked) NLOG_ERROR(log_target, "{}: failed to mark api_request replied: {}", tag, marked.error().text());
    }
  }
  // The job is removed even when publishing failed; if both fail, the publish error is the one
  // returned.
  auto removed = co_await ctx.stores.jobs().remove(rpc_id);
  if (!sent) co_return sent;
  if (!removed) co_return unexpected(std::move(removed.error()));
  co_return Result<void, error::DispatcherError>{};
}

}  // namespace ndd::callbacks
