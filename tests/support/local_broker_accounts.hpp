// The local broker's accounts (its management API), as start-up makes them from the services'
// settings (AMQP_MGMT_API_URL, _USER, _PASS): for the suites whose edges log in under users of
// their own. Header only; the suite links libcurl's set-up (nivaro_test_curl).
#pragma once

#include <memory>

#include "amqp/broker_accounts.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "support/env.hpp"

namespace nivaro_test {

inline std::shared_ptr<ndd::amqp::BrokerAccounts> local_broker_accounts() {
  static const auto pool = ndd::core::runtime::make_blocking_pool(2);
  return ndd::amqp::make_management_api_accounts(
      ndd::amqp::ManagementApi{.url = env_or_empty("AMQP_MGMT_API_URL"),
                               .user = env_or_empty("AMQP_MGMT_API_USER"),
                               .password = env_or_empty("AMQP_MGMT_API_PASS")},
      pool);
}

}  // namespace nivaro_test
