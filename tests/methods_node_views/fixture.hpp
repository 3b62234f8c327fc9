// The node views through the router over a migrated database of the suite's own: callers with the
// node privileges (one unrestricted, one scoped to a vDC), the cluster manager played by a ZeroMQ
// REP socket, a fake package database, the file pool, and the refusal table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/blocking_pool.hpp"
#include "router/router_fixture.hpp"
#include "support/fake_package_query.hpp"
#include "zmq/peer.hpp"

namespace node_views_test {

// 7301 holds the node privileges unscoped, 7302 the same through a role scoped to vDC 72.
inline constexpr std::int32_t kUnrestricted = 7301;
inline constexpr std::int32_t kScoped = 7302;

class NodeViews : public router_test::RouterViews {
 protected:
  static void SetUpTestSuite() {
    RouterDb::SetUpTestSuite();
    if (!db_) return;
    sql(R"(
      INSERT INTO management.vdc (id, name) VALUES (72, 'nv-tenant');
      INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES (5000, 1), (5100, 1) ON CONFLICT DO NOTHING;
      INSERT INTO management.a_role (id, name) VALUES (7311, 'nv-operator'), (7312, 'nv-tenant-operator');
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (7311, 5000), (7311, 5100), (7312, 5000),
        (7312, 5100);
      INSERT INTO management.an_user (id, name, active) VALUES (7301, 'nv-operator', true), (7302, 'nv-tenant', true);
      INSERT INTO management.user_role (user_id, role_id) VALUES (7301, 7311), (7302, 7312);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (7302, 7312, 1, 72);
    )");
    peer_ = std::make_unique<zmq_test::Peer>(
        [](const zmq_test::Received&) {
          std::lock_guard lock(answer_mutex_);
          return cluster_answer_;
        },
        zmq_test::Peer::Socket::Rep);
    auto& cfg = services().config;
    cfg.cluster_management_ip = "127.0.0.1";
    cfg.cluster_management_port = static_cast<std::uint16_t>(peer_->port());
    cfg.zmq_receive_timeout = 10000;
    auto& options = services().cluster_options;
    options.node_config_management = 1;
    options.hardware_inventory = 1;
    options.network_ports_management = 1;
    services().blocking.files = ndd::core::runtime::make_blocking_pool(2);
    services().package_query = packages_;
  }
  static void TearDownTestSuite() {
    peer_.reset();
    RouterDb::TearDownTestSuite();
  }

  // What the cluster manager answers from now on.
  static void answer_cluster(zmq_test::Answer answer) {
    std::lock_guard lock(answer_mutex_);
    cluster_answer_ = std::move(answer);
  }

  // A cluster option switched for one scope and put back.
  class OptionSwitch {
   public:
    OptionSwitch(std::int32_t ndd::core::types::ClusterOptions::*option, std::int32_t value)
        : option_(option), before_(services().cluster_options.*option) {
      services().cluster_options.*option = value;
    }
    ~OptionSwitch() { services().cluster_options.*option_ = before_; }
    OptionSwitch(const OptionSwitch&) = delete;
    OptionSwitch& operator=(const OptionSwitch&) = delete;

   private:
    std::int32_t ndd::core::types::ClusterOptions::*option_;
    std::int32_t before_;
  };

  static inline std::unique_ptr<zmq_test::Peer> peer_;
  static inline std::mutex answer_mutex_;
  static inline zmq_test::Answer cluster_answer_ = zmq_test::Answer::text(R"({"response": []})");
  static inline const std::shared_ptr<nivaro_test::FakePackageQuery> packages_ =
      std::make_shared<nivaro_test::FakePackageQuery>();
};

}  // namespace node_views_test
