/*
 * Collects what depends on one golden image from two sources, the database for VMs and the online
 * nodes for clones of its volume. Access to the image is settled first, then VMs are read, nodes
 * are listed and, if the image has a volume, the online ones are asked in parallel reach of one
 * timeout. Pool names in the answers are replaced by pool guids from the database where known. A
 * node that gives no usable answer does not fail the request but ends up in the skipped list, and
 * the viewing is recorded as a security event.
 */
#include "methods/os_image/golden_image_clones.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/storage/pool_locations.hpp"
#include "db/entities/vm/os_profile.hpp"
#include "domain/os_image/fanout.hpp"
#include "domain/os_image/image_records.hpp"
#include "domain/os_image/node_replies.hpp"
#include "error/os_image.hpp"
#include "frame/caller.hpp"
#include "frame/method_tx.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "security_log/security_log.hpp"
#include "zmq/cluster.hpp"

namespace ndd::methods::os_image {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::os_image::golden_image_clones";
constexpr std::chrono::seconds kClonesTimeout{30};

namespace img = domain::os_image;
namespace vmdb = db::entities::vm;
namespace stordb = db::entities::storage;
using error::OsImageError;
using nlohmann::json;

}  // namespace

boost::asio::awaitable<frame::MethodResult> golden_image_clones(frame::RouteContext& ctx, GoldenImageClonesParams p) {
  // Dereferenced without a test because the parameter's reader has already turned the id into a
  // UUID text.
  const core::Uuid id = *core::Uuid::parse(p.id);
  const std::string rpc_id = ctx.request.id.to_string();
  NLOG_DEBUG(kLogTarget, "golden-image-clones: uid={} id={}", ctx.caller.uid, p.id);
  const auto db_error = frame::text_as<&OsImageError::Db>;

  auto image = co_await img::fetch_granted_golden_image(ctx, id);
  if (!image) co_return unexpected(std::move(image.error()));
  // Both references point into image, which has to stay alive and unmoved until the reply is
  // built.
  const vmdb::GoldenImageProfileRow& row = image->row;
  const std::vector<std::int32_t>& vdc_ids = image->vdc_ids;
  auto vm_rows = co_await frame::method_tx(
      ctx.db, db_error, [&](db::Tx& tx) { return vmdb::fetch_vms_using_os_profile(tx, id); }, frame::TxMode::Connection);
  if (!vm_rows) co_return unexpected(std::move(vm_rows.error()));
  json vms = json::array();
  for (const auto& v : *vm_rows) vms.push_back(json{{"name", v.name}, {"vm_id", v.vm_id}});

  // Asked for with or without a volume, so a failed status query ends the request in both cases.
  auto listed = co_await zmq::query_node_status(ctx.config(), rpc_id);
  if (!listed) co_return unexpected(OsImageError::ClonesRelayFailed(listed.error().to_string()));
  const img::NodeSplit nodes = img::split_online_nodes(*listed);

  json dependencies = json::object();
  std::vector<std::int32_t> skipped;
  // With nobody online there is no one to ask, so the offline nodes are all reported as skipped.
  // An image without a volume enters neither branch and leaves both lists empty.
  if (row.zvol && nodes.online.empty()) {
    skipped = nodes.offline;
  } else if (row.zvol) {
    auto replies = co_await img::fanout(ctx, "golden-image-clones", img::golden_image_volume_name(row.zvol),
                                        nodes.online, kClonesTimeout);
    if (!replies) co_return unexpected(std::move(replies.error()));
    auto located = co_await frame::method_tx(ctx.db, db_error, [](db::Tx& tx) { return stordb::fetch_pool_locations(tx); },
                                             frame::TxMode::Connection);
    if (!located) co_return unexpected(std::move(located.error()));
    // The key includes the node because pools on different nodes may share a name: (1, "tank") and
    // (2, "tank") can have different guids.
    std::map<std::pair<std::int32_t, std::string>, std::string> guids;
    for (auto& l : *located) guids[{l.node_id, l.name}] = std::move(l.guid);
    std::vector<std::int32_t> answered;
    for (const auto& r : *replies) {
      // A node without an outcome is not added to answered, which is what later puts it among the
      // skipped ones.
      if (!r.outcome) continue;
      auto pools = img::parse_pool_clones(r.outcome->reply);
      if (!pools) {
        NLOG_WARN(kLogTarget, "golden-image-clones: unparseable reply from node {} (→ skipped): {}", r.node_id,
                  r.outcome->reply.dump(-1, ' ', false, json::error_handler_t::replace));
        continue;
      }
      answered.push_back(r.node_id);
      // The node's entry is created even when it reports no pools, so an answer of "no clones" can
      // be told from a node that is missing.
      json& node = dependencies[std::to_string(r.node_id)];
      if (node.is_null()) node = json::object();
      for (auto& [pool, entry] : pools->items()) {
        const auto guid = guids.find({r.node_id, pool});
        if (guid == guids.end())
          NLOG_WARN(kLogTarget, "golden-image-clones: no guid for node {} pool {} — using name", r.node_id, pool);
        node[guid == guids.end() ? pool : guid->second] = entry;
      }
    }
    skipped = nodes.offline;
    // With nodes 1, 2 and 3 online, 4 offline and answers from 1 and 3, the list grows from [4] to
    // [4, 2] and is then sorted to [2, 4].
    for (const auto n : nodes.online)
      if (std::ranges::find(answered, n) == answered.end()) skipped.push_back(n);
    std::ranges::sort(skipped);
    skipped.erase(std::ranges::unique(skipped).begin(), skipped.end());
  }

  // False means only that no dependency was found; it has to be read together with nodes_skipped,
  // since a skipped node may hold clones.
  const bool has_dependencies = img::has_any_clones(dependencies, vms);
  // The event carries the number of skipped nodes, while the reply lists their ids.
  img::emit_image_event(ctx.security_log(), img::ImageEventKind::DependenciesViewed, id, row.name, "success",
                        img::image_event_details(img::image_event_scope(ctx.grants), row.is_cluster_shared, vdc_ids,
                                                 json{{"has_dependencies", has_dependencies},
                                                      {"nodes_skipped", skipped.size()}}),
                        img::image_event_actor(ctx));
  NLOG_INFO(kLogTarget, "golden-image-clones: id={} has_dependencies={} nodes_skipped={} → terminal", p.id,
            has_dependencies, skipped.size());
  json out = json::object();
  out["dependencies"] = std::move(dependencies);
  out["has_dependencies"] = has_dependencies;
  out["id"] = p.id;
  out["name"] = row.name;
  out["nodes_skipped"] = skipped;
  out["vm_dependencies"] = std::move(vms);
  co_return out;
}

const frame::RouteRow kGoldenImageClonesRoute =
    frame::route<&golden_image_clones>("golden-image-clones", kLogTarget).waiting_for_agents(kClonesTimeout);

}  // namespace ndd::methods::os_image
