// The order in which the dispatcher stops its work, so that no request in flight is cut off
// without its reply and no task is left running unknown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/runtime/task_group.hpp"
#include "road/consumer_loops.hpp"
#include "road/dispatcher.hpp"

namespace ndd::road {

// 1. The consumers are cancelled: no new delivery starts, unacknowledged ones go back to the
//    broker.
// 2. The request tasks are closed to new work and given `bounds.drain` to finish and answer;
//    those still running then are cancelled.
// 3. The background tasks are cancelled and given `bounds.background` to end.
// Every stage is bounded; what is still running at the end of a stage is logged by name.
boost::asio::awaitable<void> stop_in_order(core::runtime::TaskGroup& consumers, core::runtime::TaskGroup& requests,
                                           core::runtime::TaskGroup& background, ShutdownBounds bounds);

// The same with the consumers of the reply queues this instance's commands name in `replies`:
// they go on taking replies through stage 2, so that a request waiting for its agent's reply
// still gets it; then they are cancelled, and the replies they are applying get `bounds.replies`
// to finish before they are cancelled too. What is left in the queue waits there for the next
// start.
boost::asio::awaitable<void> stop_in_order(core::runtime::TaskGroup& consumers, core::runtime::TaskGroup& requests,
                                           ConsumerGroups replies, core::runtime::TaskGroup& background,
                                           ShutdownBounds bounds);

}  // namespace ndd::road
