/*
 * Takes one image from an OS library's manifest and queues its import into storage pools. The
 * handler checks the caller's right to the library, records the intent, reads the manifest, drops
 * the pools that already hold this version as active, writes the profile row, and only then stores
 * the queue record and spawns the job. Each step relies on the ones before it: a refusal up to the
 * plan leaves no profile row, and a failure to queue settles the row already written. The reply is
 * an empty object and does not carry the import's outcome, which is kept in the row's per-pool
 * status.
 */
#include "methods/os_image/os_image_import.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "background/image_import/pipeline.hpp"
#include "config/mask.hpp"
#include "config/url.hpp"
#include "db/entities/image_import/profile_writes.hpp"
#include "db/entities/image_import/runs.hpp"
#include "db/entities/os_library/tables.hpp"
#include "domain/os_image/image_records.hpp"
#include "domain/os_library/manifest.hpp"
#include "domain/os_library/source_access.hpp"
#include "domain/unified_storage/san_inputs.hpp"
#include "error/os_image.hpp"
#include "error/os_library.hpp"
#include "amqp/message_context.hpp"
#include "frame/caller.hpp"
#include "frame/method_tx.hpp"
#include "frame/port_source.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"
#include "road/instance.hpp"
#include "stores/request_stores.hpp"

namespace ndd::methods::os_image {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::os_image::os_image_import";
namespace lib = db::entities::os_library;
namespace imp = db::entities::image_import;
namespace access = domain::os_library;
using error::DispatcherError;
using error::OsImageError;
using error::OsLibraryError;
using nlohmann::json;
using stores::image_import::ImageImportRecord;
using stores::image_import::PoolPlanEntry;

// The error that a failed database step in this handler is reported as, passed to each method_tx
// call that uses OsImageError.
constexpr auto kDb = frame::text_as<&OsImageError::Db>;

// The ownership an imported image gets from its caller.
struct ImportScope {
  // These defaults are the scope of an unrestricted caller: shared across the cluster, no owner
  // and no VDC links. A restricted caller replaces all three together in step 1.
  bool is_cluster_shared = true;
  std::optional<std::int32_t> owner_vdc;
  std::vector<std::int32_t> vdc_ids;  // ascending, no repeats; empty for an unrestricted caller
};

// The request store the import is queued in.
struct ImportQueue {
  // May be null when the instance has no request store, so it is tested before use in step 9.
  const stores::RequestStores* stores = nullptr;
  static ImportQueue from(const frame::PortSource& source) { return {source.stores()}; }
};

// What the pools query and the existing version decide.
struct DistributionPlan {
  // The pools that still need the image. pool_status_patch has an entry for each of them, keyed by
  // pool name, so the two must be built from the same list.
  std::vector<imp::ImportPoolRow> targets;
  json pool_status_patch = json::object();
};

// Returns the pools to import to, an empty optional when the version exists and every selected
// pool already holds it, or an error. It only reads; the patch it builds is stored by the caller's
// transaction.
boost::asio::awaitable<Result<std::optional<DistributionPlan>, DispatcherError>> plan_image_distribution(
    frame::RouteContext& ctx, const std::optional<std::vector<std::string>>& wanted, std::int32_t library_id,
    const std::string& item, std::int32_t version) {
  auto rows = co_await frame::method_tx(ctx.db, kDb, [](db::Tx& tx) { return imp::fetch_import_pools(tx); },
                                        frame::TxMode::Connection);
  if (!rows) co_return unexpected(std::move(rows.error()));
  std::vector<imp::ImportPoolRow> selected;
  if (!wanted) {
    selected = *rows;
  } else {
    // One unknown name refuses the whole request, so a misspelt pool is never silently dropped
    // while the others go ahead.
    for (const auto& name : *wanted)
      if (std::ranges::none_of(*rows, [&](const auto& r) { return r.pool_name == name; }))
        co_return unexpected(OsImageError::PoolNotFound(name));
    // The set removes repeats and the result keeps the query's order: asking for b, a, a selects
    // a's and b's rows once each, as the query listed them.
    const std::set<std::string> names(wanted->begin(), wanted->end());
    for (const auto& r : *rows)
      if (names.contains(r.pool_name)) selected.push_back(r);
  }
  auto existing = co_await frame::method_tx(
      ctx.db, kDb, [&](db::Tx& tx) { return imp::fetch_existing_version(tx, library_id, item, version); },
      frame::TxMode::Connection);
  if (!existing) co_return unexpected(std::move(existing.error()));
  // Only pools marked "active" are left out, so a failed or unfinished one is tried again. With
  // tank, fast and slow selected, and tank stored as active and fast as failed, the targets are
  // fast and slow. The is_object tests matter because value() throws on any other JSON type, and
  // the json() default lets a status that is not a string compare unequal instead of throwing.
  std::set<std::string> active;
  if (*existing && (*existing)->per_pool_status && (*existing)->per_pool_status->is_object())
    for (const auto& [name, entry] : (*existing)->per_pool_status->items())
      if (entry.is_object() && entry.value("status", json()) == "active") active.insert(name);
  DistributionPlan plan;
  for (auto& r : selected)
    if (!active.contains(r.pool_name)) plan.targets.push_back(r);
  // No targets means one of two things. Without an existing version there was no pool to choose
  // from, which is an error; with one, every selected pool is already active, which is a success
  // with nothing to do.
  if (plan.targets.empty()) {
    if (!*existing) co_return unexpected(OsImageError::PoolNotFound("no pools with an owner available"));
    NLOG_INFO(kLogTarget, "os-image-import: nothing to (re)distribute for {}#{} — no-op", item, version);
    co_return std::nullopt;
  }
  // Each target starts as pending at zero progress. Pools already active are absent from the
  // patch, so merging it into an existing row does not reset them.
  for (const auto& t : plan.targets)
    plan.pool_status_patch[t.pool_name] = json{{"node_id", t.node_id}, {"status", "pending"}, {"progress_pct", 0}};
  co_return plan;
}

// Removes the whole run of c at the end, not just one; text made only of c becomes empty.
std::string trim_right(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return std::string(text);
}
std::string trim_left(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return std::string(text);
}

// Goes through unsigned char because std::tolower is undefined for negative values, which a plain
// char can hold.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return text;
}

}  // namespace

// Returns nothing when the parameters are acceptable. Leaving pools out means every pool the query
// offers, whereas an empty list is refused, as is one of 257 names.
std::optional<std::string> OsImageImportParams::validate() const {
  std::vector<domain::unified_storage::FieldRule> rules;
  if (pools && (pools->empty() || pools->size() > 256))
    rules.push_back({"pools", "length", json{{"max", 256}, {"min", 1}, {"value", *pools}}});
  if (rules.empty()) return std::nullopt;
  return domain::unified_storage::render_rules(rules);
}

boost::asio::awaitable<frame::MethodResult> os_image_import(frame::RouteContext& ctx, OsImageImportParams params) {
  // The parse result is dereferenced without a test, so image_id must already be a well-formed
  // UUID when the handler runs.
  struct {
    std::int32_t library_id;
    core::Uuid image_id;
    std::optional<std::vector<std::string>> pools;
    std::optional<std::string> sha256;
  } p{params.library_id, *core::Uuid::parse(params.image_id), std::move(params.pools), std::move(params.sha256)};
  const std::string image_text = p.image_id.to_string();
  NLOG_DEBUG(kLogTarget, "os-image-import: uid={} library_id={} image_id={}", ctx.caller.uid, p.library_id, image_text);

  // Step 1: the scope.
  ImportScope scope;
  // No value means an unrestricted caller, who keeps the default scope; an empty list means a
  // caller with no VDC at all, who is refused. Grants of 4 and 9 give an image that is not shared,
  // is owned by 4 and is linked to both. The empty test must come first, since front() needs an
  // element.
  if (auto granted = ::ndd::auth::granted_vdc_ids(ctx.grants)) {
    if (granted->empty()) co_return unexpected(DispatcherError(error::AccessDenied{}));
    scope = ImportScope{false, granted->front(), *granted};
  }

  // Step 2: the source, and the caller's right to it.
  const auto lib_db = frame::text_as<&OsImageError::Db>;
  auto row = co_await frame::method_tx(
      ctx.db, lib_db, [&](db::Tx& tx) { return lib::find_os_library_by_id(tx, p.library_id); },
      frame::TxMode::Connection);
  if (!row) co_return unexpected(std::move(row.error()));
  if (!*row) co_return unexpected(OsLibraryError::NotFound(p.library_id));
  auto links = co_await frame::method_tx(
      ctx.db, lib_db, [&](db::Tx& tx) { return lib::list_library_vdc_links(tx, p.library_id); },
      frame::TxMode::Connection);
  if (!links) co_return unexpected(std::move(links.error()));
  // Access to any one of the library's linked VDCs is enough.
  if (!access::allows_any_vdc(ctx, *links)) co_return unexpected(DispatcherError(error::AccessDenied{}));
  const std::string base_url = (*row)->base_url;
  // Plain HTTP only with a digest the caller gives: a manifest read over HTTP can carry any digest,
  // and the job would refuse the image. Refused before anything is written.
  if (!p.sha256 && config::read_url(base_url).scheme == "http")
    co_return unexpected(OsLibraryError::InsecureScheme(config::mask_url_user_info(base_url)));

  // Step 3: the intent, before the source is contacted.
  const json details = access::library_event_details(
      json{{"source_type", "library"}, {"library_id", p.library_id}, {"image_id", image_text}}, scope.is_cluster_shared,
      scope.vdc_ids);
  // If the intent cannot be recorded the import stops here, so no import goes ahead without its
  // event.
  if (auto intent = co_await domain::os_image::record_image_intent(ctx, domain::os_image::ImageEventKind::ImportInitiated,
                                                                   p.image_id, std::nullopt, details);
      !intent)
    co_return unexpected(std::move(intent.error()));

  // Step 4: the manifest and the item.
  const auto net = ctx.port<access::LibraryAccess>();
  // The URL has to pass this check before fetch_manifest contacts it.
  auto checked = co_await access::check_library_url(net, base_url, true);
  if (!checked) co_return unexpected(std::move(checked.error()));
  auto body = co_await access::fetch_manifest(net, base_url);
  if (!body) co_return unexpected(std::move(body.error().error));
  auto manifest = access::parse_manifest(*body);
  if (!manifest) co_return unexpected(std::move(manifest.error()));
  // Two layers: the outer one is a failed lookup, the inner one a manifest that simply has no item
  // with this id.
  auto found = access::find_item_by_uuid(manifest->items, p.image_id);
  if (!found) co_return unexpected(std::move(found.error()));
  if (!*found) co_return unexpected(OsImageError::ImageNotFound(p.image_id));
  const access::ManifestItem item = std::move(**found);
  // The name and path patterns: nothing else reaches a volume or dataset name.
  if (auto importable = access::check_importable_item(item); !importable)
    co_return unexpected(std::move(importable.error()));
  // Must precede the cast below, which would otherwise change the number: 2147483647 is accepted,
  // 2147483648 is refused.
  if (item.version > std::numeric_limits<std::int32_t>::max())
    co_return unexpected(OsImageError::ManifestItemInvalid("version out of range"));
  const auto version = static_cast<std::int32_t>(item.version);
  // Hex digests may differ in letter case, so both sides are lowered. From here on, a digest given
  // by the caller equals the manifest's.
  if (p.sha256 && lower(*p.sha256) != lower(item.sha256))
    co_return unexpected(OsImageError::ManifestItemInvalid("sha256 differs from the digest given"));

  // Step 5: the images already made from this item.
  auto owners = co_await frame::method_tx(
      ctx.db, kDb, [&](db::Tx& tx) { return imp::fetch_item_image_owners(tx, p.library_id, item.name); },
      frame::TxMode::Connection);
  if (!owners) co_return unexpected(std::move(owners.error()));
  // A restricted caller must own every image already made from this item, whatever its version. An
  // image with no owner also refuses the caller. The binary search depends on the grants being in
  // ascending order.
  if (auto granted = ::ndd::auth::granted_vdc_ids(ctx.grants))
    for (const auto& o : *owners)
      if (!o.owner_vdc || !std::ranges::binary_search(*granted, *o.owner_vdc))
        co_return unexpected(DispatcherError(error::AccessDenied{}));

  // Step 6: the OS type and guest customisation.
  std::optional<std::int32_t> type_id;
  std::optional<std::int32_t> customization_id;
  // An item that names no OS type is imported without one, but a name the database does not know
  // refuses the import rather than being dropped. Guest customisation below follows the same rule.
  if (item.os_type) {
    auto id = co_await frame::method_tx(
        ctx.db, kDb, [&](db::Tx& tx) { return imp::find_os_type_id_by_name(tx, *item.os_type); },
        frame::TxMode::Connection);
    if (!id) co_return unexpected(std::move(id.error()));
    if (!*id) co_return unexpected(OsImageError::ManifestItemInvalid(fmt::format("unknown os_type '{}'", *item.os_type)));
    type_id = *id;
  }
  if (item.guest_customization) {
    auto id = co_await frame::method_tx(
        ctx.db, kDb, [&](db::Tx& tx) { return imp::find_guest_customization_id_by_name(tx, *item.guest_customization); },
        frame::TxMode::Connection);
    if (!id) co_return unexpected(std::move(id.error()));
    if (!*id)
      co_return unexpected(OsImageError::ManifestItemInvalid(
          fmt::format("unknown guest_customization '{}'", *item.guest_customization)));
    customization_id = *id;
  }

  // Step 7: the plan.
  auto plan = co_await plan_image_distribution(ctx, p.pools, p.library_id, item.name, version);
  if (!plan) co_return unexpected(std::move(plan.error()));
  // Ends with success before any row or queue record is written; the intent from step 3 is already
  // recorded by then.
  if (!*plan) co_return json::object();

  // Step 8: the row, its links and its run, in one transaction.
  const std::string owner = road::instance_name(ctx.config());
  // The same request id goes into the run row and the queue record, which ties the two together.
  const std::string rpc_id = ctx.request.id.to_string();
  const auto as_i32 = [](const std::optional<std::int64_t>& v) -> std::optional<std::int32_t> {
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(*v);
  };
  const imp::ImportingProfileValues values{
      .id = p.image_id,
      .name = item.name,
      .description = item.description,
      .type_id = type_id,
      .guest_customization = customization_id,
      .min_size = item.min_size.value_or(4294967296LL),
      .size = item.size,
      .sector_size_logical = as_i32(item.sector_size_logical),
      .sector_size_physical = as_i32(item.sector_size_physical),
      .net_link_pattern = item.net_link_pattern,
      .zero_based_link = item.zero_based_link,
      .default_shell = item.default_shell,
      .sha256 = lower(item.sha256),
      .version = version,
      .library_id = p.library_id,
      .item_name = item.name,
      .is_cluster_shared = scope.is_cluster_shared,
      .owner_vdc = scope.owner_vdc,
      .per_pool_status = (*plan)->pool_status_patch,
      .incarnation = item.incarnation,
  };
  // A failure returned from the lambda reaches the caller as the error of the whole step, so the
  // row, its links and its run are written together or not at all.
  auto written = co_await frame::method_tx(
      ctx.db, kDb, [&](db::Tx& tx) -> Result<imp::UpsertedProfile, frame::TxFailure> {
        auto source = imp::fetch_profile_source(tx, p.image_id);
        if (!source) return unexpected(frame::TxFailure(std::move(source.error())));
        // An image id stays bound to one library, item and version. If the id is stored for
        // version 3 and the manifest now lists it as version 4, the import is refused instead of
        // rewriting the existing image.
        if (*source && ((*source)->library_id != p.library_id || (*source)->item_name != item.name ||
                        (*source)->version != version))
          return unexpected(frame::TxFailure(OsImageError::ImageIdConflict(p.image_id)));
        auto upserted = imp::upsert_importing_profile(tx, values);
        if (!upserted) {
          // The lookup above cannot see a row that another transaction commits afterwards, so the
          // clash can still surface as a primary key violation. It is recognised by the
          // constraint's name in the error text; renaming the constraint would turn this conflict
          // into a plain database error.
          if (upserted.error().text().find("os_profile_pkey") != std::string::npos)
            return unexpected(frame::TxFailure(OsImageError::ImageIdConflict(p.image_id)));
          return unexpected(frame::TxFailure(std::move(upserted.error())));
        }
        // No row back means the upsert declined to take over the existing version. Its state is
        // read only to pick the message: a row in 'deleting' gets its own error, anything else is
        // reported as already importing.
        if (!*upserted) {
          auto current = imp::fetch_version_state(tx, p.library_id, item.name, version);
          if (!current) return unexpected(frame::TxFailure(std::move(current.error())));
          if (*current && (*current)->state == "deleting")
            return unexpected(frame::TxFailure(OsImageError::IdDeleting((*current)->id)));
          return unexpected(frame::TxFailure(OsImageError::AlreadyImporting(item.name)));
        }
        const auto& profile = **upserted;
        // A new row gets a volume name that includes its id, and its VDC links. An existing row
        // keeps the name and links it has and only takes in the new pools' statuses.
        if (profile.inserted) {
          if (auto z = imp::set_profile_zvol(tx, profile.id, fmt::format(".vm_images/{}-{}", item.name,
                                                                         profile.id.to_string()));
              !z)
            return unexpected(frame::TxFailure(std::move(z.error())));
          for (const auto vdc : scope.vdc_ids)
            if (auto l = lib::insert_image_vdc_link(tx, profile.id, vdc); !l)
              return unexpected(frame::TxFailure(std::move(l.error())));
        } else if (auto m = imp::merge_profile_pool_status(tx, profile.id, (*plan)->pool_status_patch); !m) {
          return unexpected(frame::TxFailure(std::move(m.error())));
        }
        // Which instance runs the import: its restart recovers it, nobody else's does.
        if (auto r = imp::record_import_run(tx, profile.id, rpc_id, owner); !r)
          return unexpected(frame::TxFailure(std::move(r.error())));
        return profile;
      });
  if (!written) co_return unexpected(std::move(written.error()));

  // Step 9: the queue.
  ImageImportRecord record;
  record.rpc_id = rpc_id;
  record.os_profile_id = written->id;
  record.library_id = p.library_id;
  record.item_name = item.name;
  record.version = version;
  // Trimming both sides leaves exactly one slash at the join: "base//" and "/img/a.raw" become
  // "base/img/a.raw".
  record.url = trim_right(base_url, '/') + "/" + trim_left(item.url_path, '/');
  record.sha256 = lower(item.sha256);
  record.size = item.size;
  // True only when the caller supplied the digest. The value stored above is the manifest's in
  // either case, since step 4 refused any difference.
  record.digest_trusted = p.sha256.has_value();
  // Only the planned targets are queued, so the job's pools match the pending entries in the row.
  // A target without an address is queued with an empty one.
  for (const auto& t : (*plan)->targets)
    record.pools.push_back(PoolPlanEntry{.pool = t.pool_name, .node_id = t.node_id, .node_inet = t.node_inet.value_or("")});
  record.caller = {.uid = ctx.caller.uid,
                   .username = ctx.caller.username,
                   .remote_ip = ctx.message_context.remote,
                   .is_cluster_shared = scope.is_cluster_shared,
                   .vdc_ids = scope.vdc_ids};
  const auto queue = ctx.port<ImportQueue>();
  // A missing store becomes an ordinary error here, so it takes the same path as a failed write
  // and the row is settled in both cases.
  Result<void, DispatcherError> queued =
      queue.stores ? co_await queue.stores->image_imports().upsert(record)
                   : Result<void, DispatcherError>(unexpected(DispatcherError::DatabaseError("SQLite connection not initialized")));
  if (!queued) {
    // A row nobody will run must not stay 'importing'; settled as the start-up recovery would, so
    // that a re-import's pool holding the image keeps it usable.
    auto failed = co_await frame::method_tx(
        ctx.db, kDb,
        [&](db::Tx& tx) {
          return imp::settle_unrun_import(tx, written->id.to_string(), "enqueue_failed", queued.error().to_string());
        },
        frame::TxMode::Connection);
    // A failure to settle the row is only logged; the caller still gets the enqueue error, which
    // is the cause.
    if (!failed)
      NLOG_ERROR(kLogTarget, "os-image-import: marking os_profile {} failed after the enqueue failed: {}",
                 written->id.to_string(), failed.error().to_string());
    co_return unexpected(std::move(queued.error()));
  }
  // The job is given no arguments, so the record must be in the queue before it is spawned.
  background::image_import::spawn_image_import_job();
  NLOG_INFO(kLogTarget, "os-image-import: enqueued rpc_id={} os_profile_id={} pools={}", rpc_id,
            written->id.to_string(), record.pools.size());
  co_return json::object();
}

const frame::RouteRow kOsImageImportRoute = frame::route<&os_image_import>("os-image-import", kLogTarget);

}  // namespace ndd::methods::os_image
