/*
 * Turns flat SMBIOS rows into a tree of node, device and property. The caller and the feature
 * option are checked before the database is read, then each row finds or makes its node and device
 * and adds one property, its text passed through smbios_value_json.
 */
#include "methods/node/node_hw_list.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/integer.hpp"
#include "core/types/cluster_options.hpp"
#include "db/entities/node/node_views.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/node.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::node {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::node_hw_list";
}  // namespace

nlohmann::json smbios_value_json(std::string_view text) {
  // all_of is true for an empty range, so emptiness is tested apart. A sign is not a digit: "12"
  // goes on to be parsed, "-5" stays text.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::string(text);
  // Digits alone may still exceed the integer type; a 20-digit serial falls through and is
  // returned as text, losing nothing.
  if (auto value = core::parse_int_or_none<std::int64_t>(text)) return *value;
  return std::string(text);
}

boost::asio::awaitable<frame::MethodResult> node_hw_list(frame::RouteContext& ctx, NodeHwListParams params) {
  NLOG_DEBUG(kLogTarget, "node-hw-list: uid={}", ctx.caller.uid);
  if (auto allowed = frame::require_unrestricted(ctx, error::AccessDenied{}); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (ctx.cluster_options().hardware_inventory == 0)
    co_return std::unexpected(error::NodeError::NodeHwListFeatureDisabled());

  auto rows = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::DispatcherError::DatabaseError>,
      [&](db::Tx& tx) { return db::entities::node::fetch_smbios_values(tx, params.node_id); },
      frame::TxMode::Connection);
  if (!rows) co_return std::unexpected(std::move(rows.error()));

  nlohmann::json out = nlohmann::json::object();
  for (const auto& row : *rows) {
    auto& device = out[std::to_string(row.node_id)][std::to_string(row.dev_serial)];
    // A device is described by its first row (the lowest property id).
    if (device.is_null())
      device = nlohmann::json{{"dev_id", row.dev_id}, {"dev_name", row.dev_name}, {"dev_serial", row.dev_serial}};
    // Property ids are decimal keys, so they cannot collide with "dev_id" and its siblings in the
    // same object. A repeated id replaces the earlier property.
    device[std::to_string(row.prop_id)] = nlohmann::json{
        {"prop_id", row.prop_id}, {"prop_name", row.prop_name}, {"prop_value", smbios_value_json(row.prop_value)}};
  }
  co_return out;
}

const frame::RouteRow kNodeHwListRoute = frame::route<&node_hw_list>("node-hw-list", kLogTarget);

}  // namespace ndd::methods::node
