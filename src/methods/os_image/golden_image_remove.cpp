/*
 * Removes a golden image from the nodes and then from the database, and settles removals that were
 * cut short. The method first proves that nothing depends on the image, records the intent, marks
 * the row as deleting and only then tells the nodes to remove the volume. A complete result logs
 * the removal and deletes the row; anything less puts the image back as partially active. The mark
 * in the row carries the request id and instance, by which recover_deleting later decides whether
 * to finish a leftover removal or return it to partial.
 */
#include "methods/os_image/golden_image_remove.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auth/grants.hpp"
#include "db/entities/security/event_by_request.hpp"
#include "db/entities/vm/image_records.hpp"
#include "db/entities/vm/os_profile.hpp"
#include "domain/os_image/fanout.hpp"
#include "domain/os_image/image_records.hpp"
#include "error/os_image.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "frame/method_tx.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "road/instance.hpp"
#include "security_log/security_log.hpp"
#include "zmq/cluster.hpp"

namespace ndd::methods::os_image {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::os_image::golden_image_remove";
constexpr std::chrono::seconds kClonesTimeout{30};
constexpr std::chrono::seconds kRemoveTimeout{60};
// Used as the reason in each partial reply, also when the nodes succeeded and only the database
// delete failed; the event's "delete_restrict" tells that case apart.
constexpr std::string_view kNodeFailure = "node_failure";

namespace img = domain::os_image;
namespace vmdb = db::entities::vm;
using error::DispatcherError;
using error::OsImageError;
using img::ImageEventKind;
using nlohmann::json;

// Sorting comes first because unique drops only neighbouring duplicates: [3, 1, 3] becomes [1, 3].
std::vector<std::int32_t> sorted_unique(std::vector<std::int32_t> ids) {
  std::ranges::sort(ids);
  ids.erase(std::ranges::unique(ids).begin(), ids.end());
  return ids;
}

// The node ids of the failed entries, for the events (the reply keeps the whole entries).
json failed_node_ids(const std::vector<json>& failed_on) {
  json ids = json::array();
  // An entry without an integer node_id is passed over, so the result can be shorter than the
  // input.
  for (const auto& f : failed_on)
    if (const auto it = f.find("node_id"); it != f.end() && it->is_number_integer()) ids.push_back(*it);
  return ids;
}

// Whether the log holds the "removed" event of the removal `request_id`: what a removal stopped
// between that event and its commit leaves. No log to ask, or a failed lookup: false.
boost::asio::awaitable<bool> removal_already_logged(frame::RequestDb security_db, const core::Uuid& request_id) {
  auto count = co_await security_db.with_connection([&](db::Tx& tx) {
    return db::entities::security::find_security_event_by_request(tx, "config.image_removed", request_id);
  });
  // A failed lookup counts as not logged, so a caller may write the event a second time or treat
  // the removal as uncommitted.
  co_return count && *count != 0;
}

}  // namespace

// Sorts each node's result into removed, failed or skipped and builds the per-pool patch for the
// row. With node 1 removed, node 2 failed and node 3 not online, removed_from is [1], failed_on
// has one entry for 2, nodes_skipped is [3] and complete is false. A skipped node adds nothing to
// the patch.
RemovalSummary summarize_removal(const std::vector<img::NodeRemoveResult>& results,
                                 const std::vector<std::int32_t>& not_online) {
  RemovalSummary out;
  out.nodes_skipped = not_online;
  for (const auto& r : results) {
    // Shared by the two failing outcomes, so the reply entry and the pool entries carry the same
    // message.
    const auto failed = [&](const std::string& message) {
      out.failed_on.push_back(json{{"node_id", r.node_id}, {"reason", message}});
      for (const auto& pool : r.pools)
        out.pool_patch[pool] = json{{"node_id", r.node_id}, {"status", "failed"}, {"error", message}};
    };
    if (std::holds_alternative<img::RemoveRemoved>(r.status)) {
      out.removed_from.push_back(r.node_id);
      for (const auto& pool : r.pools) out.pool_patch[pool] = json{{"node_id", r.node_id}, {"status", "removed"}};
    } else if (const auto* f = std::get_if<img::RemoveFailed>(&r.status)) {
      failed(f->message);
    } else if (std::holds_alternative<img::RemoveInternal>(r.status)) {
      failed("internal");
    } else {
      // Each remaining status counts as skipped, which keeps the removal from being complete.
      out.nodes_skipped.push_back(r.node_id);
    }
  }
  std::ranges::sort(out.removed_from);
  out.nodes_skipped = sorted_unique(std::move(out.nodes_skipped));
  // One failed or skipped node is enough to prevent the row's deletion, because its copy of the
  // volume may still exist.
  out.complete = out.failed_on.empty() && out.nodes_skipped.empty();
  return out;
}

json golden_image_remove_reply(const core::Uuid& id, std::string_view state, const std::vector<std::int32_t>& removed_from,
                               const std::vector<json>& failed_on, const std::vector<std::int32_t>& nodes_skipped,
                               std::optional<std::string_view> partial_reason) {
  json out = json::object();
  out["failed_on"] = failed_on;
  out["id"] = id.to_string();
  out["nodes_skipped"] = nodes_skipped;
  // The key is left out altogether for a full removal, not written as null.
  if (partial_reason) out["partial_reason"] = *partial_reason;
  out["removed_from"] = removed_from;
  out["state"] = state;
  return out;
}

boost::asio::awaitable<frame::MethodResult> golden_image_remove(frame::RouteContext& ctx, GoldenImageRemoveParams p) {
  const core::Uuid id = *core::Uuid::parse(p.id);
  const std::string rpc_id = ctx.request.id.to_string();
  NLOG_DEBUG(kLogTarget, "golden-image-remove: uid={} id={} confirmation={}", ctx.caller.uid, p.id, p.confirmation);
  const auto db_error = frame::text_as<&OsImageError::Db>;

  auto image = co_await img::fetch_granted_golden_image(ctx, id);
  if (!image) co_return unexpected(std::move(image.error()));
  const vmdb::GoldenImageProfileRow& row = image->row;
  const std::vector<std::int32_t>& vdc_ids = image->vdc_ids;
  auto owner = co_await frame::method_tx(
      ctx.db, db_error, [&](db::Tx& tx) { return vmdb::fetch_image_owner(tx, id); }, frame::TxMode::Connection);
  if (!owner) co_return unexpected(std::move(owner.error()));
  // The owner is read separately from the image, so the image may have vanished between the two
  // reads.
  if (!*owner) co_return unexpected(OsImageError::GoldenImageNotFound(id));
  // Being granted the image is not enough to remove it: the owner's vdc is checked as well. The
  // confirmation is asked for only after this, so a caller without the right gets the refusal
  // first.
  if (img::owner_vdc_denied(ctx.grants, {(*owner)->owner_vdc})) co_return unexpected(DispatcherError(error::AccessDenied{}));
  if (!p.confirmation) co_return unexpected(OsImageError::ConfirmationRequired());

  auto listed = co_await zmq::query_node_status(ctx.config(), rpc_id);
  if (!listed) co_return unexpected(OsImageError::ClonesRelayFailed(listed.error().to_string()));
  const img::NodeSplit nodes = img::split_online_nodes(*listed);

  // Empty for a path that yields no volume name; the check below tells that from an image that has
  // no volume at all.
  const std::string volume = img::golden_image_volume_name(row.zvol);
  // A volume the nodes cannot be asked about by name cannot be checked or removed.
  if (row.zvol && volume.empty()) {
    NLOG_INFO(kLogTarget, "golden-image-remove: id={} refused: volume path '{}' names no volume", p.id, *row.zvol);
    co_return unexpected(OsImageError::VolumeNameInvalid(id));
  }

  const std::string_view scope = img::image_event_scope(ctx.grants);
  const auto details = [&](json extra) {
    return img::image_event_details(scope, row.is_cluster_shared, vdc_ids, extra);
  };

  auto vm_rows = co_await frame::method_tx(
      ctx.db, db_error, [&](db::Tx& tx) { return vmdb::fetch_vms_using_os_profile(tx, id); }, frame::TxMode::Connection);
  if (!vm_rows) co_return unexpected(std::move(vm_rows.error()));
  json vms = json::array();
  for (const auto& v : *vm_rows) vms.push_back(json{{"name", v.name}, {"vm_id", v.vm_id}});

  // Nothing depends on the image only as far as every node can tell: a node not online, or one
  // that gave no readable answer, may hold clones, and no node asked at all proves nothing.
  auto verdict = img::DependencyVerdict::Free;
  std::vector<std::int32_t> unchecked;
  if (!vms.empty()) {
    verdict = img::DependencyVerdict::HasDependencies;
  }
  // Without a volume the VMs alone decide, and no node is asked.
  if (row.zvol) {
    unchecked = nodes.offline;
    // Clones are asked for only when all listed nodes are online, since one offline node already
    // rules out the verdict Free. With 1 and 2 online, 3 offline and no VMs the verdict is Unknown
    // and unchecked is [3]. With a VM it stays HasDependencies.
    if (!nodes.online.empty() && nodes.offline.empty()) {
      auto replies = co_await img::fanout(ctx, "golden-image-clones", volume, nodes.online, kClonesTimeout);
      if (!replies) co_return unexpected(std::move(replies.error()));
      // Replaces the verdict set from the VMs, so vms has to be passed in for them to count.
      verdict = img::removal_dependencies(*replies, vms);
      for (const auto& r : *replies)
        if (!img::clones_known(r)) unchecked.push_back(r.node_id);
    } else if (vms.empty()) {
      verdict = img::DependencyVerdict::Unknown;
    }
    unchecked = sorted_unique(std::move(unchecked));
  }
  if (verdict == img::DependencyVerdict::HasDependencies) {
    img::emit_image_event(ctx, ImageEventKind::RemoveBlockedDependencies, id, row.name, "success",
                          details(json{{"has_dependencies", true}, {"reason", "has_dependencies"}}));
    NLOG_INFO(kLogTarget, "golden-image-remove: id={} blocked by dependencies", p.id);
    co_return unexpected(OsImageError::ImageHasDependencies(id));
  }
  // Not knowing blocks the removal just as a found dependency does, but under its own error and
  // with the unchecked nodes in the event.
  if (verdict == img::DependencyVerdict::Unknown) {
    img::emit_image_event(ctx, ImageEventKind::RemoveBlockedDependencies, id, row.name, "success",
                          details(json{{"reason", "dependencies_unknown"}, {"nodes_skipped", unchecked}}));
    NLOG_INFO(kLogTarget, "golden-image-remove: id={} blocked: dependencies unknown (online={} unchecked={})", p.id,
              nodes.online, unchecked);
    co_return unexpected(OsImageError::DependenciesUnknown(id));
  }

  // Recorded before anything changes: if the intent cannot be stored, the request ends with the
  // row unmarked and the volumes untouched.
  if (auto intent = co_await img::record_image_intent(
          ctx, ImageEventKind::RemoveInitiated, id, row.name,
          details(json{{"confirmation", true}, {"node_count", nodes.online.size()}}));
      !intent)
    co_return unexpected(std::move(intent.error()));

  const std::string instance = road::instance_name(ctx.config());
  auto marked = co_await frame::method_tx(ctx.db, db_error, [&](db::Tx& tx) {
    return vmdb::mark_image_deleting(tx, id, rpc_id, instance);
  });
  if (!marked) co_return unexpected(std::move(marked.error()));
  // No row changed means the image could not be taken for this removal, so the request stops
  // before the nodes are told anything.
  if (*marked == 0) co_return unexpected(OsImageError::IdDeleting(id));
  // From here a failure or a cancellation leaves the image usable where it still is, as the
  // start-up recovery would: partial, unless another removal has taken the row since.
  ctx.on_failure(frame::retried_once(
      ctx.cleanup(), "golden-image-remove: settle interrupted removal",
      [id, rpc_id](frame::CleanupPort port) -> boost::asio::awaitable<bool> {
        // The id and rpc_id are captured by value because the method's own locals may be gone when
        // this runs. The patch is empty, as the outcome per pool is not known here.
        auto settled = co_await port.db().tx([&](db::Tx& tx) {
          return vmdb::end_removal_partial(tx, id, rpc_id, json::object(), "removal_interrupted");
        });
        if (!settled) NLOG_ERROR(kLogTarget, "golden-image-remove: id={} settle failed: {}", id.to_string(),
                                 settled.error().text());
        // Tests only for a database error; whatever the update itself returned, it counts as
        // settled.
        co_return static_cast<bool>(settled);
      },
      [id] { NLOG_ERROR(kLogTarget, "golden-image-remove: id={} left in 'deleting' for the recovery", id.to_string()); }));

  RemovalSummary summary;
  if (row.zvol) {
    // Only the verdict Free gets this far, so for an image with a volume there is at least one
    // online node and no offline one. Skipped nodes in the summary therefore come from the
    // replies.
    auto replies = co_await img::fanout(ctx, "golden-image-remove", volume, nodes.online, kRemoveTimeout);
    if (!replies) co_return unexpected(std::move(replies.error()));
    summary = summarize_removal(img::classify_remove_replies(*replies), nodes.offline);
  }

  // A partial end is a normal reply with state "partial_active", not an error, though its event
  // says "failure". The lambda borrows the method's locals, so it has to be awaited before the
  // method returns.
  const auto ended_partially = [&](ImageEventKind kind, json extra) -> boost::asio::awaitable<json> {
    img::emit_image_event(ctx, kind, id, row.name, "failure", details(std::move(extra)));
    co_return golden_image_remove_reply(id, "partial_active", summary.removed_from, summary.failed_on,
                                        summary.nodes_skipped, kNodeFailure);
  };
  // The event gets bare node ids for the failures, whereas the reply keeps each entry with its
  // reason.
  const auto outcome_ids = [&]() {
    return json{{"removed_from", summary.removed_from},
                {"failed_on", failed_node_ids(summary.failed_on)},
                {"nodes_skipped", summary.nodes_skipped}};
  };

  // The "removed" event is stored before the row is deleted. If the process stops between the two,
  // recover_deleting finds the event by request id and finishes the delete instead of declaring
  // the image partial.
  if (summary.complete) {
    bool logged = false;
    // An event already stored under this request id is not written again. Without a security
    // database the question cannot be asked and logged stays false.
    if (auto security = ctx.security_db()) logged = co_await removal_already_logged(*security, ctx.request.id);
    if (!logged) {
      if (auto intent = co_await img::record_image_intent(ctx, ImageEventKind::Removed, id, row.name,
                                                          details(json{{"removed_from", summary.removed_from}}));
          !intent)
        co_return unexpected(std::move(intent.error()));
    }
    // Both steps run in one transaction body, and an error from either is returned from it and
    // leads to the partial ending below.
    auto committed = co_await ctx.db.tx([&](db::Tx& tx) -> Result<void, db::DbError> {
      if (auto c = vmdb::commit_image_removal(tx, id, rpc_id); !c) return unexpected(std::move(c.error()));
      if (auto d = vmdb::delete_os_profile(tx, id); !d) return unexpected(std::move(d.error()));
      return {};
    });
    if (committed) {
      NLOG_INFO(kLogTarget, "golden-image-remove: id={} removed (nodes={})", p.id, summary.removed_from);
      co_return golden_image_remove_reply(id, "removed", summary.removed_from, summary.failed_on,
                                          summary.nodes_skipped, std::nullopt);
    }
    NLOG_ERROR(kLogTarget, "golden-image-remove: id={} delete failed after commit: {}", p.id, committed.error().text());
    // The volumes are gone but the row is not, so the row is marked partial with the pools'
    // outcomes. If that fails too it is only logged, and the client still gets the partial reply.
    auto partial = co_await ctx.db.tx([&](db::Tx& tx) {
      return vmdb::end_removal_partial(tx, id, rpc_id, summary.pool_patch, kNodeFailure);
    });
    if (!partial) NLOG_ERROR(kLogTarget, "golden-image-remove: id={} partial mark failed: {}", p.id, partial.error().text());
    json extra = outcome_ids();
    extra["reason"] = "delete_restrict";
    co_return co_await ended_partially(ImageEventKind::RemovePartial, std::move(extra));
  }

  auto partial = co_await frame::method_tx(ctx.db, db_error, [&](db::Tx& tx) {
    return vmdb::end_removal_partial(tx, id, rpc_id, summary.pool_patch, kNodeFailure);
  });
  // Unlike after a failed delete, a mark that cannot be stored here is returned to the client as
  // an error.
  if (!partial) co_return unexpected(std::move(partial.error()));
  // RemoveFailed needs at least one failure and no success. Nothing removed and node 2 failed
  // gives RemoveFailed; node 1 removed and node 2 failed, or nothing removed and node 3 merely
  // skipped, gives RemovePartial.
  const auto kind = summary.removed_from.empty() && !summary.failed_on.empty() ? ImageEventKind::RemoveFailed
                                                                               : ImageEventKind::RemovePartial;
  NLOG_INFO(kLogTarget, "golden-image-remove: id={} partial_active removed={} skipped={}", p.id, summary.removed_from,
            summary.nodes_skipped);
  co_return co_await ended_partially(kind, outcome_ids());
}

// The two rounds of agent calls run one after the other, so their limits add up: 30 + 60 = 90
// seconds.
const frame::RouteRow kGoldenImageRemoveRoute =
    frame::route<&golden_image_remove>("golden-image-remove", kLogTarget).waiting_for_agents(kClonesTimeout + kRemoveTimeout);

namespace {

// The removal mark as found in a row. A field that is absent or of the wrong type stays unset, and
// recover_deleting takes a mark without instance or start as abandoned.
struct RemovalMark {
  std::optional<json> op;  // "_op" as read, none without one
  std::optional<std::string> rpc_id;
  std::optional<std::string> instance;
  std::optional<std::int64_t> since;
  bool committed = false;
};

RemovalMark read_mark(const std::optional<json>& status) {
  RemovalMark mark;
  if (!status || !status->is_object()) return mark;
  const auto op = status->find("_op");
  if (op == status->end()) return mark;
  // Kept whole, even when it is not an object, because the recovery's updates are given the mark
  // exactly as it was read.
  mark.op = *op;
  if (!op->is_object()) return mark;
  if (const auto r = op->find("rpc_id"); r != op->end() && r->is_string()) mark.rpc_id = r->get<std::string>();
  if (const auto i = op->find("instance"); i != op->end() && i->is_string()) mark.instance = i->get<std::string>();
  // A start stored as text, such as "100", is not an integer and leaves since unset.
  if (const auto t = op->find("since"); t != op->end() && t->is_number_integer()) mark.since = t->get<std::int64_t>();
  if (const auto c = op->find("committed"); c != op->end() && c->is_boolean()) mark.committed = c->get<bool>();
  return mark;
}

boost::asio::awaitable<bool> removal_logged_for_rpc_id(RecoverDeletingDeps& deps,
                                                       const std::optional<core::Uuid>& request_id) {
  // Without a usable request id or an open security pool there is nothing to look up, and the
  // removal counts as not logged.
  if (!request_id || !deps.security_pool.is_open()) co_return false;
  co_return co_await removal_already_logged(frame::RequestDb(deps.security_pool, std::nullopt),
                                            *request_id);
}

}  // namespace

// Goes through the rows still in the deleting state and brings each to an end on its own: one
// row's failure is logged and the next is taken. A row marked with this instance's name is settled
// whatever its age, so this has to run before the instance starts removals of its own; otherwise
// it could end one that is still running.
boost::asio::awaitable<void> recover_deleting(RecoverDeletingDeps deps) {
  auto rows = co_await deps.pool.with_connection([](db::Tx& tx) { return vmdb::fetch_deleting_images(tx); });
  if (!rows) {
    NLOG_ERROR(kLogTarget, "recover_deleting: scan failed: {}", rows.error().text());
    co_return;
  }
  if (rows->empty()) co_return;
  NLOG_INFO(kLogTarget, "recover_deleting: {} row(s) in 'deleting'", rows->size());
  for (const auto& row : *rows) {
    const std::string id = row.id.to_string();
    const RemovalMark mark = read_mark(row.per_pool_status);
    // Several instances share the database: another one's removal may still be running. Every
    // mark this service writes names its instance and start, so one without them is nobody's.
    const bool own = mark.instance && *mark.instance == deps.instance;
    // Age is measured against the time that came with the row, not this process's clock. With a
    // limit of 3600, a row read at 10000 and started at 5000 is abandoned, while one started at
    // 9000 is left alone.
    const bool abandoned = !mark.instance || !mark.since || row.db_now - *mark.since >= deps.abandoned_after.count();
    // Not being abandoned implies that instance and since are both set, which the dereferences in
    // the log line rely on.
    if (!own && !abandoned) {
      NLOG_INFO(kLogTarget, "recover_deleting: id={} left to instance {} (started {}s ago)", id, *mark.instance,
                row.db_now - *mark.since);
      continue;
    }
    // An rpc_id that is not a UUID gives no request id, so only the committed flag can then prove
    // the removal.
    const std::optional<core::Uuid> request_id = mark.rpc_id ? core::Uuid::parse(*mark.rpc_id) : std::nullopt;
    // Either proof is enough, the flag in the row or the stored event, and the event is looked up
    // only when the flag is not set.
    const bool committed = mark.committed || co_await removal_logged_for_rpc_id(deps, request_id);
    if (committed) {
      // The mark read earlier goes along with the id, so the delete is tied to the removal
      // examined here and not just to the image.
      auto deleted = co_await deps.pool.tx([&](db::Tx& tx) { return vmdb::delete_deleting_image(tx, row.id, mark.op); });
      if (deleted)
        NLOG_INFO(kLogTarget, "recover_deleting: id={} committed → deleted", id);
      else
        NLOG_ERROR(kLogTarget, "recover_deleting: id={} finish delete failed: {}", id, deleted.error().text());
      continue;
    }
    auto settled = co_await deps.pool.tx([&](db::Tx& tx) {
      return vmdb::settle_deleting_image(tx, row.id, mark.op, "recovery_interrupted");
    });
    if (!settled) {
      NLOG_ERROR(kLogTarget, "recover_deleting: id={} terminalize failed: {}", id, settled.error().text());
      continue;
    }
    // Zero means the row no longer matched when the update ran; no event is written for it, since
    // this run settled nothing.
    if (*settled == 0) {
      NLOG_INFO(kLogTarget, "recover_deleting: id={} changed meanwhile, left as it is", id);
      continue;
    }
    auto image = co_await deps.pool.with_connection(
        [&](db::Tx& tx) { return vmdb::fetch_golden_image_profile(tx, std::nullopt, row.id); });
    // Three cases are told apart: a failed read, no such image, and a row. The first two give
    // false, and the event is still written.
    const bool shared = image && *image && (*image)->is_cluster_shared;
    std::vector<std::int32_t> vdc_ids;
    if (auto links = co_await deps.pool.with_connection([&](db::Tx& tx) { return vmdb::fetch_image_vdc_links(tx, {row.id}); }))
      for (const auto& l : *links) vdc_ids.push_back(l.vdc_id);
    // The scope is "system" because no caller is present, and the original request id, where
    // readable, links the event to the interrupted removal.
    img::emit_image_event(deps.log.get(), ImageEventKind::RemovePartial, row.id, "", "failure",
                          img::image_event_details("system", shared, vdc_ids, json{{"reason", "recovery_interrupted"}}),
                          img::ImageEventActor{.request_id = request_id});
    NLOG_INFO(kLogTarget, "recover_deleting: id={} not committed → partial_active", id);
  }
}

}  // namespace ndd::methods::os_image
