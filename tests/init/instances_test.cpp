// Two dispatchers on one database and one broker, each with its own DISPATCHER_INSTANCE: a client
// on the real broker sends vms-start, vdc-create-volume and node-software-inventory through both,
// the VM agent, the SAN controller and the node-side agent of node 64 (played by the test on the
// real broker) answer to the reply_to each command names, and every client is answered exactly
// once with its agent's outcome, whichever instance claimed the request. Then one instance is
// killed with requests in flight, its agents answer while it is down (a second copy of one reply
// lands on the shared VM reply queue, which the other instance reads), and once it is started
// again it answers its own requests from the replies that waited in its queues. Nothing is ever
// finalised as a reply without a tracked request.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/uuid.hpp"
#include "nivaro_rabbitmq/channel.hpp"
#include "nivaro_rabbitmq/pools.hpp"
#include "road_support.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/migrated_db.hpp"
#include "support/process.hpp"
#include "support/run.hpp"
#include "support/san_controller.hpp"
#include "zmq/peer.hpp"

namespace {

namespace fs = std::filesystem;
namespace rmq = nivaro_rabbitmq;
using namespace std::chrono_literals;
using nlohmann::json;

// The node whose agents get the commands, its pool and the tenant with storage on it; no other
// suite uses them.
constexpr std::int32_t kNode = 64;
constexpr const char* kPool = "z64";
constexpr std::int32_t kVdc = 5;
constexpr std::int32_t kFirstVm = 6401;
constexpr std::int32_t kVms = 16;
// A request of a kind goes at most this often before both instances must have claimed one.
constexpr int kTries = 8;

enum class Kind { Vm, San, Nodeside };
constexpr Kind kKinds[] = {Kind::Vm, Kind::San, Kind::Nodeside};
const char* method_of(Kind k) {
  switch (k) {
    case Kind::Vm: return "vms-start";
    case Kind::San: return "vdc-create-volume";
    case Kind::Nodeside: return "node-software-inventory";
  }
  return "";
}

struct Sent {
  std::string id;
  Kind kind;
  std::string owner;  // the instance whose claim the journal holds
};

struct Instance {
  std::string name;
  fs::path dir;
  std::map<std::string, std::string> env;
};

class Instances : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!road::services_configured()) GTEST_FAIL() << "local services are not configured; run via scripts/test";
    db_.emplace("instances");
    prefix_ = nivaro_test::unique_name("inst") + "_";
    cluster_ = std::make_unique<zmq_test::Peer>([](const zmq_test::Received& r) { return cluster_answer(r); });
    for (const char* name : {"inst-a", "inst-b"}) {
      Instance i{name, fs::temp_directory_path() / nivaro_test::unique_name(name), {}};
      i.env = road::service_env(db_->url(), i.dir, prefix_);
      i.env["DISPATCHER_INSTANCE"] = name;
      i.env["CLUSTER_MANAGEMENT_PORT"] = std::to_string(cluster_->port());
      i.env["VM_LIVENESS_PROBE_ENABLED"] = "0";
      instances_.push_back(std::move(i));
    }
    // One client request at a time at the instance that is killed: once it took a request, it
    // has acknowledged every earlier one, so none comes back to the other after the kill.
    instances_[1].env["AMQP_PREFETCH_COUNT"] = "1";
    auto client = road::start_client("inst-client");
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);
    ASSERT_EQ(seed(), "");
  }
  void TearDown() override {
    client_.reset();
    vm_agent_.reset();
    ns_agent_.reset();
    san_.reset();
    cluster_.reset();
    std::error_code ignored;
    for (const auto& i : instances_) fs::remove_all(i.dir, ignored);
  }

  static zmq_test::Answer cluster_answer(const zmq_test::Received& r) {
    const json request = json::parse(r.frames.at(0), nullptr, false);
    if (request.is_object() && request.value("call", "") == "service")
      return zmq_test::Answer::text(fmt::format(R"({{"response":[["zpool_{}",true,"up",{}]]}})", kPool, kNode));
    return zmq_test::Answer::text(fmt::format(R"({{"response":[[{0},"n{0}",true,"ONLINE"]]}})", kNode));
  }

  // The database is at the build's schema before either instance starts, so the features the
  // requests need are on when they read the cluster options. The failure, or "".
  std::string seed() {
    if (auto failed = road::seed_admin(db_->url()); !failed.empty()) return failed;
    try {
      db_->exec(fmt::format(R"(
        DELETE FROM management.cluster_options
            WHERE an_option IN ('feature.unified_storage', 'feature.node_config_management');
        INSERT INTO management.cluster_options (an_option, value)
            VALUES ('feature.unified_storage', '1'), ('feature.node_config_management', '1');
        INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores)
            VALUES ({0}, 'n{0}', '10.64.0.1/24', 68719476736, 64);
        INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet)
            VALUES (6400, '{1}', {0}, '10.0.0.64', 1, 1, '10.9.0.64');
        INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id, def_hv_flt_sigabort_interval,
                                   def_hv_flt_sigabort_restarts, state, is_cluster_shared)
            VALUES ('6f1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b64', 'freebsd-14', 1, 2, 1, 2, 30, 5, 'active', true);
        INSERT INTO vm.nvmf_console_port_pool (port) SELECT generate_series(4420, 4429);
        INSERT INTO management.vdc (id, name, quota_ram_gb, quota_space_gb, quota_cpu_cores)
            VALUES ({2}, 'five', 1000, 1000, 1000);
        INSERT INTO storage.dataset (guid, name, pool, type) VALUES (6499, '{1}/t{2}', 6400, 1);
        INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name) VALUES ({2}, 6499, '{1}/t{2}');
      )",
                            kNode, kPool, kVdc));
      for (std::int32_t vm = kFirstVm; vm < kFirstVm + kVms; ++vm) {
        db_->exec(fmt::format(R"(
          INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, '{3}/.vm/{0:09}', 6400, 1, 0);
          INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                                  root_dataset, boot_media, nvme, rhost, last_node, created, modified)
              VALUES ({0}, {4}, 'vm{0}', 1, 2, '6f1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b64', 4, 2147483648, 2, 6400, {1}, 0,
                      true, NULL, NULL, now(), now());
          INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({0}, 1, 100, now());
          INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, {2});
          INSERT INTO storage.dataset (guid, name, pool, type, volsize)
              VALUES ({5}, '{3}/.vm_V4/{0:09}/disk_000000001', 6400, 3, 1073741824);
          INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES ({0}, {5}, 10);
        )",
                              vm, 900000 + vm, 5000 + vm, kPool, kVdc, 800000 + vm));
      }
    } catch (const std::exception& e) {
      return std::string("seeding failed: ") + e.what();
    }
    return {};
  }

  // The agents of node 64, once the first instance has declared the exchanges: the VM agent and
  // the node-side agent answer the commands of the requests in `answering_`, the SAN controller
  // answers volume creations at once unless it is told to hold them.
  std::string start_agents() {
    auto vm_login = nivaro_test::broker_login("Nivaro_VM");
    if (!vm_login) return vm_login.error();
    auto vm = nivaro_test::AgentSim::start({.login = *vm_login,
                                            .queue = nivaro_test::unique_name("inst-vm-agent"),
                                            .declare = true,
                                            .bindings = {{"VM_xchange", fmt::format("node_{}", kNode)}}});
    if (!vm) return vm.error();
    vm_agent_ = std::move(*vm);
    vm_agent_->respond([this](const nivaro_test::AgentMessage& m) { return answering(m); },
                       [](const nivaro_test::AgentMessage& m) { return vm_reply(m); });

    auto ns_login = nivaro_test::broker_login("nodeside_vhost");
    if (!ns_login) return ns_login.error();
    auto ns = nivaro_test::AgentSim::start({.login = *ns_login,
                                            .queue = nivaro_test::unique_name("inst-ns-agent"),
                                            .declare = true,
                                            .bindings = {{"ctrl_host", fmt::format("host_{}", kNode)}}});
    if (!ns) return ns.error();
    ns_agent_ = std::move(*ns);
    ns_agent_->respond([this](const nivaro_test::AgentMessage& m) { return answering(m); },
                       [](const nivaro_test::AgentMessage& m) { return ns_reply(m); });

    auto san = nivaro_test::SanController::start({.pool = kPool});
    if (!san) return san.error();
    san_ = std::move(*san);
    san_->script("volume-create", nivaro_test::SanScript::success({{"code", 1}}));
    // The hosts' pools in this process, for the looks at the instances' queues.
    const std::pair<const char*, const char*> hosts[] = {
        {"Nivaro_VM", "VM_xchange"}, {"nodeside_vhost", "ctrl_host"}, {"san_vhost", "ctrl"}};
    for (const auto& [vhost, exchange] : hosts)
      if (auto ready = nivaro_test::agent_exchange_ready(vhost, exchange); !ready.empty()) return ready;
    return {};
  }

  bool answering(const nivaro_test::AgentMessage& m) {
    std::lock_guard lock(mutex_);
    return answering_.contains(m.rpc_id());
  }
  static std::optional<nivaro_test::AgentReply> vm_reply(const nivaro_test::AgentMessage&) {
    return nivaro_test::AgentReply::result({{"code", 1}});
  }
  // The node-side agent refuses, naming the request: the client must get exactly that.
  static std::optional<nivaro_test::AgentReply> ns_reply(const nivaro_test::AgentMessage& m) {
    auto reply = nivaro_test::AgentReply::error(-7, "refused " + m.rpc_id());
    reply.headers.emplace("hostname", rmq::FieldValue(fmt::format("n{}", kNode)));
    return reply;
  }

  json params_of(Kind k) {
    switch (k) {
      case Kind::Vm: return {{"id", next_vm_++}, {"node_id", kNode}};
      case Kind::San: return {{"vdc", kVdc}, {"name", fmt::format("vol{}", next_volume_++)}, {"size_gb", 1}};
      case Kind::Nodeside: return {{"node_id", kNode}};
    }
    return json::object();
  }

  // Publishes one request of `kind` (answered by its agents at once when `answer`), waits for its
  // claim and for its command at the agent; what was sent.
  Sent send(Kind kind, bool answer) {
    Sent sent{ndd::core::Uuid::random_v4().to_string(), kind, {}};
    if (answer) {
      std::lock_guard lock(mutex_);
      answering_.insert(sent.id);
    }
    json params = params_of(kind);
    params["auth"] = {{"cookie", cookie_}};
    EXPECT_EQ(road::publish_text(prefix_ + "dispatch", client_->queue(),
                                 road::request(sent.id, method_of(kind), params).dump(), sent.id),
              "");
    road::eventually([&] { return !(sent.owner = owner(sent.id)).empty(); });
    EXPECT_TRUE(road::eventually([&] { return !commands(sent).empty(); }))
        << method_of(kind) << " " << sent.id << ": no command reached its agent";
    return sent;
  }

  // An asynchronous request answered in place (nobody is answered): what it tells is who took it.
  std::string send_marker() {
    const std::string id = ndd::core::Uuid::random_v4().to_string();
    rmq::Properties p;
    p.reply_to = client_->queue();
    p.content_type = "application/json";
    p.headers = rmq::FieldTable{{"vhost", "mgmt_vhost"}, {"remote", "10.0.0.9"}, {"sync", "0"}};
    p.correlation_id = id;
    auto sent = nivaro_test::run(rmq::RabbitPools::publish(
        "mgmt_vhost", "", prefix_ + "dispatch", std::move(p),
        road::request(id, "vm-statuses", {{"auth", {{"cookie", cookie_}}}}).dump(), {.mandatory = true}));
    EXPECT_TRUE(sent) << sent.error().to_string();
    std::string by;
    EXPECT_TRUE(road::eventually([&] { return !(by = owner(id)).empty(); }));
    return by;
  }

  // Requests of every kind until each of `owners` has claimed one of each; all that were sent.
  std::vector<Sent> send_through(const std::set<std::string>& owners, bool answer) {
    std::vector<Sent> all;
    for (Kind k : kKinds) {
      std::set<std::string> seen;
      for (int i = 0; i < kTries && !std::includes(seen.begin(), seen.end(), owners.begin(), owners.end()); ++i) {
        all.push_back(send(k, answer));
        seen.insert(all.back().owner);
      }
      EXPECT_TRUE(std::includes(seen.begin(), seen.end(), owners.begin(), owners.end()))
          << method_of(k) << ": not every instance took one in " << kTries << " requests";
    }
    return all;
  }

  std::string owner(const std::string& id) const {
    return db_->scalar("SELECT instance FROM management.api_request_claim WHERE id = '" + id + "'");
  }

  std::vector<nivaro_test::AgentMessage> commands(const Sent& s) const {
    std::vector<nivaro_test::AgentMessage> all =
        s.kind == Kind::Vm ? vm_agent_->messages() : s.kind == Kind::San ? san_->commands() : ns_agent_->messages();
    std::vector<nivaro_test::AgentMessage> out;
    for (auto& m : all)
      if (m.rpc_id() == s.id) out.push_back(std::move(m));
    return out;
  }

  // The queue the command of `s` named: the claiming instance's own.
  std::string own_queue(const Sent& s) const {
    return prefix_ + (s.kind == Kind::Vm ? "2dispatcher." : "reply_queue.") + s.owner;
  }

  // The client got the agent's outcome: the VM started, the volume created, the node-side agent's
  // refusal as it gave it.
  void expect_agents_outcome(const Sent& s, std::chrono::seconds bound = 60s) {
    SCOPED_TRACE(fmt::format("{} {} of {}", method_of(s.kind), s.id, s.owner));
    auto answer = road::wait_for_answer(*client_, s.id, bound);
    ASSERT_TRUE(answer) << "no answer";
    const json& a = answer->json;
    if (s.kind == Kind::Nodeside) {
      EXPECT_EQ(a.value("error", json()), (json{{"code", -7}, {"message", "refused " + s.id}})) << a.dump();
    } else {
      EXPECT_FALSE(a.contains("error")) << a.dump();
      EXPECT_TRUE(a.contains("result")) << a.dump();
    }
  }

  // The stored outcome of a request: "process_result replied", "- false" while it is open.
  std::string journal(const std::string& id) const {
    return db_->scalar("SELECT coalesce(process_result::text, '-') || ' ' || replied::text FROM management.api_request "
                       "WHERE id = '" + id + "'");
  }

  // (messages ready, consumers) of a queue on `vhost`.
  static std::pair<std::uint32_t, std::uint32_t> queue_state(const std::string& vhost, const std::string& queue) {
    auto ok = nivaro_test::run([&]() -> boost::asio::awaitable<rmq::Result<rmq::QueueDeclareOk>> {
      auto ch = co_await rmq::RabbitPools::get_channel(vhost);
      if (!ch) co_return std::unexpected(std::move(ch.error()));
      auto declared = co_await ch->queue_declare({.queue = queue, .passive = true});
      (void)co_await ch->close();
      co_return declared;
    });
    EXPECT_TRUE(ok) << vhost << " " << queue << ": " << ok.error().to_string();
    return ok ? std::pair{ok->message_count, ok->consumer_count} : std::pair{0u, 0u};
  }
  static const char* vhost_of(Kind k) {
    return k == Kind::Vm ? "Nivaro_VM" : k == Kind::San ? "san_vhost" : "nodeside_vhost";
  }

  std::optional<nivaro_test::MigratedDatabase> db_;
  std::string prefix_;
  std::vector<Instance> instances_;
  std::unique_ptr<zmq_test::Peer> cluster_;
  std::unique_ptr<nivaro_test::AgentSim> client_;
  std::unique_ptr<nivaro_test::AgentSim> vm_agent_;
  std::unique_ptr<nivaro_test::AgentSim> ns_agent_;
  std::unique_ptr<nivaro_test::SanController> san_;
  std::string cookie_;
  std::int32_t next_vm_ = kFirstVm;
  int next_volume_ = 1;
  std::mutex mutex_;
  std::set<std::string> answering_;
};

TEST_F(Instances, EachAgentsReplyReachesTheInstanceThatHoldsItsRequest) {
  auto& a = instances_[0];
  auto& b = instances_[1];
  std::string failure;
  std::vector<Sent> both, in_flight;
  nivaro_test::ProcessOutcome b_first, b_again;

  auto a_run = nivaro_test::run_while_serving(NIVARO_DISPATCHER_BINARY, a.dir / "work", a.env, road::kServing, [&] {
    if (failure = start_agents(); !failure.empty()) return;
    auto cookie = road::log_in(*client_, prefix_);
    if (!cookie) {
      failure = cookie.error();
      return;
    }
    cookie_ = *cookie;

    // Both serving: each request's command names the queue of the instance that claimed it, its
    // agent answers there, and the client gets the agent's outcome.
    b_first = nivaro_test::run_while_serving(
        NIVARO_DISPATCHER_BINARY, b.dir / "work", b.env, road::kServing,
        [&] {
          both = send_through({a.name, b.name}, true);
          for (const auto& s : both) {
            expect_agents_outcome(s);
            const auto got = commands(s);
            ASSERT_EQ(got.size(), 1u) << s.id;
            EXPECT_EQ(got[0].properties.reply_to, own_queue(s)) << method_of(s.kind);
          }

          // Requests in flight at both; their agents hold the answers.
          san_->script("volume-create", nivaro_test::SanScript::hold(nivaro_test::SanScript::success({{"code", 1}})));
          in_flight = send_through({b.name}, false);
          // The instance to be killed takes one more request only once it acknowledged all it took.
          bool acknowledged = false;
          for (int i = 0; i < kTries && !acknowledged; ++i) acknowledged = send_marker() == b.name;
          EXPECT_TRUE(acknowledged) << "the second instance took no marker in " << kTries << " requests";
        },
        std::chrono::seconds(180), SIGKILL);
    if (b_first.status != 128 + SIGKILL) {
      failure = "the second instance did not serve until it was killed";
      return;
    }

    // Killed: the agents answer now, to the queues their commands named.
    for (const auto& s : in_flight) {
      for (const auto& m : commands(s)) {
        if (s.kind == Kind::San) continue;
        auto reply = s.kind == Kind::Vm ? vm_reply(m) : ns_reply(m);
        auto answered = (s.kind == Kind::Vm ? vm_agent_ : ns_agent_)->answer(m, *reply);
        EXPECT_TRUE(answered) << answered.error();
      }
    }
    san_->release_all();
    // A second copy of one reply on the shared queue: the instance still serving takes it, finds
    // no record and leaves the request of the other alone.
    for (const auto& s : in_flight) {
      if (s.kind != Kind::Vm || s.owner != b.name) continue;
      rmq::Properties p;
      p.correlation_id = s.id;
      p.content_type = "application/json";
      auto copied = nivaro_test::run(rmq::RabbitPools::publish(
          "Nivaro_VM", "", prefix_ + "2dispatcher", std::move(p),
          json{{"id", s.id}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}}}}.dump(), {.mandatory = true}));
      EXPECT_TRUE(copied) << copied.error().to_string();
      EXPECT_TRUE(road::eventually([&] { return queue_state("Nivaro_VM", prefix_ + "2dispatcher").first == 0; }));
      break;
    }

    // The survivor's own requests are answered; the killed one's replies wait in its queues.
    std::map<std::string, std::uint32_t> waiting;  // queue -> replies expected there
    for (const auto& s : in_flight) {
      if (s.owner == a.name) {
        expect_agents_outcome(s);
      } else {
        ++waiting[std::string(vhost_of(s.kind)) + " " + own_queue(s)];
      }
    }
    for (const auto& [where, count] : waiting) {
      const auto vhost = where.substr(0, where.find(' '));
      const auto queue = where.substr(where.find(' ') + 1);
      EXPECT_TRUE(road::eventually([&] { return queue_state(vhost, queue) == std::pair{count, 0u}; }))
          << where << ": " << queue_state(vhost, queue).first << " replies, " << queue_state(vhost, queue).second
          << " consumers";
    }
    for (const auto& s : in_flight)
      if (s.owner == b.name) EXPECT_EQ(journal(s.id), "- false") << method_of(s.kind) << " " << s.id << ": left to its instance";

    // Started again, it answers its requests from the replies that waited for it.
    b_again = nivaro_test::run_while_serving(NIVARO_DISPATCHER_BINARY, b.dir / "work", b.env, road::kServing, [&] {
      for (const auto& s : in_flight)
        if (s.owner == b.name) expect_agents_outcome(s);
    });
  });

  ASSERT_TRUE(a_run.reached_marker) << a_run.output;
  EXPECT_EQ(a_run.status, 0) << a_run.output;
  ASSERT_EQ(failure, "") << a_run.output << "\n----\n" << b_first.output;
  ASSERT_TRUE(b_first.reached_marker) << b_first.output;
  ASSERT_TRUE(b_again.reached_marker) << b_again.output;
  EXPECT_EQ(b_again.status, 0) << b_again.output;

  // Every client exactly once, nothing finalised as a reply without a tracked request.
  ASSERT_TRUE(client_->settle());
  std::map<std::string, int> answers;
  for (const auto& m : client_->messages())
    if (m.json.is_object()) ++answers[m.json.value("id", std::string())];
  for (const auto* set : {&both, &in_flight})
    for (const auto& s : *set) {
      EXPECT_EQ(answers[s.id], 1) << method_of(s.kind) << " " << s.id << " of " << s.owner;
      EXPECT_TRUE(road::eventually([&] { return journal(s.id).ends_with(" true"); })) << journal(s.id);
    }
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM management.api_request WHERE process_result = -9707"), "0");
  if (HasFailure())
    ADD_FAILURE() << a_run.output << "\n---- second instance\n" << b_first.output << "\n---- restarted\n"
                  << b_again.output;
}

}  // namespace
