// The edge suites' stand: the reply area stand of tests/support with the edge routers' reply
// entry, the edge routers' host open and its exchanges declared, three edges in the cluster
// database (A and B made before edges had broker users of their own, C with its own user on the
// local broker, made through its management API), and the orphans kept for the tests to read.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "amqp/broker_accounts.hpp"
#include "callbacks/edge/area.hpp"
#include "core/uuid.hpp"
#include "stores/job.hpp"
#include "support/agent_sim.hpp"
#include "support/local_broker_accounts.hpp"
#include "support/reply_stand.hpp"
#include "support/run.hpp"

namespace edge_test {

using nlohmann::json;
using Outcome = nivaro_test::ReplyOutcome;

inline const std::string kEdgeA = "3ed9e000-0a0a-4a0a-8a0a-00000000e38a";
inline const std::string kEdgeB = "3ed9e000-0b0b-4b0b-8b0b-00000000e38b";
// Of this run alone: its broker user lives on the shared broker.
inline const std::string kEdgeC = ndd::core::Uuid::random_v4().to_string();
inline const std::string kEdgeVhost = "Edge_vhost";

// Edge C's broker user, removed with the stand.
struct OwnBrokerUser {
  ~OwnBrokerUser() {
    if (accounts) (void)nivaro_test::run(accounts->remove_user(kEdgeC));
  }
  std::shared_ptr<ndd::amqp::BrokerAccounts> accounts;
};

class EdgeTest : public nivaro_test::ReplyStand {
 protected:
  static void SetUpTestSuite() {
    stand_up({.name = "edge_reply",
              .handler = &ndd::callbacks::edge::handle_edge_reply,
              .vhosts = {"mgmt_vhost", kEdgeVhost},
              .capture_orphans = true},
             [] {
               services().amqp.edge = kEdgeVhost;
               exec("INSERT INTO network.an_edge (id, vm_id, owner, modified) VALUES ('" + kEdgeA +
                    "', 3801, 1, '2031-05-06 07:08:09.26+00'), ('" + kEdgeB + "', 3802, 1, now()), ('" + kEdgeC +
                    "', 3803, 1, now())");
               auto accounts = nivaro_test::local_broker_accounts();
               if (auto made = nivaro_test::run(accounts->create_user(kEdgeC, ndd::core::Uuid::random_v4().to_string(),
                                                                      kEdgeVhost));
                   !made)
                 return "edge C's broker user: " + made.error();
               keep(std::make_unique<OwnBrokerUser>()).accounts = accounts;
               services().broker_accounts = accounts;
               for (const char* exchange : {"ctrl", "bootstrap"})
                 if (auto declared = declare_exchange(kEdgeVhost, exchange); !declared.empty()) return declared;
               return std::string();
             });
  }
  void SetUp() override {
    ReplyStand::SetUp();
    exec("UPDATE network.an_edge SET deploy_ts = NULL, base_version = 0, ctrl_version = 0");
  }
  // A fresh rpc_id with its open journal row and the job of a deployment to `edge`.
  static std::string open_edge_request(const std::optional<std::string>& edge, bool sync = true) {
    const std::string rpc_id = ndd::core::Uuid::random_v4().to_string();
    journal_row(rpc_id, "edge-deploy-rules");
    store_job({.rpc_id = rpc_id, .method = "edge-deploy-rules", .reply_to = client().queue(), .sync = sync,
               .required = 1, .edge_id = edge});
    return rpc_id;
  }
  static bool deployed(const std::string& edge) {
    return scalar("SELECT deploy_ts IS NOT NULL FROM network.an_edge WHERE id = '" + edge + "'") == "t";
  }
};

}  // namespace edge_test
