// The stand of the physical disk reply suites: two simulated nodes, the disks of the first, and a
// security log writing into the cluster database's security tables for the span of one test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "router/security_log_fixture.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/nodeside_stand.hpp"

namespace pd_reply_test {

using nlohmann::json;

class PdReplyStand : public nivaro_test::NodesideStand {
 protected:
  static void SetUpTestSuite() {
    nodeside_stand_up({.name = "pd_replies", .nodes = 2, .then = [] {
                         // The security tables live in the cluster database of the stand.
                         services().security_postgres = services().postgres;
                         return std::string();
                       }});
  }
  void SetUp() override {
    NodesideStand::SetUp();
    reseed();
  }
  // No guard held, and the disks: D1 online in slot 7 of enclosure 0, D2 unused in slot 8, D3 spare
  // in slot 9 without enclosure, all on node 0; D9 online on node 1.
  static void reseed() {
    stores().pd_guard().lock()->clear();
    // Roles: 1 ZFS-POOL, 2 SPARE, 3 UNUSED.
    exec(fmt::format(R"(
      DELETE FROM storage.physical_disk; DELETE FROM storage.enclosure;
      INSERT INTO storage.enclosure (id, node_id, name, device) VALUES ('0', {0}, 'e', '/dev/ses0');
      INSERT INTO storage.physical_disk (model, serial, size, device, dev_index, enclosure_id, node_id, status,
                                         ctl_serial, lifecycle) VALUES
        ('M', 'D1', 1, '/dev/da1', 7, '0', {0}, 1, 'CTL-1', 1),
        ('M', 'D2', 1, '/dev/da2', 8, '0', {0}, 1, NULL, 3),
        ('M', 'D3', 1, '/dev/da3', 9, '', {0}, 1, NULL, 2),
        ('M', 'D9', 1, '/dev/da1', 7, '0', {1}, 1, 'CTL-9', NULL);
    )",
                     node(0).id, node(1).id));
  }

  // A pending command of `method` to node 0 as the methods leave it: its journal row, its job
  // (sync unless said) and its node-side record with `params`.
  static std::string pending(const std::string& method, json params, bool sync = true,
                             std::optional<std::int32_t> uid = 7) {
    const std::string rpc_id = open_ns_request(method, sync);
    auto job = nivaro_test::run(stores().jobs().get(rpc_id));
    if (job && *job && uid) {
      (*job)->uid = uid;
      (void)nivaro_test::run(stores().jobs().upsert(**job));
    }
    (void)nivaro_test::run(stores().nodes().upsert(
        {.rpc_id = rpc_id, .method = method, .params = std::move(params), .nodes = 1, .single_node = node(0).id}));
    return rpc_id;
  }
  static nivaro_test::ReplyOutcome reply_from(const Node& from, const std::string& rpc_id, const json& body) {
    return deliver_ns_reply({.rpc_id = rpc_id, .hostname = from.hostname, .body = body.dump()});
  }
  static json result(const std::string& rpc_id, json result) {
    return json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
  }
  static bool record_exists(const std::string& rpc_id) {
    auto got = nivaro_test::run(stores().nodes().get(rpc_id));
    return got && got->has_value();
  }
  static std::string disk(const std::string& serial, const std::string& columns) {
    return scalar(fmt::format("SELECT concat_ws('/', {}) FROM storage.physical_disk WHERE serial = '{}'", columns,
                              serial));
  }
  // The security events written so far of `type`, as {result, object_id, user_id, details} objects.
  static json events(const std::string& type) {
    return json::parse(scalar(fmt::format(
        "SELECT coalesce(json_agg(json_build_object('result', result, 'object_id', object_id, 'user_id', user_id, "
        "'details', details) ORDER BY id), '[]') FROM security.security_event_log WHERE event_type = '{}'",
        type)));
  }
};

}  // namespace pd_reply_test
