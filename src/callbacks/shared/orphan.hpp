// Replies whose pending record is gone: kept in the API request journal as the late reply of the
// request they answer, and a request still open there but tracked nowhere is finalised.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace ndd::background {
struct FinalizeDeps;
struct RequestLockOps;
}
namespace ndd::stores {
class RpcLocks;
}
namespace ndd::config {
struct Config;
}

namespace ndd::callbacks {

// The reply locks as the asynchronous time-out's finaliser takes and drops them.
background::RequestLockOps request_lock_ops(stores::RpcLocks& locks);

// `context` names the caller's situation ("SAN_REPLY: missing JobStore record"); it and the
// rpc_id go with every log event as fields. Failures are logged, never returned. Only a request
// this instance (road::instance_name of `config`) may finish is touched: its own claim, or one
// journaled longer ago than twice the store time-to-live, whose owner is gone. Another instance's
// request may still be answered by that instance, which keeps its records: the reply is only
// logged, at WARN. A request still open is finalised with -9707: with `finalize`, by the
// asynchronous time-out's finaliser with its compensation (VM unlock, reverts, the best-effort
// client reply, the store purge), under the reply lock the caller holds; without, by the guarded
// journal write alone. The reply is then kept as the row's late reply.
boost::asio::awaitable<void> record_orphan_reply(db::PgPool pool, const config::Config& config, std::string rpc_id,
                                                 nlohmann::json reply, std::string context,
                                                 const background::FinalizeDeps* finalize = nullptr);

}  // namespace ndd::callbacks
