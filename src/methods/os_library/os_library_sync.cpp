/*
 * Refreshes one library source in a fixed order: load the row and its links, check access, record
 * the intent, check the stored URL, fetch, parse, stamp the sync time. Each step runs only if the
 * one before it succeeded. Failures of the URL check, the fetch and the parse each emit an event
 * before the error is returned, and success emits one after the stamp. The items go straight into
 * the answer; the only thing this method writes to the source is its last sync time.
 */
#include "methods/os_library/os_library_sync.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "db/entities/os_library/tables.hpp"
#include "domain/os_library/manifest.hpp"
#include "domain/os_library/source_access.hpp"
#include "error/os_library.hpp"
#include "frame/caller.hpp"
#include "frame/method_tx.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::os_library {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::os_library::os_library_sync";
namespace lib = db::entities::os_library;
namespace access = domain::os_library;
using access::LibraryEventKind;
using error::OsLibraryError;
using nlohmann::json;
}  // namespace

boost::asio::awaitable<frame::MethodResult> os_library_sync(frame::RouteContext& ctx, OsLibrarySyncParams p) {
  const std::int32_t id = p.library_id;
  NLOG_DEBUG(kLogTarget, "os-library-sync: uid={} library_id={}", ctx.caller.uid, id);
  const auto db_error = frame::text_as<&OsLibraryError::Db>;
  auto row = co_await frame::method_tx(
      ctx.db, db_error, [&](db::Tx& tx) { return lib::find_os_library_by_id(tx, id); }, frame::TxMode::Connection);
  if (!row) co_return unexpected(std::move(row.error()));
  if (!*row) co_return unexpected(OsLibraryError::NotFound(id));
  auto links = co_await frame::method_tx(
      ctx.db, db_error, [&](db::Tx& tx) { return lib::list_library_vdc_links(tx, id); }, frame::TxMode::Connection);
  if (!links) co_return unexpected(std::move(links.error()));
  if (!access::allows_any_vdc(ctx, *links)) co_return unexpected(error::DispatcherError(error::AccessDenied{}));

  const std::string object_id = std::to_string(id);
  const std::string name = (*row)->name;
  const std::string base_url = (*row)->base_url;
  // Puts the source's VDC links into every event of this run, with a flag that is true when there
  // are none. It captures links by reference, so the list has to stay in place until the last
  // event.
  auto details = [&](json extra) { return access::library_event_details(std::move(extra), links->empty(), *links); };
  // Emits with success false. Callers run it before they move the error out, because the details
  // are built from that same error.
  auto failed = [&](LibraryEventKind kind, json extra) {
    access::emit_library_event(ctx, kind, false, object_id, name, details(std::move(extra)));
  };

  // Recorded before any network traffic: if it cannot be stored, nothing is fetched.
  if (auto intent = co_await access::record_library_intent(ctx, object_id, name, details(json{{"library_id", id}}),
                                                           LibraryEventKind::SyncInitiated);
      !intent)
    co_return unexpected(std::move(intent.error()));

  const auto net = ctx.port<access::LibraryAccess>();
  // The address is checked again on every sync, not only when the source was set, and always
  // before the fetch.
  if (auto checked = co_await access::check_library_url(net, base_url, true); !checked) {
    failed(LibraryEventKind::SyncFailed, json{{"error", checked.error().message()}});
    co_return unexpected(std::move(checked.error()));
  }
  auto body = co_await access::fetch_manifest(net, base_url);
  if (!body) {
    auto& failure = body.error();
    // A request that could not be sent is told in the HTTP client's own words.
    failed(LibraryEventKind::SyncFailed,
           failure.http_status  ? json{{"http_status", *failure.http_status}}
           : failure.client_error ? json{{"error", *failure.client_error}}
                                  : json{{"error", failure.error.message()}});
    co_return unexpected(std::move(failure.error));
  }
  auto manifest = access::parse_manifest(*body);
  // An unreadable manifest has its own event kind, which sets it apart from a source that could
  // not be reached.
  if (!manifest) {
    failed(LibraryEventKind::ManifestInvalid, json{{"error", manifest.error().message()}});
    co_return unexpected(std::move(manifest.error()));
  }
  // The clock's value is cut to the precision of the database timestamp type. It is taken after
  // parsing, so a failed fetch or a bad manifest leaves the earlier last_sync in place.
  const auto now = std::chrono::time_point_cast<db::entities::Timestamp::duration>(std::chrono::system_clock::now());
  auto stamped = co_await frame::method_tx(ctx.db, db_error,
                                           [&](db::Tx& tx) { return lib::set_os_library_last_sync(tx, id, now); },
                                           frame::TxMode::Connection);
  if (!stamped) co_return unexpected(std::move(stamped.error()));
  const auto count = manifest->items.size();
  access::emit_library_event(ctx, LibraryEventKind::Synced, true, object_id, name,
                             details(json{{"item_count", count}}));
  json items = access::manifest_items_to_json(manifest->items);
  NLOG_INFO(kLogTarget, "os-library-sync: library_id={} items={}", id, count);
  co_return json{{"items", std::move(items)}};
}

const frame::RouteRow kOsLibrarySyncRoute = frame::route<&os_library_sync>("os-library-sync", kLogTarget);

}  // namespace ndd::methods::os_library
