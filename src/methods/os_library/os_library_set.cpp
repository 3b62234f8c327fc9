/*
 * Creates a library source when no id is given and otherwise updates the name and base URL of an
 * existing one. Both paths first pass the URL check and the search for another source with the
 * same URL. Each then settles the caller's access, records an intent and only after that writes,
 * so a refused or failed intent leaves the table untouched. The database steps are separate
 * method_tx calls, so rows can change between them.
 */
#include "methods/os_library/os_library_set.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "core/types/text.hpp"
#include "db/entities/os_library/tables.hpp"
#include "domain/os_library/source_access.hpp"
#include "error/os_library.hpp"
#include "frame/caller.hpp"
#include "frame/method_tx.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::os_library {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::os_library::os_library_set";
namespace lib = db::entities::os_library;
namespace access = domain::os_library;
using error::OsLibraryError;

// Counts characters, not bytes, and accepts both bounds. An empty name gives: name: Validation
// error: length [{"max": Number(255), "min": Number(1), "value": String("")}]. The value goes
// through a JSON dump, which adds the quotes and escapes any inside it.
std::optional<std::string> length_rule(std::string_view field, std::string_view text, std::size_t min,
                                       std::size_t max) {
  const std::size_t n = core::types::char_count(text);
  if (n >= min && n <= max) return std::nullopt;
  return fmt::format("{}: Validation error: length [{{\"max\": Number({}), \"min\": Number({}), \"value\": String({})}}]",
                     field, max, min, nlohmann::json(std::string(text)).dump());
}
}  // namespace

// Both fields are tested even when the first fails, so one answer can carry two texts, name first,
// parted by a newline.
std::optional<std::string> OsLibrarySetParams::validate() const {
  std::string out;
  for (auto failure : {length_rule("name", name, 1, 255), length_rule("base_url", base_url, 1, 1024)})
    if (failure) out += (out.empty() ? "" : "\n") + *failure;
  if (out.empty()) return std::nullopt;
  return out;
}

boost::asio::awaitable<frame::MethodResult> os_library_set(frame::RouteContext& ctx, OsLibrarySetParams p) {
  NLOG_DEBUG(kLogTarget, "os-library-set: uid={} id={}", ctx.caller.uid,
             p.id ? fmt::format("Some({})", *p.id) : std::string("None"));
  // A missing allow_insecure counts as false, so the insecure case has to be asked for in each
  // call, updates included.
  const auto net = ctx.port<access::LibraryAccess>();
  if (auto checked = co_await access::check_library_url(net, p.base_url, p.allow_insecure.value_or(false)); !checked)
    co_return unexpected(std::move(checked.error()));

  const auto db_error = frame::text_as<&OsLibraryError::Db>;
  auto duplicate = co_await frame::method_tx(
      ctx.db, db_error, [&](db::Tx& tx) { return lib::find_os_library_by_base_url(tx, p.base_url, p.id); },
      frame::TxMode::Connection);
  if (!duplicate) co_return unexpected(std::move(duplicate.error()));
  // Refused before any intent is recorded, on the create and the update path alike.
  if (*duplicate) co_return unexpected(OsLibraryError::DuplicateBaseUrl(p.base_url));

  if (p.id) {
    const std::int32_t id = *p.id;
    auto row = co_await frame::method_tx(
        ctx.db, db_error, [&](db::Tx& tx) { return lib::find_os_library_by_id(tx, id); }, frame::TxMode::Connection);
    if (!row) co_return unexpected(std::move(row.error()));
    // Existence comes before access: an unknown id answers NotFound whatever the caller's grants
    // are.
    if (!*row) co_return unexpected(OsLibraryError::NotFound(id));
    auto links = co_await frame::method_tx(
        ctx.db, db_error, [&](db::Tx& tx) { return lib::list_library_vdc_links(tx, id); }, frame::TxMode::Connection);
    if (!links) co_return unexpected(std::move(links.error()));
    // Access is judged by the links the source already has, and the update leaves those links out
    // of its arguments.
    if (!access::allows_any_vdc(ctx, *links)) co_return unexpected(error::DispatcherError(error::AccessDenied{}));
    if (auto intent = co_await access::record_library_intent(
            ctx, std::to_string(id), p.name, access::library_event_details(nlohmann::json::object(), links->empty(), *links),
            access::LibraryEventKind::Registered);
        !intent)
      co_return unexpected(std::move(intent.error()));
    auto updated = co_await frame::method_tx(
        ctx.db, db_error, [&](db::Tx& tx) { return lib::update_os_library(tx, id, p.name, p.base_url); });
    if (!updated) co_return unexpected(std::move(updated.error()));
    // The row was found earlier in another transaction and may be gone by now, so an update that
    // reports no row is answered as NotFound too.
    if (!*updated) co_return unexpected(OsLibraryError::NotFound(id));
    NLOG_INFO(kLogTarget, "os-library-set: updated source id={} uid={}", id, ctx.caller.uid);
    co_return nlohmann::json{{"id", id}};
  }

  const auto granted = ::ndd::auth::granted_vdc_ids(ctx.grants);
  // A caller restricted to no VDC at all must stop here. Past this line an empty links list stands
  // for an unrestricted caller, and the two could no longer be told apart.
  if (granted && granted->empty()) co_return unexpected(error::DispatcherError(error::AccessDenied{}));
  // A caller granted VDCs 3 and 8 creates a source linked to both; an unrestricted one creates it
  // without links.
  const std::vector<std::int32_t> links = granted ? *granted : std::vector<std::int32_t>{};
  if (auto intent = co_await access::record_library_intent(
          ctx, std::nullopt, p.name, access::library_event_details(nlohmann::json::object(), links.empty(), links),
          access::LibraryEventKind::Registered);
      !intent)
    co_return unexpected(std::move(intent.error()));
  auto created = co_await frame::method_tx(ctx.db, db_error, [&](db::Tx& tx) {
    return lib::create_os_library(tx, p.name, p.base_url, ctx.caller.uid, links);
  });
  if (!created) co_return unexpected(std::move(created.error()));
  NLOG_INFO(kLogTarget, "os-library-set: created source id={} uid={}", *created, ctx.caller.uid);
  co_return nlohmann::json{{"id", *created}};
}

const frame::RouteRow kOsLibrarySetRoute = frame::route<&os_library_set>("os-library-set", kLogTarget);

}  // namespace ndd::methods::os_library
