/*
 * Asks the SAN controller how much space volumes use and turns the replies into GiB. A single
 * query sends one command, waits for its reply and hands it to the parser. A list is worked
 * through by a few coroutines that share one batch: the volumes, a result slot for each, a cursor
 * and a common end time. A query without a usable figure leaves its slot empty, so a caller gets
 * partial results instead of an error.
 */
#include "domain/unified_storage/volume_used_space.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime/group_wait.hpp"
#include "domain/unified_storage/san_commands.hpp"
#include "domain/unified_storage/san_exchange.hpp"

namespace ndd::domain::unified_storage {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr double kGib = 1073741824.0;

std::optional<double> decimal_text(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // A text of blanks only ends up empty here and has no figure; the checks in the loops keep
  // front() and back() off an empty view.
  if (text.empty()) return std::nullopt;
  // from_chars takes a leading minus but no plus, so "+12" is read as "12".
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: "12 GB" stops at the blank and gives none. from_chars
  // also reads "inf" and "nan", which isfinite turns away.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> used_gib_of_reply(const stores::CallbackOutcome& outcome) {
  if (!outcome.ok || !outcome.reply.is_object()) return std::nullopt;
  const json::json_pointer at("/result/data/properties/used");
  // Checked first because at() throws on a const json when the path is missing.
  if (!outcome.reply.contains(at)) return std::nullopt;
  const json& used = outcome.reply.at(at);
  std::optional<double> bytes;
  // Any other JSON type, null included, leaves `bytes` empty.
  if (used.is_number()) bytes = used.get<double>();
  else if (used.is_string()) bytes = decimal_text(used.get<std::string>());
  if (!bytes) return std::nullopt;
  // 1610612736 bytes give 1.5.
  return *bytes / kGib;
}

asio::awaitable<std::optional<double>> query_volume_used_gib(frame::RouteContext& ctx, VolumeSpaceQuery volume,
                                                             std::chrono::milliseconds timeout) {
  // The builder lambda holds `volume` by reference; as a by-value parameter it lives in this
  // coroutine's frame until the wait is over.
  auto outcome = co_await call_san_and_wait(ctx, volume.pool, "volume-prop-get", volume.vdc_id, timeout,
                                            [&](const std::string& rpc_id) {
                                              return build_volume_prop_get(rpc_id, volume.volname);
                                            });
  if (!outcome) co_return std::nullopt;
  co_return used_gib_of_reply(*outcome);
}

asio::awaitable<std::vector<std::optional<double>>> query_volumes_used_gib(frame::RouteContext& ctx,
                                                                           std::vector<VolumeSpaceQuery> volumes,
                                                                           std::chrono::milliseconds budget) {
  struct Batch {
    std::vector<VolumeSpaceQuery> volumes;
    std::vector<std::optional<double>> figures;
    // fetch_add gives an index to one worker only, even when workers run on different threads.
    std::atomic<std::size_t> next = 0;
    std::chrono::steady_clock::time_point until;
  };
  auto batch = std::make_shared<Batch>();
  // Sized before the list is moved away on the next line, and not resized afterwards, so workers
  // can write their slots without a lock.
  batch->figures.resize(volumes.size());
  batch->volumes = std::move(volumes);
  batch->until = std::chrono::steady_clock::now() + budget;
  if (batch->volumes.empty()) co_return std::vector<std::optional<double>>{};

  // Each worker takes the next volume until none is left or the budget is spent; each figure is
  // written by the one worker that took its volume.
  auto worker = [&ctx, batch]() -> asio::awaitable<void> {
    // The captures live in the closure, not in the coroutine's frame, so `worker` has to outlive
    // the group wait below.
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      // Looked at before an index is taken: once the budget is spent, the volumes left over keep
      // their empty figures.
      if (now >= batch->until) co_return;
      const std::size_t i = batch->next.fetch_add(1);
      if (i >= batch->volumes.size()) co_return;
      // With 4 s of the budget left a query waits 4 s and not the usual 10.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(batch->until - now);
      batch->figures[i] = co_await query_volume_used_gib(ctx, batch->volumes[i], std::min(kVolumeQueryTimeout, left));
    }
  };
  auto executor = co_await asio::this_coro::executor;
  // 3 volumes start 3 workers, 100 start 8.
  const std::size_t workers = std::min(kMaxVolumeQueriesInFlight, batch->volumes.size());
  using Worker = decltype(asio::co_spawn(executor, worker(), asio::deferred));
  std::vector<Worker> spawned;
  spawned.reserve(workers);
  // Deferred, so a worker starts only when the group is launched.
  for (std::size_t i = 0; i < workers; ++i) spawned.push_back(asio::co_spawn(executor, worker(), asio::deferred));
  co_await core::runtime::group_wait(asio::experimental::make_parallel_group(std::move(spawned))
                                         .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable));
  // `batch` is shared with the closure, so the figures would be copied without the move.
  co_return std::move(batch->figures);
}

}  // namespace ndd::domain::unified_storage
