/*
 * Puts two InfluxQL statements into one request and picks the figures out of the JSON answer by
 * position, so the statement order, the column order and the parser's pointers must change
 * together. A failed request ends as empty figures, while the id set is read through the SQL
 * handle and does report its errors.
 */
#include "db/entities/vm/metrics.hpp"

#include <string_view>

#include <nivaro_observability/log.hpp>
#include <nlohmann/json.hpp>

#include "db/influx/client.hpp"
#include "db/tx.hpp"
#include "core/integer.hpp"

namespace ndd::db::entities::vm {

namespace {

// Turns balloon pages into bytes: 262144 pages give 1073741824 bytes, which is 1 GiB.
constexpr std::int64_t kBalloonPageBytes = 4096;

std::optional<std::int64_t> balloon_bytes(const nlohmann::json& answer, const char* pointer) {
  const nlohmann::json::json_pointer ptr(pointer);
  // at() throws on a path that does not exist, and an answer without recent points may lack the
  // series, so presence is checked first.
  if (!answer.contains(ptr)) return std::nullopt;
  const auto& v = answer.at(ptr);
  // A number with a fraction, or an integer above the signed 64-bit range, is no page count.
  const auto pages = core::json_integer<std::int64_t>(v);
  if (!pages) return std::nullopt;
  std::int64_t bytes = 0;
  // A page count whose byte size overflows 64 bits is no figure either.
  if (__builtin_mul_overflow(*pages, kBalloonPageBytes, &bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

std::string build_vm_live_metrics_query(VmId vm_id) {
  // Both statements take the id from {0}. The anchors matter: without them id 12 would also match
  // 112 and 120.
  return fmt::format(
      R"(SELECT last("vmemoryuse") AS "vmem" FROM "bhyve_cpu" WHERE ("vm_id" =~ /^{0}$/) AND (time > (now() - 25s));)"
      R"(SELECT last("pages") AS "pages", last("actual") AS "actual" FROM "virtio_balloon" WHERE ("vm_id" =~ /^{0}$/) AND (time > (now() - 25s)))",
      vm_id);
}

VmLiveMetrics parse_vm_live_metrics(const nlohmann::json& answer) {
  VmLiveMetrics m;
  // Reads statement 0, first series, first row. Column 0 of a row is the time, so the first
  // selected value is at index 1.
  const nlohmann::json::json_pointer used("/results/0/series/0/values/0/1");
  if (answer.contains(used) && answer.at(used).is_number()) m.ram_used = answer.at(used).get<double>();
  m.ram_balloon_requested = balloon_bytes(answer, "/results/1/series/0/values/0/1");
  m.ram_balloon_performed = balloon_bytes(answer, "/results/1/series/0/values/0/2");
  // Index 2 is "actual", the second column selected by statement 1; each figure can be absent
  // without affecting the others.
  return m;
}

boost::asio::awaitable<VmLiveMetrics> fetch_vm_live_metrics(const influx::InfluxClient& client, VmId vm_id) {
  auto answer = co_await client.query(build_vm_live_metrics_query(vm_id));
  if (!answer) {
    if (answer.error().kind == influx::InfluxClientError::Kind::Decode) {
      NLOG_DEBUG(kLogTarget, "InfluxDB response parse error for vm_id={}: {}", vm_id, answer.error().message);
    } else {
      NLOG_DEBUG(kLogTarget, "InfluxDB query error for vm_id={}: {}", vm_id, answer.error().message);
    }
    // Both kinds of failure differ only in the log text and end here with all figures absent.
    co_return VmLiveMetrics{};
  }
  co_return parse_vm_live_metrics(*answer);
}

constexpr std::string_view kFetchAllVmIds = R"(SELECT "machine"."id" FROM "vm"."machine")";

Result<std::unordered_set<std::int32_t>, DbError> fetch_all_vm_ids(Tx& tx) {
  return decoding([&]() -> Result<std::unordered_set<std::int32_t>, DbError> {
    auto rows = tx.query(kFetchAllVmIds);
    if (!rows) return unexpected(rows.error());
    std::unordered_set<std::int32_t> ids;
    ids.reserve(rows->size());
    for (const Row& r : *rows) ids.insert(r.get<std::int32_t>("id"));
    return ids;
  });
}

}  // namespace ndd::db::entities::vm
