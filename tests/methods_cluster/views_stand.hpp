// The stand of the cluster view suites: the reply area stand's database with a small cluster of
// the suite's own (nodes 2, 10 and 11, three pools, VMs counted and not), a cluster management
// service played over ZeroMQ that lists nodes and services, an InfluxDB database of the suite's
// own on the local server, management VM statistics over a fake host, and a call of the router
// with the caller's grants as the permission check would hand them over.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "frame/routed_reply.hpp"
#include "support/fake_host_stats.hpp"
#include "support/vm_stand.hpp"

namespace cluster_test {

using Routed = ndd::Result<ndd::frame::RoutedReply, ndd::error::DispatcherError>;

// Grants opening the method through `privileges`, unscoped or limited to the vDCs given.
ndd::auth::CallerGrants grants(std::set<std::int32_t> privileges, std::optional<std::vector<std::int32_t>> vdcs = {});

class ViewsStand : public nivaro_test::VmStand {
 public:
  // The suite's InfluxDB database; empty until it was created.
  static const std::string& influx_database() { return influx_database_; }

 protected:
  static void SetUpTestSuite();

  // The method through the router: its params decoded, its handler run with these grants.
  static Routed call(const std::string& method, std::optional<nlohmann::json> params,
                     const ndd::auth::CallerGrants& grants, std::int32_t uid = 1);
  // The reply's data; fails the test on an error.
  static nlohmann::json data(const Routed& routed);
  // The error's code and message as the client gets them.
  static std::pair<std::int32_t, std::string> refusal(const Routed& routed);

  // Points in line protocol into the suite's InfluxDB database, stamped now.
  static void write_points(const std::string& lines);
  // The cluster manager's default answers: nodes 2 (enabled, ONLINE) and 10 (disabled), and three
  // services.
  static zmq_test::Answer status_answer(const zmq_test::Received& r);

  static nivaro_test::FakeHostStats& host();
  static inline std::string influx_url_;

 private:
  static std::string prepare();
  static inline std::string influx_database_;
};

}  // namespace cluster_test
