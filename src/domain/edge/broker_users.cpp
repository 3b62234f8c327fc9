/*
 * Hands the services' broker accounts to the port through its private constructor; null accounts
 * stay null.
 */
#include "domain/edge/broker_users.hpp"

#include "frame/port_source.hpp"
#include "services/services.hpp"

namespace ndd::domain::edge {

EdgeBrokerUsers EdgeBrokerUsers::from(const frame::PortSource& source) {
  return EdgeBrokerUsers(source.services().broker_accounts);
}

}  // namespace ndd::domain::edge
