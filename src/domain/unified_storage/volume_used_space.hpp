// The space volumes use on the SAN controller, asked with "volume-prop-get" one volume at a time:
// at most kMaxVolumeQueriesInFlight exchanges at once, each waiting at most kVolumeQueryTimeout,
// the whole batch within kVolumeQueriesBudget. A volume whose figure cannot be had (no reply in
// time, an error reply, a reply without the figure, the budget spent) gets none; nothing fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace ndd::frame {
class RouteContext;
}
namespace ndd::stores {
struct CallbackOutcome;
}

namespace ndd::domain::unified_storage {

inline constexpr std::size_t kMaxVolumeQueriesInFlight = 8;
inline constexpr std::chrono::milliseconds kVolumeQueryTimeout{std::chrono::seconds(10)};
inline constexpr std::chrono::milliseconds kVolumeQueriesBudget{std::chrono::seconds(15)};

// One volume to ask about: the tenant's pool (find_vdc_root_dataset_pool), the volume's name on
// the controller, the tenant.
struct VolumeSpaceQuery {
  std::string pool;
  std::string volname;
  std::int32_t vdc_id = 0;
};

// GiB (bytes / 2^30, unrounded) read from a reply without `error` at /result/data/properties/used:
// a JSON number, or a text holding a decimal number (blanks around it allowed); else none.
std::optional<double> used_gib_of_reply(const stores::CallbackOutcome& outcome);

// One volume, waiting at most `timeout`.
boost::asio::awaitable<std::optional<double>> query_volume_used_gib(frame::RouteContext& ctx,
                                                                    VolumeSpaceQuery volume,
                                                                    std::chrono::milliseconds timeout =
                                                                        kVolumeQueryTimeout);

// Every volume, the figures in the order of `volumes`. An empty list asks nothing.
boost::asio::awaitable<std::vector<std::optional<double>>> query_volumes_used_gib(
    frame::RouteContext& ctx, std::vector<VolumeSpaceQuery> volumes,
    std::chrono::milliseconds budget = kVolumeQueriesBudget);

}  // namespace ndd::domain::unified_storage
