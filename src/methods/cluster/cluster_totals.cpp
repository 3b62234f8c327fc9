/*
 * Answers with cluster-wide totals by running a database read and an InfluxDB query at the same
 * time and merging both into one flat object. Both are awaited to the end before either result is
 * looked at. Errors are then checked in a fixed order, the database first, so the answer to a
 * double failure does not depend on timing. Absent InfluxDB figures become 0 and are not errors.
 */
#include "methods/cluster/cluster_totals.hpp"

#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime/group_wait.hpp"
#include "db/entities/node/cluster_totals.hpp"
#include "db/influx/query.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/cluster.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::cluster {

namespace asio = boost::asio;
using error::ClusterError;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::cluster::cluster_totals";

using Influx = Result<json, db::influx::InfluxQueryError>;

// The first row's value (element 1) of statement `index`, when it is there and a number.
const json* statement_value(const json& results, std::size_t index) {
  // Each level is tested before it is entered, so an error object, an empty series or a null value
  // ends in a null pointer. The pointer returned points into `results` and is valid only as long
  // as that document.
  if (!results.is_array() || results.size() <= index) return nullptr;
  const json& statement = results[index];
  if (!statement.is_object()) return nullptr;
  const auto series = statement.find("series");
  if (series == statement.end() || !series->is_array() || series->empty() || !(*series)[0].is_object()) return nullptr;
  const auto values = (*series)[0].find("values");
  if (values == (*series)[0].end() || !values->is_array() || values->empty()) return nullptr;
  const json& row = (*values)[0];
  if (!row.is_array() || row.size() < 2 || !row[1].is_number()) return nullptr;
  return &row[1];
}

// Converting a NaN or an out-of-range double to an integer is undefined behaviour, so those cases
// are settled before the cast. 12.9 becomes 12.
std::int64_t saturated(double v) {
  if (std::isnan(v)) return 0;
  // The literal rounds to 2^63 as a double, one above the largest int64, so the comparison must
  // include equality.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

asio::awaitable<Influx> query_influx(frame::RouteContext& ctx) {
  const auto pool = ctx.file_pool();
  // A missing pool is reported as a failed request, so the caller answers it like an unreachable
  // InfluxDB.
  if (!pool)
    co_return Influx(unexpected(
        db::influx::InfluxQueryError{db::influx::InfluxQueryError::Kind::Request, "no pool for InfluxDB requests"}));
  co_return co_await db::influx::influx_query(ctx.config(), *pool, kClusterTotalsQuery);
}

}  // namespace

std::int64_t first_series_value(const json& results, std::size_t index) {
  const json* value = statement_value(results, index);
  // Callers cannot tell a missing figure from a real 0 here; where that matters, `statement_value`
  // is used directly.
  return value != nullptr ? saturated(value->get<double>()) : 0;
}

boost::asio::awaitable<frame::MethodResult> cluster_totals(frame::RouteContext& ctx) {
  NLOG_DEBUG(kLogTarget, "cluster-totals REQ by UID {}", ctx.caller.uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return unexpected(std::move(allowed.error()));

  auto executor = co_await asio::this_coro::executor;
  // Each operation yields an exception pointer and a result, in the order they were launched;
  // `order` holds the completion order and is not needed. With wait_for_all, a failure of one does
  // not cancel the other.
  auto [order, db_failed, totals, influx_failed, influx] =
      co_await core::runtime::group_wait(
          asio::experimental::make_parallel_group(
              asio::co_spawn(executor,
                             ctx.db.with_connection(
                                 [](db::Tx& tx) { return db::entities::node::fetch_cluster_totals(tx); }),
                             asio::deferred),
              asio::co_spawn(executor, query_influx(ctx), asio::deferred))
              .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable));
  // An operation that threw has no meaningful result, so exceptions are rethrown before `totals`
  // and `influx` are read.
  if (db_failed) std::rethrow_exception(db_failed);
  if (influx_failed) std::rethrow_exception(influx_failed);

  if (!totals) {
    NLOG_ERROR(kLogTarget, "cluster-totals DB error: {}", totals.error().text());
    co_return unexpected(ClusterError::ClusterTotalsDbError(totals.error().text()));
  }
  if (!influx) {
    using Kind = db::influx::InfluxQueryError::Kind;
    switch (influx.error().kind) {
      case Kind::Status:
        co_return unexpected(ClusterError::ClusterTotalsInfluxHttpError(influx.error().message));
      case Kind::Parse:
        co_return unexpected(ClusterError::ClusterTotalsInfluxUnknownError());
      case Kind::Request:
        break;
    }
    co_return unexpected(ClusterError::ClusterTotalsInfluxNoResponse());
  }

  // An answer without "results" becomes null, which makes the lookups below find nothing.
  const json results = influx->is_object() && influx->contains("results") ? (*influx)["results"] : json(nullptr);
  NLOG_DEBUG(kLogTarget, "cluster-totals InfluxDB response: {}", influx->dump());
  const std::int64_t cpu_used = first_series_value(results, 0);
  // Resident memory is preferred, and memoryuse steps in only when statement 1 has no number. A
  // reported 0 counts as a number and is kept; with statement 1 empty and 4096.7 in statement 2,
  // the answer is 4096.
  const json* rss = statement_value(results, 1);
  const std::int64_t ram_used = rss != nullptr ? saturated(rss->get<double>()) : first_series_value(results, 2);

  // A read that succeeds without a row falls back to a default-constructed one.
  const auto row = totals->value_or(db::entities::node::ClusterTotalsRow{});
  co_return json{{"cpu_cores_provisioned", row.cpu_cores_provisioned},
                 {"ram_provisioned", row.ram_provisioned},
                 {"cpu_cores_total", row.cpu_cores_total},
                 {"ram_total", row.ram_total},
                 {"space_provisioned", row.space_provisioned},
                 {"space_total", row.space_total},
                 {"space_used", row.space_used},
                 {"cpu_used", cpu_used},
                 {"ram_used", ram_used}};
}

const frame::RouteRow kClusterTotalsRoute = frame::route<&cluster_totals>("cluster-totals", kLogTarget);

}  // namespace ndd::methods::cluster
