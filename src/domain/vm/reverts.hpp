// Putting back what a method wrote before it sent its command (a power method's wanted status and
// node binding, a setting method's previous value), from what it kept with its request, by
// compare-and-set: only while the row still holds the value the method wrote, so a later change
// by someone else stays.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "db/error.hpp"
#include "domain/vm/prev_vm_setting.hpp"

namespace ndd::db {
class PgPool;
class Tx;
}
namespace ndd::domain::vm {

// The wanted status (and with it the node binding, when the context saved one) goes back to the
// context's `prev_admin_status` while the status is still `speculative`. `context` names the
// caller in the log lines ("VI_REPLY_START_STOP"); nothing fails, everything is logged.
boost::asio::awaitable<void> revert_speculative_admin_status(const std::optional<std::string>& internal,
                                                             std::string_view context, db::PgPool pool,
                                                             std::int32_t vm_id, std::int32_t speculative);

// The same as a statement of a transaction the caller runs (a reply's completion): none when the
// context saved nothing to put back (its DEBUG line logged); the statement logs its outcome, and a
// failure is also its error.
using SpeculativeRevert = std::function<Result<void, db::DbError>(db::Tx&)>;
std::optional<SpeculativeRevert> speculative_admin_status_revert(const std::optional<std::string>& internal,
                                                                  std::string_view context, std::int32_t vm_id,
                                                                  std::int32_t speculative);

// The node binding alone goes back to the context's, while the status is still `status` (which is
// written unchanged).
boost::asio::awaitable<void> restore_speculative_node_binding(const std::optional<std::string>& internal,
                                                              std::string_view context, db::PgPool pool,
                                                              std::int32_t vm_id, std::int32_t status);

std::optional<SpeculativeRevert> speculative_node_binding_restore(const std::optional<std::string>& internal,
                                                                   std::string_view context, std::int32_t vm_id,
                                                                   std::int32_t status);

// The previous value kept as "prev_setting" in the request's params (the carrier) goes back by
// restore_prev_vm_setting. `context` names the caller in the log lines ("VI_REPLY_GENERIC");
// nothing fails, everything is logged. `carrier` must outlive the call.
boost::asio::awaitable<void> revert_speculative_vm_setting(db::PgPool pool, std::string_view context,
                                                           const std::optional<nlohmann::json>& carrier,
                                                           std::int32_t vm_id);

}  // namespace ndd::domain::vm
