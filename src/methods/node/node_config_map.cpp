#include "methods/node/node_config_map.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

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

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::node_config_map";

using db::entities::node::NodeConfigValueEntry;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != word[i]) return false;
  }
  return true;
}

// A decimal floating-point text: an optional sign, then digits with an optional fraction (or a
// fraction alone) and an optional exponent, or one of the words inf, infinity and nan in any case.
// Its value; none for any other text. A value beyond the range of a double is an infinity.
std::optional<double> parse_float(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (equals_ignoring_case(body, "nan")) return std::nan("");

  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t leading_zeros = 0;
  while (i < body.size() && is_digit(body[i])) {
    if (int_digits == leading_zeros && body[i] == '0') ++leading_zeros;
    ++int_digits;
    ++i;
  }
  std::size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++frac_digits, ++i;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    if (i == body.size()) return std::nullopt;
    for (; i < body.size() && is_digit(body[i]); ++i)
      if (exponent < 100000) exponent = exponent * 10 + (body[i] - '0');
    if (exp_negative) exponent = -exponent;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Past the largest double: an infinity; below the smallest: zero.
    const auto magnitude = static_cast<std::int64_t>(int_digits - leading_zeros) + exponent;
    value = magnitude > 0 ? HUGE_VAL : 0.0;
  } else if (ec != std::errc{} || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

nlohmann::json& config_map_node_entry(nlohmann::json& slot, const NodeConfigValueEntry& row) {
  if (slot.is_null()) {
    slot = nlohmann::json{{"id", row.node_id}, {"hostname", nullptr}};
    if (row.node_hostname) slot["hostname"] = *row.node_hostname;
  }
  return slot;
}

nlohmann::json& config_map_item_entry(nlohmann::json& slot, const NodeConfigValueEntry& row) {
  if (slot.is_null()) {
    slot = nlohmann::json{{"id", row.item.ci_id},
                          {"oid", row.item.ci_name},
                          {"group_id", row.cg_id},
                          {"group_name", row.cg_name},
                          {"is_numeric", row.item.is_numeric}};
  }
  return slot;
}

nlohmann::json config_value_json(const std::optional<std::string>& value, bool is_numeric) {
  if (!value) return nullptr;
  if (!is_numeric) return *value;
  if (auto integer = core::parse_int_or_none<std::int64_t>(*value)) return *integer;
  if (auto number = parse_float(*value)) {
    if (std::isfinite(*number)) return *number;
    return nullptr;
  }
  return *value;
}

boost::asio::awaitable<frame::MethodResult> node_config_map(frame::RouteContext& ctx, NodeConfigMapParams) {
  NLOG_DEBUG(kLogTarget, "node-config-map: uid={}", ctx.caller.uid);
  if (auto allowed = frame::require_unrestricted(ctx, error::AccessDenied{}); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (ctx.cluster_options().node_config_management == 0)
    co_return std::unexpected(error::NodeError::ConfigMapFeatureDisabled());

  auto rows = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::DispatcherError::DatabaseError>,
      [](db::Tx& tx) { return db::entities::node::fetch_node_config_values(tx); }, frame::TxMode::Connection);
  if (!rows) co_return std::unexpected(std::move(rows.error()));

  nlohmann::json nodes = nlohmann::json::object();
  for (const auto& row : *rows) {
    auto& node = config_map_node_entry(nodes[std::to_string(row.node_id)], row);
    auto& item = config_map_item_entry(node[std::to_string(row.item.ci_id)], row);
    // One row per file the item belongs to: the last one of a node, item and class stands.
    auto& value = item[std::to_string(row.item.class_id)];
    value = nlohmann::json{{"value", config_value_json(row.ci_value, row.item.is_numeric)},
                           {"last_seen", nullptr},
                           {"class_id", row.item.class_id},
                           {"class_name", row.item.class_name}};
    if (row.ci_last_seen) value["last_seen"] = *row.ci_last_seen;
  }
  co_return nlohmann::json{{"node", std::move(nodes)}};
}

const frame::RouteRow kNodeConfigMapRoute = frame::route<&node_config_map>("node-config-map", kLogTarget);

}  // namespace ndd::methods::node
