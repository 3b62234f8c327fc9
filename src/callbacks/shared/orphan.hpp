// Replies whose pending record is gone: kept in the API request journal as the late reply of the
// request they answer, and a request still open there but tracked nowhere is finalised.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace ndd::callbacks {

// `context` names the caller's situation ("SAN_REPLY: missing JobStore record"); it and the
// rpc_id go with every log event as fields. Failures are logged, never returned. A request still
// open is finalised with -9707 here; the time-out's compensation (VM unlock, reverts, the
// best-effort client reply) belongs to the asynchronous time-out's finaliser, which callers with
// such state pass in its place.
boost::asio::awaitable<void> record_orphan_reply(db::PgPool pool, std::string rpc_id, nlohmann::json reply,
                                                 std::string context);

}  // namespace ndd::callbacks
