// A storage agent's answer to the receive an image import asked of it for one pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks::storage::handlers {

// "vm-send-receive" of an image import's receive: its record goes; a refusal tells the running
// import job which pool could not be received and why. No client waits, nothing is journalled.
boost::asio::awaitable<Completion> handle_os_image_import_reply(const AgentReply& in);

}  // namespace ndd::callbacks::storage::handlers
