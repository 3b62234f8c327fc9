// The broker's own user accounts, as far as the dispatcher makes them: one user per edge router,
// with a password of its own and rights on one virtual host only, so that no credential is shared
// between edges. Start-up sets the broker's implementation, tests a fake.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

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
};

}  // namespace ndd::amqp
