/*
 * Runs the adding and removing of edge rules, each in one transaction that starts with the same
 * lookup and access check. The methods supply the statements and errors as function pointers or
 * callbacks, and this code supplies their order. A `read` flag local to each call is set by the
 * lookup and consulted by the failure handler, which chooses between the masked database error and
 * the method's own.
 */
#include "methods/edge/edge_rule_store.hpp"

#include <nlohmann/json.hpp>

#include "db/entities/edge/ports.hpp"
#include "db/entities/edge/rule_edit.hpp"
#include "db/pool.hpp"
#include "frame/method_tx.hpp"
#include "methods/edge/edge_access.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::edge {

using error::DispatcherError;
using frame::TxFailure;
namespace edb = db::entities::edge;

namespace {

// The edge's row as every rule method reads it first; `read` tells the rule statements' failures
// from the lookup's.
Result<void, TxFailure> edge_rule_access(db::Tx& tx, const frame::RouteContext& ctx, const std::string& edge_id,
                                         const EdgeRuleErrors& errors, bool& read) {
  auto edge = edb::fetch_edge_owner(tx, edge_id);
  if (!edge) return unexpected(std::move(edge.error()));
  // Set as soon as the lookup has run, even if it found no edge: from here on a database failure
  // belongs to the rule statements.
  read = true;
  if (!*edge) return unexpected(TxFailure(DispatcherError(errors.edge_not_found(edge_id))));
  if (!edge_access_allowed(ctx.grants, (*edge)->owner, (*edge)->vdc_id))
    return unexpected(TxFailure(DispatcherError(error::AccessDenied{})));
  return {};
}

// A failed rule statement as the client gets it, its text logged; a lookup that could not run is
// the masked database error.
auto rule_db_failure(const frame::RouteContext& ctx, const EdgeRuleErrors& errors, const bool& read) {
  // `read` is captured by reference because the handler is made before the transaction starts and
  // must see the value at the time of failure. The references point to the coroutine's locals and
  // parameters, which have to outlive the transaction.
  return [&ctx, &errors, &read](const db::DbError& e) -> DispatcherError {
    if (!read) return DispatcherError::DatabaseError(e.text());
    NLOG_ERROR(ctx.log_target(), "DB error: {}", e.text());
    return DispatcherError(errors.db(e.text()));
  };
}

}  // namespace

boost::asio::awaitable<frame::MethodResult> add_edge_rule(frame::RouteContext& ctx, const EdgeRuleAddition& rule,
                                                          const EdgeRuleErrors& errors) {
  bool read = false;
  auto added = co_await frame::method_tx(
      ctx.db, rule_db_failure(ctx, errors, read), [&](db::Tx& tx) -> Result<void, TxFailure> {
    if (auto allowed = edge_rule_access(tx, ctx, rule.edge_id, errors, read); !allowed) return allowed;
    // Taken before the port and number checks, so that what they find still holds when `insert`
    // runs; otherwise two additions could both see the same number as free. A false result means
    // the edge is gone since the first read, and answers like an unknown edge.
    auto held = edb::lock_edge_for_rules(tx, rule.edge_id);
    if (!held) return unexpected(std::move(held.error()));
    if (!*held) return unexpected(TxFailure(DispatcherError(errors.edge_not_found(rule.edge_id))));
    // A rule on another edge's port, or on none, would never reach this edge.
    auto port = edb::edge_has_rule_port(tx, rule.edge_id, rule.rule_ifname);
    if (!port) return unexpected(std::move(port.error()));
    if (!*port) return unexpected(TxFailure(DispatcherError(rule.bad_ifname())));
    // Asked ahead of the insert so that a taken number gets `in_use` with the edge and number, not
    // a database text.
    auto taken = rule.exists(tx, rule.edge_id, rule.rule_number);
    if (!taken) return unexpected(std::move(taken.error()));
    if (*taken) return unexpected(TxFailure(DispatcherError(rule.in_use(rule.edge_id, rule.rule_number))));
    if (auto inserted = rule.insert(tx); !inserted) return unexpected(std::move(inserted.error()));
    return {};
  });
  if (!added) co_return unexpected(std::move(added.error()));
  co_return nlohmann::json::object();
}

boost::asio::awaitable<frame::MethodResult> remove_edge_rule(frame::RouteContext& ctx, const EdgeRuleRemoval& rule,
                                                             const EdgeRuleErrors& errors) {
  bool read = false;
  auto removed = co_await frame::method_tx(
      ctx.db, rule_db_failure(ctx, errors, read), [&](db::Tx& tx) -> Result<std::uint64_t, TxFailure> {
        if (auto allowed = edge_rule_access(tx, ctx, rule.edge_id, errors, read); !allowed)
          return unexpected(std::move(allowed.error()));
        // Removal is a single statement with no check before it that could go stale, so it does
        // not take the row hold that an addition needs.
        auto gone = rule.remove(tx, rule.edge_id, rule.rule_number);
        if (!gone) return unexpected(std::move(gone.error()));
        return *gone;
      });
  if (!removed) co_return unexpected(std::move(removed.error()));
  // Zero deleted rows is no database failure: the transaction ends normally and the count is
  // judged afterwards. Removing the same rule twice therefore succeeds once and then answers
  // `not_found`.
  if (*removed == 0) co_return unexpected(DispatcherError(rule.not_found(rule.edge_id, rule.rule_number)));
  co_return nlohmann::json::object();
}

}  // namespace ndd::methods::edge
