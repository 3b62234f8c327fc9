// vm-console through the router against seeded rows: the console address, the token and its
// store entry, the connections dropped before the token is handed out, and the refusals.
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "methods/vm/vm_console.hpp"
#include "nivaro_observability/testing.hpp"
#include "router/router_fixture.hpp"
#include "security_log/security_log.hpp"
#include "stores/console_token.hpp"
#include "stores/request_stores.hpp"
#include "support/fake_dropper.hpp"

namespace methods_vm_test {
namespace {

using ndd::jsonrpc::JsonRpcRequest;
using nlohmann::json;
using Fields = std::vector<std::vector<std::string>>;

// Users: 801 unrestricted; 802 scoped to vDC 2; 803 scoped without any vDC.
// VMs (vDC 2 unless said): 20 its own VNC address; 21 in vDC 3; 22 without NVMe console port;
// 23 without address, text port or node; 24 on node 9 (public address 192.0.2.9); 25 on node 8,
// which has no row.
class VmConsole : public router_test::RouterDb {
 protected:
  static void SetUpTestSuite() {
    RouterDb::SetUpTestSuite();
    if (!db_) return;
    sql(R"(
      INSERT INTO management.vdc (id, name) VALUES (2, 'two'), (3, 'three');
      INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES (1102, 1), (1102, 2)
        ON CONFLICT DO NOTHING;
      INSERT INTO management.a_role (id, name) VALUES (981, 'g'), (982, 'r'), (983, 'n');
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (981, 1102), (982, 1102), (983, 1102);
      INSERT INTO management.an_user (id, name, active) VALUES (801, 'g', true), (802, 'r', true), (803, 'n', true);
      INSERT INTO management.user_role (user_id, role_id) VALUES (801, 981), (802, 982), (803, 983);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (802, 982, 1, 2),
        (803, 983, 2, 803);
      INSERT INTO node.node (id, hostname, publicnet_inet) VALUES (9, 'n9', '192.0.2.9/24');
      INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet)
        VALUES (77, 'z01', 3, '10.0.0.5', 4, 1, '10.9.0.5');
      INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, rhost, vnc_host,
                              txt_console_port)
        VALUES (20, 2, 'a', 1, 2, 1024, 1, 77, NULL, '10.1.2.3', 5901),
               (21, 3, 'b', 1, 2, 1024, 1, 77, NULL, '10.1.2.3', 5902),
               (22, 2, 'c', 1, 2, 1024, 1, 77, NULL, '10.1.2.3', 5903),
               (23, 2, 'd', 1, 2, 1024, 1, 77, NULL, NULL, NULL),
               (24, 2, 'e', 1, 2, 1024, 1, 77, 9, '10.1.2.4', 5904),
               (25, 2, 'f', 1, 2, 1024, 1, 77, 8, '10.1.2.5', 5905);
      INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES (20, 6020), (21, 6021), (23, 6023), (24, 6024),
        (25, 6025);
    )");
  }

  void SetUp() override {
    RouterDb::SetUp();
    dropper_ = std::make_shared<nivaro_test::FakeDropper>(kListing);
    services().connection_dropper = dropper_;
    services().config.base_url = "https://console.example";
  }

  using Outcome = ndd::Result<ndd::frame::RoutedReply, ndd::error::DispatcherError>;

  Outcome call(std::int32_t uid, std::optional<json> params) {
    return call(JsonRpcRequest::create("vm-console", std::move(params)), uid);
  }
  Outcome call(const JsonRpcRequest& request, std::int32_t uid) {
    const std::optional<std::string> reply_to = "client.reply";
    return nivaro_test::run(ndd::router::route_request(request, {}, caller(uid), services(), reply_to, nullptr,
                                                        {.stores = &stores_}));
  }

  // Console connections on this host: two to 10.1.2.3:6020 (one with trailing blanks and a
  // carriage return), one to the same host's text port, one to a look-alike host, one to node 9.
  static constexpr const char* kListing =
      "tcpdrop 127.0.0.1 40001 10.1.2.3 6020\n"
      "tcpdrop 127.0.0.1 40002 10.1.2.3 6020  \r\n"
      "tcpdrop 127.0.0.1 40003 10.1.2.3 5901\n"
      "tcpdrop 127.0.0.1 40004 10x1x2x3 6020\n"
      "tcpdrop 127.0.0.1 40005 110.1.2.3 6020\n"
      "tcpdrop 127.0.0.1 40006 192.0.2.9 6024\n"
      "tcpdrop 127.0.0.1 40007 10.1.2.3 60200\n";

  ndd::stores::RequestStores stores_;
  std::shared_ptr<nivaro_test::FakeDropper> dropper_;
};

TEST_F(VmConsole, AnswersTheConsoleAndDropsOnlyItsConnections) {
  const struct {
    const char* name;
    std::int32_t uid;
    json params;
    const char* vnc;
    Fields dropped;
  } cases[] = {
      {"type absent: the NVMe console", 801, json{{"id", 20}}, "10.1.2.3:6020",
       {{"127.0.0.1", "40001", "10.1.2.3", "6020"}, {"127.0.0.1", "40002", "10.1.2.3", "6020"}}},
      {"positional, type null", 802, json::array({20, nullptr}), "10.1.2.3:6020",
       {{"127.0.0.1", "40001", "10.1.2.3", "6020"}, {"127.0.0.1", "40002", "10.1.2.3", "6020"}}},
      {"text console", 802, json{{"id", 20}, {"type", 2}}, "10.1.2.3:5901", {{"127.0.0.1", "40003", "10.1.2.3", "5901"}}},
      {"no address, no node", 801, json{{"id", 23}}, ":6023", {}},
      {"no text port", 801, json{{"id", 23}, {"type", 2}}, ":0", {}},
      {"on a node: its public address", 802, json{{"id", 24}}, "192.0.2.9:6024",
       {{"127.0.0.1", "40006", "192.0.2.9", "6024"}}},
      {"on a node without row: the VM's address", 801, json{{"id", 25}}, "10.1.2.5:6025", {}},
  };
  const std::regex token_shape(R"(wss(\d{1,9})_(\d{1,9})_(\d{1,9}))");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dropper_ = std::make_shared<nivaro_test::FakeDropper>(kListing);
    services().connection_dropper = dropper_;
    auto out = call(c.uid, c.params);
    ASSERT_TRUE(out) << out.error().debug_string();
    const json data = out->result->at("data");
    EXPECT_EQ(data.at("vnc"), c.vnc);
    EXPECT_EQ(data.at("type"), c.params.is_object() && c.params.contains("type") ? c.params["type"] : json(1));
    EXPECT_EQ(data.at("id"), c.params.is_object() ? c.params["id"] : c.params[0]);
    EXPECT_EQ(dropper_->drops(), c.dropped);

    const std::string wss = data.at("wss");
    ASSERT_TRUE(wss.starts_with("https://console.example/"));
    const std::string token = wss.substr(std::string("https://console.example/").size());
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(token, parts, token_shape)) << token;
    for (int i = 1; i <= 3; ++i) EXPECT_LT(std::stoul(parts[i].str()), ndd::methods::vm::kConsoleTokenBound);
    const auto owner = stores_.console_tokens().get(ndd::security_log::token_fingerprint(token));
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->first, c.uid);
    EXPECT_EQ(owner->second, data.at("id").get<std::int32_t>());

    // The journal's copy carries everything but the token.
    ASSERT_TRUE(out->journal_text);
    const json journal = json::parse(*out->journal_text).at("result").at("data");
    EXPECT_EQ(journal.at("wss"), "https://console.example/***");
    EXPECT_EQ(journal.at("vnc"), data.at("vnc"));
    EXPECT_EQ(out->journal_text->find(token), std::string::npos);
  }
}

TEST_F(VmConsole, EveryCallHandsOutANewTokenAndKeepsTheEarlierOne) {
  services().config.base_url.clear();
  auto first = call(801, json{{"id", 20}});
  auto second = call(801, json{{"id", 20}});
  ASSERT_TRUE(first && second);
  const std::string a = first->result->at("data").at("wss"), b = second->result->at("data").at("wss");
  ASSERT_TRUE(a.starts_with("/wss")) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(stores_.console_tokens().get(ndd::security_log::token_fingerprint(a.substr(1))));
  EXPECT_TRUE(stores_.console_tokens().get(ndd::security_log::token_fingerprint(b.substr(1))));
}

TEST_F(VmConsole, DropperFailuresNeverFailTheRequest) {
  nivaro_observability::testing::ScopedCapture capture(nivaro_observability::Level::Debug);
  dropper_->fail_listing("ss: not found");
  auto listed = call(801, json{{"id", 20}});
  ASSERT_TRUE(listed) << listed.error().debug_string();
  EXPECT_EQ(capture.with_message("tcpdrop -l -a failed: ss: not found").size(), 1u);
  EXPECT_TRUE(dropper_->drops().empty());

  dropper_ = std::make_shared<nivaro_test::FakeDropper>(kListing);
  services().connection_dropper = dropper_;
  dropper_->fail_drops("connection gone");
  auto dropped = call(801, json{{"id", 20}});
  ASSERT_TRUE(dropped) << dropped.error().debug_string();
  EXPECT_EQ(dropper_->drops().size(), 2u) << "each line is tried";
  EXPECT_EQ(capture.with_message("tcpdrop 127.0.0.1 40001 10.1.2.3 6020 failed: connection gone").size(), 1u);
}

TEST_F(VmConsole, TheHostIsMatchedAsWritten) {
  // Characters a pattern would read as operators are matched literally.
  const std::string listing = "tcpdrop a 1 fd00::1 7\ntcpdrop a 2 fd00::1|.* 7\ntcpdrop a 3 x(y 7\n";
  const auto got = ndd::methods::vm::console_connections(listing, "fd00::1|.*", 7);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (Fields{{"a", "2", "fd00::1|.*", "7"}}));
  const auto paren = ndd::methods::vm::console_connections(listing, "x(y", 7);
  ASSERT_TRUE(paren) << paren.error();
  EXPECT_EQ(*paren, (Fields{{"a", "3", "x(y", "7"}}));
  // Bytes that are not UTF-8 on another line do not hide a match.
  const auto mixed = ndd::methods::vm::console_connections("tcpdrop \xff\xfe 1 h 9\ntcpdrop b 2 h 9\n", "h", 9);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->size(), 2u);
}

TEST_F(VmConsole, Refusals) {
  const struct {
    const char* name;
    std::int32_t uid;
    json params;
    std::int32_t code;
    const char* message;
  } cases[] = {
      {"type 0", 801, json{{"id", 20}, {"type", 0}}, -3112, "Bad value of param type"},
      {"type 3, VM unknown: the type first", 801, json{{"id", 99}, {"type", 3}}, -3112, "Bad value of param type"},
      {"type -1", 801, json{{"id", 20}, {"type", -1}}, -3112, "Bad value of param type"},
      {"id 0", 801, json{{"id", 0}}, -32602, R"(id: Validation error: range [{"min": Number(1.0), "value": Number(0)}])"},
      {"one element", 801, json::array({20}), -32602, "invalid length 1, expected struct Params with 2 elements"},
      {"three elements", 801, json::array({20, 1, 2}), -32602, "invalid length 3, expected fewer elements in array"},
      {"unknown VM", 801, json{{"id", 99}}, -3103, "No VM with ID==99 within users scope"},
      {"outside the caller's vDCs", 802, json{{"id", 21}}, -3103, "No VM with ID==21 within users scope"},
      {"scoped without any vDC", 803, json{{"id", 20}}, -3103, "No VM with ID==20 within users scope"},
      {"no NVMe console port, even for the text console", 801, json{{"id", 22}, {"type", 2}}, -3103,
       "No VM with ID==22 within users scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = JsonRpcRequest::create("vm-console", c.params);
    auto out = call(request, c.uid);
    ASSERT_FALSE(out);
    const auto reply = out.error().to_jsonrpc_response(request.id);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.message, c.message);
  }
  EXPECT_EQ(dropper_->listings(), 0) << "nothing dropped for a refused request";
  EXPECT_EQ(stores_.console_tokens().lock()->size(), 0u) << "no token handed out";
}

}  // namespace
}  // namespace methods_vm_test
