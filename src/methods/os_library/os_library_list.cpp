/*
 * Joins two reads in memory: all library sources, and all links between sources and VDCs, so no
 * query runs per source. The links are grouped by source id, and the caller's grants then decide
 * for each source whether it is left out, listed without its address or shown whole. The objective
 * param changes only how the entries are held, not which ones appear.
 */
#include "methods/os_library/os_library_list.hpp"

#include <chrono>
#include <unordered_map>
#include <vector>

#include "auth/grants.hpp"
#include "db/entities/os_library/tables.hpp"
#include "domain/os_library/source_access.hpp"
#include "error/os_library.hpp"
#include "frame/caller.hpp"
#include "frame/method_tx.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::os_library {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::os_library::os_library_list";
namespace lib = db::entities::os_library;
using error::OsLibraryError;
using nlohmann::json;
}  // namespace

boost::asio::awaitable<frame::MethodResult> os_library_list(frame::RouteContext& ctx, OsLibraryListParams p) {
  NLOG_DEBUG(kLogTarget, "os-library-list: uid={}", ctx.caller.uid);
  const auto db_error = frame::text_as<&OsLibraryError::Db>;
  auto sources = co_await frame::method_tx(ctx.db, db_error, [](db::Tx& tx) { return lib::list_os_libraries(tx); },
                                           frame::TxMode::Connection);
  if (!sources) co_return unexpected(std::move(sources.error()));
  auto link_rows = co_await frame::method_tx(
      ctx.db, db_error, [](db::Tx& tx) { return lib::list_all_library_vdc_links(tx); }, frame::TxMode::Connection);
  if (!link_rows) co_return unexpected(std::move(link_rows.error()));

  // A source without links gets no key here, so the loop looks it up with find and falls back to
  // kNone.
  std::unordered_map<std::int32_t, std::vector<std::int32_t>> links;
  for (const auto& l : *link_rows) links[l.os_library_id].push_back(l.vdc_id);
  // No list of granted VDCs means no restriction; an empty list is still a restriction.
  const bool unrestricted = !::ndd::auth::granted_vdc_ids(ctx.grants).has_value();
  const bool keyed = p.objective && !p.objective->is_null();
  json out = keyed ? json::object() : json::array();
  static const std::vector<std::int32_t> kNone;
  for (const auto& source : *sources) {
    auto it = links.find(source.id);
    const auto& own = it == links.end() ? kNone : it->second;
    const bool visible = domain::os_library::allows_any_vdc(ctx, own);
    // Being hidden takes a source with links, a restricted caller and no access to it. A source
    // without links therefore stays listed for everybody, with base_url null where visible is
    // false.
    if (!own.empty() && !unrestricted && !visible) continue;
    json entry{{"id", source.id},
               {"name", source.name},
               {"base_url", visible ? json(source.base_url) : json(nullptr)},
               {"last_sync", nullptr}};
    if (source.last_sync)
      entry["last_sync"] = std::chrono::floor<std::chrono::seconds>(*source.last_sync).time_since_epoch().count();
    // With an objective, source 7 is stored under the string key "7"; otherwise the entries keep
    // the order of the query.
    if (keyed)
      out[std::to_string(source.id)] = std::move(entry);
    else
      out.push_back(std::move(entry));
  }
  co_return json{{"libraries", std::move(out)}};
}

const frame::RouteRow kOsLibraryListRoute = frame::route<&os_library_list>("os-library-list", kLogTarget);

}  // namespace ndd::methods::os_library
