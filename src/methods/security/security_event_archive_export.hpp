// security-event-archive-export: the location, size and freshly verified checksum of one
// finished archive of the security log; the file is not copied.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::security {

struct SecurityEventArchiveExportParams {
  std::string filename;  // 1 to 128 characters

  static constexpr auto kFields = params::record<SecurityEventArchiveExportParams>(
      "Params", params::field("filename", &SecurityEventArchiveExportParams::filename));
  std::optional<std::string> validate() const;
};

// {file_path, file_size, checksum, content_type "application/gzip", filename, auto_delete false}.
// Only a name "security_log_<name>.csv.gz" directly inside the archive directory is served: a
// regular file opened without following a link, hashed from what was opened. For unrestricted
// callers only.
boost::asio::awaitable<frame::MethodResult> security_event_archive_export(frame::RouteContext& ctx,
                                                                               SecurityEventArchiveExportParams params);
// Its route row, "security-event-archive-export".
extern const frame::RouteRow kSecurityEventArchiveExportRoute;

}  // namespace ndd::methods::security
