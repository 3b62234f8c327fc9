/*
 * Turns a node's reported interface array into rows of three network tables. Each element takes
 * one of two routes: with a "laggproto" key it becomes a lagg followed by its member ports,
 * otherwise a physical link. The flag text of a port goes through the parser below before it is
 * bound. Both routes share the fields read at the top of the loop and end at the same counter, so
 * an interface counts as written only after all its statements succeeded.
 */
#include "db/entities/node/ifnet_inventory.hpp"

#include <nlohmann/json.hpp>

#include "db/entities/common.hpp"
#include "db/entities/node/inventory_json.hpp"
#include "db/entities/node/node.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::db::entities::node {

// For "<ACTIVE,DISTRIBUTING>" the brackets are at 0 and 20, so inner is the 19 characters between
// them. The first comma at 6 yields "ACTIVE", and the second round finds no comma and takes the
// rest, "DISTRIBUTING". Words it does not know are passed over, and "<>" gives one empty word that
// matches nothing.
LaggPortFlags parse_lagg_port_flags(std::string_view text) {
  LaggPortFlags flags;
  const auto open = text.find('<');
  const auto close = text.find('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return flags;
  std::string_view inner = text.substr(open + 1, close - open - 1);
  while (true) {
    const auto comma = inner.find(',');
    const auto word = inner.substr(0, comma);
    if (word == "ACTIVE") flags.active = true;
    if (word == "COLLECTING") flags.collecting = true;
    if (word == "DISTRIBUTING") flags.distributing = true;
    // Must come before the cut: npos + 1 wraps to 0, so remove_prefix would drop nothing and the
    // loop would never end.
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return flags;
}

// The update half has placeholders of its own ($9 to $16), so the caller binds the same eight
// values twice, in the same order.
constexpr std::string_view kUpsertLagg =
    "INSERT INTO network.lagg (node, name, mac, flags, opts, status, last_seen, lagghash, laggproto) VALUES ($1, $2, "
    "$3::macaddr, $4, $5, $6, now(), $7, $8) ON CONFLICT (node, name) DO UPDATE SET node = $9, name = $10, mac = "
    "$11::macaddr, flags = $12, opts = $13, status = $14, last_seen = now(), lagghash = $15, laggproto = $16";
// Unlike the other two upserts, this one does not set last_seen.
constexpr std::string_view kUpsertLaggPort =
    "INSERT INTO network.lagg_port (node, lagg, name, flag_active, flag_collecting, flag_distributing) VALUES ($1, "
    "$2, $3, $4, $5, $6) ON CONFLICT (node, lagg, name) DO UPDATE SET node = $7, lagg = $8, name = $9, flag_active = "
    "$10, flag_collecting = $11, flag_distributing = $12";
constexpr std::string_view kUpsertPhysicalLink =
    "INSERT INTO network.physical_link (node, name, mac, flags, media, opts, status, last_seen) VALUES ($1, $2, "
    "$3::macaddr, $4, $5, $6, $7, now()) ON CONFLICT (node, name) DO UPDATE SET node = $8, name = $9, mac = "
    "$10::macaddr, flags = $11, media = $12, opts = $13, status = $14, last_seen = now()";

Result<IfnetOutcome, DbError> store_ifnet_inventory(Tx& tx, std::int32_t node_id, const nlohmann::json& devices) {
  IfnetOutcome outcome;
  if (!devices.is_array()) return outcome;
  for (const auto& dev : devices) {
    const auto name = json_text_or_empty(dev, "if_name");
    const auto mac = json_text_or_empty(dev, "mac");
    const auto flags = json_text_or_empty(dev, "flags");
    const auto opts = json_text_or_empty(dev, "options");
    // 2 for exactly "active", 1 for everything else, a missing status included.
    const std::int32_t status = json_text_or_empty(dev, "status") == "active" ? 2 : 1;
    // The key alone decides, whatever its value: a "laggproto" that is not text still makes a
    // lagg, stored with an empty protocol.
    const bool is_lagg = dev.is_object() && dev.contains("laggproto");

    // The MAC column cannot be empty; one interface without it must not cost the node the rest
    // of its inventory.
    if (mac.empty()) {
      NLOG_WARN(kLogTarget, "INV: interface '{}' on node {} reported without a MAC address, skipped", name,
                node_id);
      ++outcome.interfaces_skipped;
      continue;
    }

    if (is_lagg) {
      const auto lagghash = json_text_or_empty(dev, "lagghash");
      const auto laggproto = json_text_or_empty(dev, "laggproto");
      auto lagg = rows_affected(tx, kUpsertLagg, node_id, name, mac, flags, opts, status, lagghash, laggproto,
                                node_id, name, mac, flags, opts, status, lagghash, laggproto);
      if (!lagg) return unexpected(std::move(lagg.error()));
      // A lagg whose ports are missing or not an object is still written and counted, just without
      // port rows.
      if (auto ports = dev.find("ports"); ports != dev.end() && ports->is_object()) {
        // Object members come in ascending byte order of their names.
        for (const auto& [port, value] : ports->items()) {
          // A port whose value is not an object, or has no flags text, reads as the empty text and
          // is written with all three flags false.
          const auto pf = parse_lagg_port_flags(json_text_or_empty(value, "flags"));
          auto r = rows_affected(tx, kUpsertLaggPort, node_id, name, port, pf.active, pf.collecting, pf.distributing,
                                 node_id, name, port, pf.active, pf.collecting, pf.distributing);
          if (!r) return unexpected(std::move(r.error()));
        }
      }
    } else {
      const auto media = json_text_or_empty(dev, "media");
      auto link = rows_affected(tx, kUpsertPhysicalLink, node_id, name, mac, flags, media, opts, status, node_id,
                                name, mac, flags, media, opts, status);
      if (!link) return unexpected(std::move(link.error()));
    }
    ++outcome.interfaces_written;
  }
  return outcome;
}

}  // namespace ndd::db::entities::node
