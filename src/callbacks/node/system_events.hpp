// The node-side events that change the desired state or the audit trail directly: a physical
// link's carrier, a LACP member port's flags, a ZFS pool's scrub and resilver marks, and the
// nodes' operating-system and integrity events, which go to the security event log. Each handler
// reads the event's "params", applies one statement or records one security event, and logs its
// outcome; none answers, retries or fails towards the intake.
//
// The link and LACP events name their node ("nodeId"): it must be a known node, and the
// broker-validated user_id, when the message carries one, that node's own; anything else is
// refused with WARN "{method}: event refused node_id={} user_id={}: {}" and changes nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "callbacks/node/events.hpp"

namespace ndd::callbacks::node {

// "devd-ifnet-event": "active" stores status 2, "no carrier" 1 on the node's physical link
// named "iface" (with last_seen); any other status changes nothing.
boost::asio::awaitable<void> apply_link_state_event(const NsEvent& event);
// "devd-lacp-event": the ACTIVE, COLLECTING and DISTRIBUTING flags of the "<...>" list in
// "flags" on the member "port" of aggregation "iface" (all three false without a list).
boost::asio::awaitable<void> apply_lacp_port_event(const NsEvent& event);
// "devd-zfs-event": a class "sysevent.fs.zfs.{scrub,resilver}_{start,resume}" sets the pool's
// mark, "_{finish,paused}" clears it; any other class changes nothing.
boost::asio::awaitable<void> apply_zfs_pool_event(const NsEvent& event);
// The nine "os.*" events and the five "integrity.*" events: a security event of the method's type.
boost::asio::awaitable<void> record_os_event(const NsEvent& event);
boost::asio::awaitable<void> record_integrity_event(const NsEvent& event);

}  // namespace ndd::callbacks::node
