#include "db/entities/network/link_status.hpp"

#include "db/entities/network/entity.hpp"
#include "db/entities/network/models.hpp"
#include "db/entities/network/values.hpp"
#include "db/entities/node/ifnet_inventory.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::db::entities::network {

Result<bool, DbError> update_physical_port_status(Tx& tx, std::int32_t node_id, std::string_view port_name,
                                                  std::string_view status) {
  std::int32_t code = 0;
  if (status == "active") {
    code = kPhysicalPortActive;
  } else if (status == "no carrier") {
    code = kPhysicalPortNoCarrier;
  } else {
    return false;
  }
  auto changed = update_many<NetworkPhysicalLinkRow>(
      tx, {Assignment::value("status", code), Assignment::value("last_seen", format_timestamptz(utc_now()))},
      {Condition::eq("name", port_name), Condition::eq("node", node_id)});
  if (!changed) return unexpected(changed.error());
  NLOG_DEBUG(kLogTarget, "Updated status=={} of physical port {} at node_id=={}", code, port_name, node_id);
  return true;
}

Result<void, DbError> update_laggport_status(Tx& tx, std::int32_t node_id, std::string_view lagg,
                                             std::string_view port_name, std::string_view flags) {
  // The inventory reads the same text with the same parser: events and inventory must agree.
  const node::LaggPortFlags f = node::parse_lagg_port_flags(flags);
  auto changed = update_many<NetworkLaggPortRow>(
      tx,
      {Assignment::value("flag_active", f.active), Assignment::value("flag_collecting", f.collecting),
       Assignment::value("flag_distributing", f.distributing),
       Assignment::value("last_seen", format_timestamptz(utc_now()))},
      {Condition::eq("node", node_id), Condition::eq("lagg", lagg), Condition::eq("name", port_name)});
  if (!changed) return unexpected(changed.error());
  NLOG_DEBUG(kLogTarget, "Updated status=={}/{}/{} of laggport {} of lagg {} at node_id=={}", f.active, f.collecting,
             f.distributing, port_name, lagg, node_id);
  return {};
}

}  // namespace ndd::db::entities::network
