// The node-side agent's disk events, projected onto disk rows the inventory made: a disk's role
// and online mark ("disk-create-event"), the pool role of the disk that replaced a pool member
// ("disk-replace-event") and a pool member's health ("device_status"). They never create or
// delete a row, send nothing and answer nobody; the last two are recorded as security events.
// Every outcome ends in a log line beginning with the event method and the event's id.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "callbacks/node/events.hpp"

namespace ndd::callbacks::node::handlers {

inline constexpr std::string_view kDiskEventsLogTarget =
    "nivaro_dedezu_dispatcher::amqp::callbacks::nodeside::handlers::disk_events";

// The rows of the event table: "disk-create-event", "disk-replace-event", "device_status". A
// message whose broker-validated user_id names a node changes only that node's disks (another's
// is left untouched with a WARN), and one whose user is no single known node is refused with
// WARN "{method} {id}: event refused user_id={}: {}": nothing is written or recorded. Without a
// user_id the disk is the one the event names, on whatever node.
boost::asio::awaitable<void> apply_disk_create_event(const NsEvent& event);
boost::asio::awaitable<void> apply_disk_replace_event(const NsEvent& event);
boost::asio::awaitable<void> apply_device_status(const NsEvent& event);

}  // namespace ndd::callbacks::node::handlers
