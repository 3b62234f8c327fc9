// The edge suites' stand: the reply area stand of tests/support with the edge routers' reply
// entry, the edge routers' host open and its exchanges declared, two edges in the
// cluster database, and the orphans kept for the tests to read.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "callbacks/edge/area.hpp"
#include "core/uuid.hpp"
#include "stores/job.hpp"
#include "support/agent_sim.hpp"
#include "support/reply_stand.hpp"

namespace edge_test {

using nlohmann::json;
using Outcome = nivaro_test::ReplyOutcome;

inline const std::string kEdgeA = "3ed9e000-0a0a-4a0a-8a0a-00000000e38a";
inline const std::string kEdgeB = "3ed9e000-0b0b-4b0b-8b0b-00000000e38b";
inline const std::string kEdgeVhost = "Edge_vhost";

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
                    "', 3801, 1, '2031-05-06 07:08:09.26+00'), ('" + kEdgeB + "', 3802, 1, now())");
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
