/*
 * Answers with the status rows of one VM as a JSON array. Limits are checked before the database
 * is touched, then the caller's scope decides how the VM is looked up, and only then are the rows
 * read on the same connection. The read hands back either rows or a flag for a missing VM, so that
 * an empty history and an unknown VM stay distinct for callers who may know the difference.
 */
#include "methods/vm/vm_history.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/vm/history.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_history";

namespace entities = db::entities::vm;

// The first limit the request breaks, in the order the client is told about them.
std::optional<error::VmError> check_limits(const VmHistoryParams& p) {
  // An absent value passes and takes the default later; 1 and 999 pass, 0 and 1000 are refused.
  if (p.lines && (*p.lines < 1 || *p.lines > 999)) return error::VmError::HistoryLinesOutOfRange();
  if (p.ts_start && *p.ts_start < kVmHistoryOldestTs) return error::VmError::HistoryTsStartTooOld();
  if (p.ts_finish && *p.ts_finish < kVmHistoryOldestTs) return error::VmError::HistoryTsFinishTooOld();
  if (p.ts_finish && *p.ts_finish > kVmHistoryLatestTs) return error::VmError::HistoryTsFinishTooLarge();
  // Equal bounds are refused too: a start and finish both at 1600000000 make no window.
  if (p.ts_start && p.ts_finish && *p.ts_start >= *p.ts_finish) return error::VmError::HistoryTsRange();
  return std::nullopt;
}

// What the reads found: the rows, or that the VM does not exist (told to unrestricted callers only).
struct HistoryRead {
  // Stays false for a scoped caller even when there is no such VM, so the answer gives nothing
  // away.
  bool vm_missing = false;
  std::vector<entities::VmHistoryRow> rows;
};

}  // namespace

std::optional<std::string> VmHistoryParams::validate() const {
  if (vm_id < 1) return params::range_failure("vm_id", 1, vm_id);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> vm_history(frame::RouteContext& ctx, VmHistoryParams params) {
  NLOG_DEBUG(kLogTarget, "vm-history: uid={}, vm_id={}", ctx.caller.uid, params.vm_id);
  if (auto refused = check_limits(params)) co_return std::unexpected(std::move(*refused));

  const auto granted = auth::granted_vdc_ids(ctx.grants);
  // No list of vDCs means no restriction, so the list may be dereferenced only on the restricted
  // path.
  const bool unrestricted = !granted;
  const auto query = entities::build_vm_history_sql(unrestricted, ctx.caller.uid, params.vm_id, params.ts_start,
                                                    params.ts_finish, params.lines.value_or(kVmHistoryDefaultLines));
  auto read = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::VmError::HistoryDbError>,
      [&](db::Tx& tx) -> Result<HistoryRead, db::DbError> {
        if (unrestricted) {
          auto exists = entities::vm_exists(tx, params.vm_id);
          if (!exists) return std::unexpected(std::move(exists.error()));
          if (!*exists) return HistoryRead{.vm_missing = true};
        } else {
          // Scope before existence: a VM outside the caller's VDCs reads the same as a missing one.
          auto vdc = entities::fetch_vm_vdc(tx, params.vm_id);
          if (!vdc) return std::unexpected(std::move(vdc.error()));
          // The empty check must come first, as it guards the dereference. The search relies on
          // granted ids in ascending order: with 3 and 7 granted, a VM in vDC 5 gives an empty
          // history.
          if (!*vdc || !std::ranges::binary_search(*granted, **vdc)) return HistoryRead{};
        }
        auto rows = entities::fetch_vm_history(tx, query);
        if (!rows) return std::unexpected(std::move(rows.error()));
        return HistoryRead{.rows = std::move(*rows)};
      },
      frame::TxMode::Connection);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (read->vm_missing) co_return std::unexpected(error::VmError::HistoryVmNotFound(params.vm_id));

  // Made an array explicitly so that no rows are sent as [] and not as null. Rows keep the order
  // the query returned.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : read->rows) {
    out.push_back({{"progress", row.progress ? nlohmann::json(*row.progress) : nlohmann::json(nullptr)},
                   {"status", row.status},
                   {"ts", row.ts},
                   {"ts_nano", row.ts_nano}});
  }
  co_return out;
}

const frame::RouteRow kVmHistoryRoute = frame::route<&vm_history>("vm-history", kLogTarget);

}  // namespace ndd::methods::vm
