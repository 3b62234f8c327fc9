// The storage agent's reply to the rename that ends an import of the import area: the VM made
// from the item is marked created (status 1 at 100), the item's row goes, and the VM is unlocked;
// then a stop is sent to the VM agent of its node; a failure only answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks::storage::handlers {

// For a VM agent record of "vm-import-area-process" with its job. Success: {"code": the reply's
// "/result/code" or 1, "data": {"message": "VM has been restored", "id": the VM}}; a reply with
// "error": its code ("/result/code", else "/error/code", else -1) and message ("unknown error"
// without one), the VM left locked with its item.
boost::asio::awaitable<Completion> handle_import_area_reply(const AgentReply& in);

}  // namespace ndd::callbacks::storage::handlers
