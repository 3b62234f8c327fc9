// The broker accounts edge routers get their own users through, as a port of the edge methods
// (none when the service was started without the broker's management API).
#pragma once

#include <memory>
#include <utility>

namespace ndd::amqp {
class BrokerAccounts;
}
namespace ndd::frame {
class PortSource;
}

namespace ndd::domain::edge {

class EdgeBrokerUsers {
 public:
  static EdgeBrokerUsers from(const frame::PortSource& source);
  const std::shared_ptr<amqp::BrokerAccounts>& accounts() const noexcept { return accounts_; }

 private:
  explicit EdgeBrokerUsers(std::shared_ptr<amqp::BrokerAccounts> accounts) : accounts_(std::move(accounts)) {}
  std::shared_ptr<amqp::BrokerAccounts> accounts_;
};

}  // namespace ndd::domain::edge
