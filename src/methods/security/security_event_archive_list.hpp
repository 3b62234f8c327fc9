// security-event-archive-list: the archives of the security log in the archive directory,
// finished ones and those still being written, newest name first.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::security {

// [{archived_at, completed, filename, records, sha256, size}, ...]; an unreadable directory is an
// empty list (logged). For unrestricted callers only.
boost::asio::awaitable<frame::MethodResult> security_event_archive_list(frame::RouteContext& ctx);
// Its route row, "security-event-archive-list".
extern const frame::RouteRow kSecurityEventArchiveListRoute;

}  // namespace ndd::methods::security
