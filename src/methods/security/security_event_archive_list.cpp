/*
 * Turns a listing of the archive directory into a JSON array, one object per archive. The caller
 * check comes before the directory lookup, and the lookup before the scan, which runs on the file
 * pool. Failures before the scan fail the call; a failed scan does not.
 */
#include "methods/security/security_event_archive_list.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "frame/route_row.hpp"
#include "security_log/security_archive.hpp"
#include "frame/caller.hpp"
#include "methods/security/archive_files.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::security {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::security::security_event_archive_list";

// An empty optional becomes an explicit null, so each item carries the same six keys whatever is
// known about the archive.
nlohmann::json optional_json(const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); }
}  // namespace

boost::asio::awaitable<frame::MethodResult> security_event_archive_list(frame::RouteContext& ctx) {
  NLOG_DEBUG(kLogTarget, "security-event-archive-list: uid={}", ctx.caller.uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto pool = ctx.security_db();
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  auto dir = co_await archive_directory(*pool);
  if (!dir) co_return std::unexpected(std::move(dir.error()));

  auto listed = co_await on_file_pool(ctx.file_pool(), [&] { return security_log::list_archive_dir(*dir); });
  // Made an array up front: a default json value would serialise as null, while an empty or
  // unreadable directory has to give [].
  nlohmann::json out = nlohmann::json::array();
  if (!listed) {
    // The log line is the only trace of the failure, since the reply looks like that of an empty
    // directory.
    NLOG_WARN(kLogTarget, "failed to read archive directory {}: {}", *dir, listed.error());
    co_return out;
  }
  // The entries keep the order in which the listing returned them.
  for (const auto& e : *listed) {
    nlohmann::json item = nlohmann::json::object();
    item["archived_at"] = optional_json(e.archived_at);
    item["completed"] = e.completed;
    item["filename"] = e.filename;
    item["records"] = optional_json(e.records);
    item["sha256"] = optional_json(e.sha256);
    item["size"] = e.size;
    out.push_back(std::move(item));
  }
  co_return out;
}

const frame::RouteRow kSecurityEventArchiveListRoute = frame::route<&security_event_archive_list>("security-event-archive-list", kLogTarget);

}  // namespace ndd::methods::security
