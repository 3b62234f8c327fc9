// The broker's own user accounts, as far as the dispatcher makes them: one user per edge router,
// with a password of its own and rights on one virtual host only, so that no credential is shared
// between edges. Start-up sets the broker's implementation, tests a fake.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace ndd::core::runtime {
class BlockingPool;
}

namespace ndd::amqp {

class BrokerAccounts {
 public:
  virtual ~BrokerAccounts() = default;
  // Creates `user` with `password` (or gives an existing one that password) and grants it
  // configure, write and read on `vhost`. The error is the broker's text.
  virtual boost::asio::awaitable<Result<void, std::string>> create_user(std::string user, std::string password,
                                                                        std::string vhost) = 0;
  // Removes `user`; a user that does not exist is no failure.
  virtual boost::asio::awaitable<Result<void, std::string>> remove_user(std::string user) = 0;
  // Whether the broker has a user of that name.
  virtual boost::asio::awaitable<Result<bool, std::string>> has_user(std::string user) = 0;
  // Gives the existing `user` the rights create_user grants on `vhost`, its password left as it is.
  virtual boost::asio::awaitable<Result<void, std::string>> grant_edge_rights(std::string user, std::string vhost) = 0;
};

// Gives every edge of `edge_ids` that has a broker user of its own the rights create_user grants
// now, so that a user made when the rights were wider (read on ctrl, say) holds today's. Edges
// without a user (those on the shared account) are left alone; a failure is logged and the other
// edges go on. Returns how many users were given their rights.
boost::asio::awaitable<std::size_t> renew_edge_rights(BrokerAccounts& accounts, std::vector<std::string> edge_ids,
                                                      std::string vhost);

// Where the broker's management HTTP API answers and who the dispatcher is there (a user tagged
// administrator, or at least allowed to manage users and permissions).
struct ManagementApi {
  std::string url;  // http(s)://host:port, without /api
  std::string user;
  std::string password;
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
};

// The broker's accounts through its management API, each request on `blocking`. A user made here
// is an edge router's: the queue named by the user is the only one it may declare and consume
// (the dispatcher binds it), and it may publish to the exchanges edges send to (ctrl, bootstrap,
// the default one). Credentials are refused, before anything is sent, for a plain http address
// that is not this machine's loopback.
std::shared_ptr<BrokerAccounts> make_management_api_accounts(ManagementApi api,
                                                             std::shared_ptr<core::runtime::BlockingPool> blocking);

}  // namespace ndd::amqp
