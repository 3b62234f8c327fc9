/*
 * Builds the history query as text plus a parameter list that grow together, then runs it and
 * decodes the rows. The caller's scope decides the head of the statement, and with it the numbers
 * of the placeholders that follow.
 */
#include "db/entities/vm/history.hpp"

#include <string_view>

#include "db/entities/common.hpp"
#include "db/entities/vm/grants.hpp"

namespace ndd::db::entities::vm {

namespace {

// ts is rounded to whole seconds and ts_nano counts microseconds: a time of 1.5 seconds after the
// epoch gives 2 and 1500000.
constexpr std::string_view kUnrestrictedHead =
    "SELECT extract(epoch from ts)::bigint AS ts, ((extract(epoch from ts))*1000000)::bigint AS ts_nano, "
    "status_id AS status, progress FROM vm.status_history WHERE vm_id = $1";
// The grant is matched through the VM's VDC. A VM outside the granted VDCs gives no rows, just
// like one without history.
constexpr std::string_view kScopedSelect =
    "SELECT extract(epoch from h.ts)::bigint AS ts, ((extract(epoch from h.ts))*1000000)::bigint AS ts_nano, "
    "h.status_id AS status, h.progress FROM vm.status_history h, vm.machine m, grants_all a, management.vdc c "
    "WHERE h.vm_id=$2 AND a.vdc_id=c.id AND m.vdc=c.id AND m.id=h.vm_id";
constexpr std::string_view kScopedHead = kRoleScoped<kScopedSelect>;

std::string placeholder(std::size_t n) { return "$" + std::to_string(n); }

}  // namespace

VmHistoryQuery build_vm_history_sql(bool unrestricted, std::int32_t uid, VmId vm_id,
                                    std::optional<std::int64_t> ts_start, std::optional<std::int64_t> ts_finish,
                                    std::int32_t lines) {
  VmHistoryQuery q;
  q.sql.reserve(1024);
  if (unrestricted) {
    q.sql += kUnrestrictedHead;
  } else {
    q.sql += kScopedHead;
    q.params.emplace_back(uid);
  }
  // Each placeholder number is params.size() + 1, taken before its value is appended, so text and
  // values must be extended in step. Role-scoped with both bounds gives uid $1, vm_id $2, the
  // bounds $3 and $4, the limit $5; unrestricted without bounds, the limit is $2.
  q.params.emplace_back(vm_id);
  const std::string_view ts = unrestricted ? " AND ts " : " AND h.ts ";
  if (ts_start && ts_finish) {
    q.sql += ts;
    q.sql += "BETWEEN to_timestamp(" + placeholder(q.params.size() + 1) + ") AND to_timestamp(" +
             placeholder(q.params.size() + 2) + ")";
    q.params.emplace_back(*ts_start);
    q.params.emplace_back(*ts_finish);
  } else if (ts_start) {
    q.sql += ts;
    q.sql += ">= to_timestamp(" + placeholder(q.params.size() + 1) + ")";
    q.params.emplace_back(*ts_start);
  } else if (ts_finish) {
    q.sql += ts;
    q.sql += "<= to_timestamp(" + placeholder(q.params.size() + 1) + ")";
    q.params.emplace_back(*ts_finish);
  }
  // The order is ascending, so the limit keeps the oldest rows of the window, not the newest.
  q.sql += " ORDER BY 1 LIMIT " + placeholder(q.params.size() + 1);
  q.params.emplace_back(lines);
  return q;
}

Result<std::vector<VmHistoryRow>, DbError> fetch_vm_history(Tx& tx, const VmHistoryQuery& query) {
  return decoding([&]() -> Result<std::vector<VmHistoryRow>, DbError> {
    auto rows = tx.exec_params(query.sql, query.params);
    if (!rows) return unexpected(rows.error().as(DbErrorKind::Query));
    std::vector<VmHistoryRow> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
      out.push_back({r.get<std::int64_t>("ts"), r.get<std::int64_t>("ts_nano"), r.get<std::int32_t>("status"),
                     r.get<std::optional<std::int16_t>>("progress")});
    }
    return out;
  });
}

}  // namespace ndd::db::entities::vm
