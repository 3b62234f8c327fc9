#include "background/vm_status_reap.hpp"

#include <algorithm>
#include <chrono>

#include "db/entities/vm/status.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::background {

namespace {

namespace vm = db::entities::vm;
using ::nivaro_observability::Level;

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher::vm_status_reap";

const TransientStatusRule* rule_for(std::int32_t status) {
  const auto it = std::ranges::find(kTransientStatusRules, status, &TransientStatusRule::from);
  return it == kTransientStatusRules.end() ? nullptr : &*it;
}

}  // namespace

boost::asio::awaitable<void> reap_transient_statuses(const ReapDeps& deps) {
  auto pool = deps.postgres();
  if (!pool) {
    NLOG_WITH(Level::Error, kLogTarget, ({{"error", pool.error().to_string()}}),
              "vm_status_reap: postgres pool unavailable, skipping tick");
    co_return;
  }
  auto rows = co_await pool->tx([](db::Tx& tx) { return vm::fetch_transient_status_rows(tx, kTransientStatusBatch); });
  if (!rows) {
    NLOG_WITH(Level::Error, kLogTarget, ({{"error", rows.error().text()}}), "vm_status_reap: fetch_transient_status_rows failed");
    co_return;
  }
  if (static_cast<std::int64_t>(rows->size()) == kTransientStatusBatch)
    NLOG_WITH(Level::Warn, kLogTarget, ({{"limit", kTransientStatusBatch}}),
              "vm_status_reap: batch limit reached, the rest is deferred to the next tick");
  const std::int64_t now = deps.unix_now();
  for (const auto& row : *rows) {
    const std::int64_t vm_id = row.vm_id;
    const TransientStatusRule* rule = rule_for(row.status_id);
    if (!rule) {
      NLOG_WITH(Level::Debug, kLogTarget, ({{"vm_id", vm_id}, {"status_id", std::int64_t{row.status_id}}}),
                "vm_status_reap: status is not in the transient table, skipping");
      continue;
    }
    if (rule->unconfirmed_create_only && row.create_confirmed) continue;
    const std::int64_t age = now - row.ts.unix_seconds();
    if (age <= rule->deadline_secs) continue;
    auto failed = co_await pool->tx(
        [&](db::Tx& tx) { return vm::fail_transient_status(tx, row.vm_id, rule->to, rule->from); });
    if (!failed) {
      NLOG_WITH(Level::Error, kLogTarget, ({{"vm_id", vm_id}, {"error", failed.error().text()}}),
                "vm_status_reap: fail_transient_status failed");
    } else if (*failed) {
      NLOG_WITH(Level::Warn, kLogTarget,
                ({{"vm_id", vm_id},
                  {"from", std::int64_t{rule->from}},
                  {"to", std::int64_t{rule->to}},
                  {"age_secs", age},
                  {"deadline_secs", rule->deadline_secs}}),
                "VM_STATUS_REAP: transient status expired");
    } else {
      NLOG_WITH(Level::Debug, kLogTarget, ({{"vm_id", vm_id}, {"from", std::int64_t{rule->from}}}),
                "vm_status_reap: status already changed or service VM, nothing written");
    }
  }
}

}  // namespace ndd::background
