// Putting back what a power method wrote before it sent its command (the VM's wanted status and
// node binding), from the pending context it kept with its job, by compare-and-set: only while
// the row still holds the value the method wrote, so a later change by someone else stays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>


namespace ndd::db {
class PgPool;
}

namespace ndd::callbacks {

// The wanted status (and with it the node binding, when the context saved one) goes back to the
// context's `prev_admin_status` while the status is still `speculative`. `context` names the
// caller in the log lines ("VI_REPLY_START_STOP"); nothing fails, everything is logged.
boost::asio::awaitable<void> revert_speculative_admin_status(const std::optional<std::string>& internal,
                                                             std::string_view context, db::PgPool pool,
                                                             std::int32_t vm_id, std::int32_t speculative);

// The node binding alone goes back to the context's, while the status is still `status` (which is
// written unchanged).
boost::asio::awaitable<void> restore_speculative_node_binding(const std::optional<std::string>& internal,
                                                              std::string_view context, db::PgPool pool,
                                                              std::int32_t vm_id, std::int32_t status);

}  // namespace ndd::callbacks
