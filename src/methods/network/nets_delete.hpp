// nets-delete: takes a network and what hangs on it out of the database in one transaction, then
// tells the network agents of the online nodes ("delete"), whose replies answer the client. A
// network that does not exist is refused; with no node online the client is answered at once; a
// command that cannot go out puts the network back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::network {

struct NetsDeleteParams {
  std::int32_t id = 0;

  static constexpr auto kFields = params::record<NetsDeleteParams>("NetsDeleteParams",
                                                                   params::field("id", &NetsDeleteParams::id))
                                      .positional_in_full()
                                      .refusing_repeated_keys();
  // `id` of 0 or more.
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> nets_delete(frame::RouteContext& ctx, NetsDeleteParams params);
// Its route row, "nets-delete".
extern const frame::RouteRow kNetsDeleteRoute;

}  // namespace ndd::methods::network
