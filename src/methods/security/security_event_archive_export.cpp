/*
 * Answers where one archive file lies, after checking it afresh, without sending its bytes. The
 * name is checked first, then the caller, then the archive directory is looked up through the
 * security pool, and the verification runs on the file pool. The first step that fails ends the
 * call with its own error, so a reply is built only from a verified file.
 */
#include "methods/security/security_event_archive_export.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "frame/route_row.hpp"
#include "security_log/security_archive.hpp"
#include "frame/caller.hpp"
#include "error/security_log.hpp"
#include "methods/security/archive_files.hpp"
#include "methods/security/text_length.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::security {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::security::security_event_archive_export";
}

std::optional<std::string> SecurityEventArchiveExportParams::validate() const {
  // Checks the length alone; what the name contains is judged in the handler and by the archive
  // verification.
  return length_failure("filename", filename, 1, 128);
}

boost::asio::awaitable<frame::MethodResult> security_event_archive_export(frame::RouteContext& ctx,
                                                                               SecurityEventArchiveExportParams params) {
  NLOG_DEBUG(kLogTarget, "security-event-archive-export: uid={}, filename={}", ctx.caller.uid, params.filename);
  // Matches two dots anywhere, so "a..b.csv.gz" is refused as well as "../b.csv.gz".
  if (params.filename.find("..") != std::string::npos)
    co_return std::unexpected(error::DispatcherError::JsonRpcValidationError("filename must not contain '..'"));
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto pool = ctx.security_db();
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  auto dir = co_await archive_directory(*pool);
  if (!dir) co_return std::unexpected(std::move(dir.error()));

  // The work captures dir and params by reference. Both live in the coroutine frame, which stays
  // suspended until the result is back.
  auto verified = co_await on_file_pool(
      ctx.file_pool(), [&] { return security_log::verify_archive_for_export(*dir, params.filename); });
  if (!verified) co_return std::unexpected(std::move(verified.error()));

  nlohmann::json out = nlohmann::json::object();
  out["file_path"] = verified->path;
  out["file_size"] = verified->size;
  out["checksum"] = verified->checksum;
  out["content_type"] = "application/gzip";
  out["filename"] = params.filename;
  // The path is that of the archive itself, not of a temporary copy, so it must outlive the
  // download.
  out["auto_delete"] = false;
  co_return out;
}

const frame::RouteRow kSecurityEventArchiveExportRoute = frame::route<&security_event_archive_export>("security-event-archive-export", kLogTarget);

}  // namespace ndd::methods::security
