// cluster-list-volumes: one page of the completed SAN volumes of every tenant, narrowed to a
// tenant, a pool, and mapped or unmapped volumes, with the number of matches, for an
// unrestricted caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/entities/target/volume.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::unified_storage {

struct ClusterVolumeFilters {
  std::optional<std::int32_t> vdc_id;  // at least 1
  std::optional<std::string> pool_guid;
  std::optional<bool> mapped;
  std::optional<std::string> protocol;  // "iscsi" only

  static constexpr auto kFields =
      params::record<ClusterVolumeFilters>("Filters", params::field("vdc_id", &ClusterVolumeFilters::vdc_id),
                                           params::field("pool_guid", &ClusterVolumeFilters::pool_guid),
                                           params::field("mapped", &ClusterVolumeFilters::mapped),
                                           params::field("protocol", &ClusterVolumeFilters::protocol))
          .positional_in_full()
          .refusing_repeated_keys();
};

struct ClusterListVolumesParams {
  std::optional<nlohmann::json> objective;  // any value but null: `items` keyed by guid
  std::optional<ClusterVolumeFilters> filters;
  std::optional<std::int64_t> page;   // at least 1; 1 when absent
  std::optional<std::int64_t> limit;  // 1..500; 50 when absent

  static constexpr auto kFields =
      params::record<ClusterListVolumesParams>("ClusterListVolumesParams",
                                               params::field("objective", &ClusterListVolumesParams::objective),
                                               params::field("filters", &ClusterListVolumesParams::filters),
                                               params::field("page", &ClusterListVolumesParams::page),
                                               params::field("limit", &ClusterListVolumesParams::limit))
          .positional_in_full()
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

// {"guid","name","vdc_id","vdc_name","pool_name","pool_guid","size_gb","block_size","mapped",
// "protocol","target_qn"}.
nlohmann::json volume_to_json(const db::entities::target::ClusterVolumeRow& row);

// {"items","page","limit","total","cluster_has_volumes"}. A page beyond the last (also one whose
// offset no 64-bit number holds) has no items. Errors: UnifiedStorageDisabled, Authz, UnknownVdc,
// UnknownPool <pool_guid as given>, Db.
boost::asio::awaitable<frame::MethodResult> cluster_list_volumes(frame::RouteContext& ctx,
                                                                      ClusterListVolumesParams params);
// Its route row, "cluster-list-volumes".
extern const frame::RouteRow kClusterListVolumesRoute;

}  // namespace ndd::methods::unified_storage
