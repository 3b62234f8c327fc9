// The backup dataset methods: creation, removal of a dataset or a snapshot, send and receive,
// from the router to the storage agent of the pool's node and back through the storage reply
// area; their refusals; where a backup stream may go; and which reply may finish a transfer.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "callbacks/storage/area.hpp"
#include "callbacks/storage/handlers/backup.hpp"
#include "core/uuid.hpp"
#include "frame/routed_reply.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/backup/backup_common.hpp"
#include "methods/backup/dataset_create.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "stores/snd_rcv_ports.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/grants.hpp"
#include "support/reply_stand.hpp"
#include "support/routing.hpp"
#include "support/run.hpp"

namespace {

using nlohmann::json;
using nivaro_test::Routed;
namespace backup = ndd::methods::backup;

constexpr const char* kStorage = "storage_vhost";
// Node 141 serves the pools and runs the played storage agent; 142 is a node of the cluster
// without one, and so is 144, whose public address is unique-local; 143 is no node at all.
constexpr std::int32_t kNode = 141;
// These names serve twice: as the hosts of the seeded node rows, and as the sender given with a
// delivered reply, which decides whether that reply may finish a job.
constexpr const char* kHost = "bk-node-141";
constexpr const char* kOtherHost = "bk-node-142";
// The range holds two ports only, so two pending receives use it up and a third has to be refused.
constexpr std::uint16_t kPortMin = 25101;
constexpr std::uint16_t kPortMax = 25102;

using Script = std::function<std::optional<nivaro_test::AgentReply>(const nivaro_test::AgentMessage&)>;

// Shared by the test thread, which sets the script and reads the commands, and the agent's thread,
// which runs the script and adds commands. Both fields are to be touched only with the mutex held.
struct State {
  std::mutex mutex;
  Script script;
  std::vector<json> commands;
};
// A function-local static is built on first use and lasts until the program ends, so the agent's
// callbacks can reach it whenever a message arrives.
State& state() {
  static State s;
  return s;
}

// The storage agent's answer, naming its command's method as the storage agents do: the member
// "result" or "error" of `answer`.
using Answer = std::function<json(const json& command)>;
// Wraps a function that gives only the result or error into a full reply. The id is copied from
// the command, so a case needs to state only what the agent says and not which request it answers.
Script answering(Answer f) {
  return [f = std::move(f)](const nivaro_test::AgentMessage& m) -> std::optional<nivaro_test::AgentReply> {
    json reply = f(m.json);
    reply["id"] = m.rpc_id();
    reply["jsonrpc"] = "2.0";
    reply["method"] = m.method();
    return nivaro_test::AgentReply::raw(reply.dump());
  };
}
// Code 1 is the success value throughout these replies.
json ok_reply(const json&) { return {{"result", {{"code", 1}}}}; }
json agent_error(int code, std::string message) { return {{"error", {{"code", code}, {"message", std::move(message)}}}}; }

class BackupDatasets : public nivaro_test::ReplyStand {
 protected:
  // The stand calls prepare() to add what these tests need. prepare() returns an empty string for
  // success and otherwise the text of what went wrong.
  static void SetUpTestSuite() {
    stand_up({.name = "bkp_methods",
              .handler = &ndd::callbacks::storage::handle_storage_reply,
              .vhosts = {"mgmt_vhost", kStorage}},
             &prepare);
  }
  void SetUp() override {
    ReplyStand::SetUp();
    // Setting the script also empties the command list, so a test sees only its own commands. The
    // backup option is switched on again because one test turns it off.
    script(answering(&ok_reply));
    services().cluster_options.backup = 1;
  }

  // The order matters: names and options are set before anything reads them, the exchange exists
  // before the agent's queue is bound to it, and the agent and the reply queue are running before
  // a test sends a command.
  static std::string prepare() {
    // A unique prefix keeps the queues of this run apart from those of another run on the same
    // broker.
    const std::string prefix = nivaro_test::unique_name("bkp") + "_";
    services().config.amqp_queue_prefix = prefix;
    services().amqp.storage = kStorage;
    services().cluster_options.backup = 1;
    services().cluster_options.sndrcv_port_min = kPortMin;
    services().cluster_options.sndrcv_port_max = kPortMax;
    // The port pool is built from the options, so the range has to be written to them first.
    if (auto ports = nivaro_test::run(stores().init_snd_rcv_ports(services().cluster_options)); !ports)
      return ports.error().to_string();
    if (auto declared = declare_exchange(kStorage, "ctrl"); !declared.empty()) return declared;
    auto login = nivaro_test::broker_login(kStorage);
    if (!login) return login.error();
    const auto all = [](const nivaro_test::AgentMessage&) { return true; };
    // Only the routing key of node 141 is bound. A command for node 142 therefore reaches no
    // queue, which the test of a send that cannot go out relies on.
    auto agent = nivaro_test::AgentSim::start({.login = *login,
                                               .queue = nivaro_test::unique_name("bkp_stor"),
                                               .declare = true,
                                               .bindings = {{"ctrl", fmt::format("storage-queue-{}", kNode)}}});
    if (!agent) return agent.error();
    keep(std::move(*agent)).respond(all, [](const nivaro_test::AgentMessage& m) -> std::optional<nivaro_test::AgentReply> {
      std::lock_guard lock(state().mutex);
      // The command is recorded before any answer is made, so once a waited call has returned, its
      // commands are already in the list.
      state().commands.push_back(m.json);
      const std::string method = m.method();
      // Transfers are recorded but left unanswered here. The tests hand in the final report
      // themselves, which lets them look at the state in between and choose the sender.
      if (method == "backup-send" || method == "backup-receive") return std::nullopt;
      // The script runs with the mutex held, so it must not call script(), commands() or
      // received(): they lock the same non-recursive mutex.
      return state().script ? state().script(m) : std::nullopt;
    });
    // The dispatcher's storage reply queue: each reply goes to the storage area as its consumer hands it.
    auto replies = nivaro_test::AgentSim::start({.login = *login, .queue = prefix + "reply_queue", .declare = true});
    // This queue takes the replies that the dispatcher would read; its name is the configured
    // prefix followed by reply_queue.
    if (!replies) return replies.error();
    keep(std::move(*replies)).respond(all, [](const nivaro_test::AgentMessage& m) {
      (void)deliver_body(m.properties.correlation_id.value_or("unknown"), m.body);
      // A reply is not answered in turn, so nothing goes back.
      return std::optional<nivaro_test::AgentReply>();
    });
    // Only bkpa can take a new dataset. A hint of 700 needs 840 with its fifth added and fits into
    // 1000. Pool bkpb is not consuming, bkpc names node 143 which has no row, bkpd is the largest
    // but has no node, and bkpe has a size of just 10.
    exec(R"(
      INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
        (141, 'bk-node-141', '10.91.41.1/24', 1024, 4), (142, 'bk-node-142', '10.91.41.2/24', 1024, 4),
        (144, 'bk-node-144', 'fd00::5/64', 1024, 4);
      INSERT INTO storage.pool (guid, name, size, current_node, disks, redundancy, consuming, scrubbing) VALUES
        (9391, 'bkpa', 1000, 141, 2, 0, true, NULL), (9392, 'bkpb', 1000, 141, 1, 0, false, NULL),
        (9393, 'bkpc', 500, 143, 1, 0, true, NULL), (9394, 'bkpd', 5000, NULL, 1, 0, true, NULL),
        (9395, 'bkpe', 10, 142, 1, 0, true, NULL);
    )");
    return std::string();
  }

  // Both steps happen under one lock, so no command can be recorded between the new script and the
  // emptied list.
  static void script(Script s) {
    std::lock_guard lock(state().mutex);
    state().script = std::move(s);
    state().commands.clear();
  }
  // The storage agent's commands since the test began, as "<method> <params>".
  static std::vector<std::string> commands() {
    std::lock_guard lock(state().mutex);
    std::vector<std::string> out;
    // Keys come out sorted in the dump, so expected commands list their parameters in alphabetical
    // order.
    for (const auto& c : state().commands) out.push_back(c.value("method", "") + " " + c.value("params", json()).dump());
    return out;
  }
  // The agent's last command of `method`, once it arrived (at most 5 s); an empty object when none did.
  static json last_command(const std::string& method) {
    // 500 rounds of 10 ms make the 5 s. Waiting is needed for transfers, whose call returns
    // without an answer from the agent.
    for (int i = 0; i < 500; ++i) {
      {
        // The lock covers only this inner block and is let go before the sleep; held through it,
        // it would keep the agent's thread from adding the command.
        std::lock_guard lock(state().mutex);
        for (auto it = state().commands.rbegin(); it != state().commands.rend(); ++it)
          if (it->value("method", "") == method) return *it;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no " << method << " command arrived";
    return json::object();
  }

  // The journal row is written before routing, so the outcome of the transfer can later be read
  // from it with journal(). The sync flag says whether the client waits for results, which decides
  // if a finished send is answered a second time.
  static Routed call(const std::string& method, json params, bool sync = true) {
    const auto& request = nivaro_test::kept_request(method, std::move(params));
    journal_row(request.id.to_string(), method);
    return nivaro_test::route_as(request, nivaro_test::global_grants(),
                                 {.services = services(), .stores = stores(), .reply_to = client().queue(),
                                  .bound = std::chrono::seconds(20), .sync = sync});
  }
  // The answer's data; an empty object (the test failing) for an error, or an answer without data.
  static json data(const Routed& out) {
    EXPECT_TRUE(out) << out.error().to_string();
    // Each level is tested before the next is used, so an answer of the wrong shape fails the test
    // without an exception.
    if (!out || !out->result || !out->result->is_object() || !out->result->contains("data")) {
      ADD_FAILURE() << "no data in the answer";
      return json::object();
    }
    return out->result->at("data");
  }
  // What a refusal that did not happen answered instead.
  static std::string shown(const Routed& out) { return out && out->result ? out->result->dump() : std::string(); }
  // The agent's commands since the test began, as it got them (its thread adds to them).
  static std::vector<json> received() {
    // Returns a copy, so the caller can walk through it while the agent's thread keeps adding.
    std::lock_guard lock(state().mutex);
    return state().commands;
  }
  static std::string rpc_id_of(const Routed& out) { return out && out->id ? out->id->to_string() : std::string(); }

  // Who holds `port` on node 141: the owner's rpc_id, "released" while it cools down, "" when free.
  static std::string port_holder(std::uint16_t port) {
    auto pool = stores().snd_rcv_ports();
    EXPECT_TRUE(pool);
    // The question mark equals neither an rpc_id, "released" nor the empty text, so a pool that
    // cannot be read fails whatever the test compares it with.
    if (!pool) return "?";
    auto locked = (*pool)->lock();
    EXPECT_TRUE(locked);
    if (!locked) return "?";
    // A reference into the locked map: it may be used only while the guard above is alive, hence
    // the plain strings returned from here.
    const auto& slots = **locked;
    // The key joins node and port, so the same port number on another node would be a separate
    // slot.
    const auto it = slots.find(ndd::stores::SndRcvKey{kNode, port});
    if (it == slots.end()) return "";
    if (const auto* held = std::get_if<ndd::stores::SndRcvReserved>(&it->second)) return held->rpc_id;
    return "released";
  }
};

// The three answers stand for the ways a refusal is read. This one counts as success for a create
// because of its text, -52 counts as absent because of its code, and busy matches neither and
// stays a failure.
json already_there(const json&) { return agent_error(-1, "cannot create filesystem: dataset already exists"); }
json absent(const json&) { return agent_error(-52, "gone"); }
json busy(const json&) { return agent_error(-3, "dataset is busy"); }

// A row for methods that wait for the agent: the commands are compared in number, order and
// content, and the answer by its data.
struct WaitedCase {
  const char* name;
  const char* method;
  json params;
  Script script;
  std::vector<std::string> commands;  // what the agent got
  json data;                          // the answer
};

TEST_F(BackupDatasets, WaitedMethodsAskTheAgentOfThePoolsNodeAndAnswerFromIt) {
  const json created = {{"dataset_name", "bkpa/.backup/b1"}, {"node_ip", kHost}, {"pool_name", "bkpa"}};
  const WaitedCase cases[] = {
      {"create: the area, then the dataset", "backup-dataset-create", {{"name", "b1"}, {"size_hint_bytes", 700}},
       answering(&ok_reply),
       {R"(filesystems-create {"fs_name":"bkpa/.backup"})", R"(filesystems-create {"fs_name":"bkpa/.backup/b1"})"},
       created},
      {"create again: what exists counts as made", "backup-dataset-create", json::array({"b1"}), answering(&already_there),
       {R"(filesystems-create {"fs_name":"bkpa/.backup"})", R"(filesystems-create {"fs_name":"bkpa/.backup/b1"})"},
       created},
      {"dataset removal", "backup-dataset-remove", {{"dataset_name", "bkpa/.backup/b1"}}, answering(&ok_reply),
       {R"(filesystems-remove {"fs_name":"bkpa/.backup/b1"})"}, {{"message", "ok"}}},
      {"an absent dataset counts as removed", "backup-dataset-remove", {{"dataset_name", "bkpa/.backup/b1"}},
       answering(&absent), {R"(filesystems-remove {"fs_name":"bkpa/.backup/b1"})"}, {{"message", "ok"}}},
      {"snapshot removal, the snapshot absent", "backup-snapshot-remove",
       {{"dataset_name", "bkpa/.backup/b1"}, {"snapshot", "s-1"}},
       answering([](const json&) { return agent_error(-1, "Snapshot DOES NOT EXIST"); }),
       {R"(snapshot-remove {"snap_name":"bkpa/.backup/b1@s-1"})"}, {{"message", "ok"}}},
      // The agent of node 142 answers first that the dataset is busy: only node 141's agent may.
      {"dataset removal, another node's agent answering first", "backup-dataset-remove",
       {{"dataset_name", "bkpa/.backup/b1"}},
       [](const nivaro_test::AgentMessage& m) -> std::optional<nivaro_test::AgentReply> {
         // Node 142's answer is handed in while the command of node 141 is still open. Had it been
         // accepted, the call would end as busy; instead the dataset must be reported as removed.
         json forged = busy(m.json);
         forged["id"] = m.rpc_id();
         forged["jsonrpc"] = "2.0";
         forged["method"] = m.method();
         (void)deliver(m.rpc_id(), forged,
                       {.area = &ndd::callbacks::storage::kArea, .user_id = std::string(kOtherHost)});
         // Only after that does the proper agent answer the same command.
         return answering(&ok_reply)(m);
       },
       {R"(filesystems-remove {"fs_name":"bkpa/.backup/b1"})"}, {{"message", "ok"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    const auto out = call(c.method, c.params);
    EXPECT_EQ(data(out), c.data);
    // The list must match exactly. A create sends two commands even when the .backup area is
    // already there, since an "already exists" answer is passed over and the dataset is tried
    // next.
    EXPECT_EQ(commands(), c.commands);
    // Each waited command's job went with its answer.
    for (const auto& cmd : received()) EXPECT_FALSE(job_exists(cmd.value("id", "")));
  }
}

struct Refusal {
  const char* name;
  const char* method;
  json params;
  int code;
  std::string message;
  // The defaults fit a call that is refused before the agent is asked: a willing agent and no
  // command. A row that does reach the agent states its own script and count.
  Script script = answering(&ok_reply);
  std::size_t commands = 0;  // how many reached the agent
};

TEST_F(BackupDatasets, RefusalsTouchNothingTheyNeedNot) {
  const json b1 = {{"dataset_name", "bkpa/.backup/b1"}};
  // Starts from a send that names valid values and replaces single members, so that one member is
  // the reason for the refusal. Unless a row changes the port, the refused target ends in :25101.
  const auto send = [](json overrides) {
    json p = {{"dataset_name", "bkpa/.backup/b1"}, {"current", "s2"}, {"host", "10.91.41.2"}, {"port", kPortMin}};
    p.update(overrides);
    return p;
  };
  const Refusal cases[] = {
      {"a name the agent could read as an option", "backup-dataset-create", {{"name", "-rf"}}, -25430,
       "Invalid backup dataset path: -rf"},
      {"a name with a space", "backup-dataset-create", {{"name", "a b"}}, -25430, "Invalid backup dataset path: a b"},
      {"a name climbing up", "backup-dataset-create", {{"name", "a..b"}}, -25430, "Invalid backup dataset path: a..b"},
      {"a name of 129 characters", "backup-dataset-create", {{"name", std::string(129, 'a')}}, -32602,
       "name: Validation error: length [{\"max\": Number(128), \"min\": Number(1), \"value\": String(\"" +
           std::string(129, 'a') + "\")}]"},
      {"a negative hint", "backup-dataset-create", {{"name", "b"}, {"size_hint_bytes", -1}}, -32602,
       "size_hint_bytes: Validation error: range [{\"min\": Number(0), \"value\": Number(-1)}]"},
      {"no pool holds the hint and its fifth", "backup-dataset-create", {{"name", "b"}, {"size_hint_bytes", 900}},
       -25431, "No pool with enough free space for backup dataset"},
      {"the agent refuses the area", "backup-dataset-create", {{"name", "b"}}, -25436,
       "Backup dataset operation failed: create 'bkpa/.backup': dataset is busy", answering(&busy), 1},
      {"a trailing slash", "backup-dataset-remove", {{"dataset_name", "bkpa/.backup/b1/"}}, -25430,
       "Invalid backup dataset path: bkpa/.backup/b1/"},
      {"another area than .backup", "backup-dataset-remove", {{"dataset_name", "bkpa/.Backup/b1"}}, -25430,
       "Invalid backup dataset path: bkpa/.Backup/b1"},
      {"a pool named as an option", "backup-dataset-remove", {{"dataset_name", "-o/.backup/b1"}}, -25430,
       "Invalid backup dataset path: -o/.backup/b1"},
      {"a pool that does not consume", "backup-dataset-remove", {{"dataset_name", "bkpb/.backup/b1"}}, -25434,
       "Pool is not consuming or its node is unavailable: bkpb"},
      {"a pool whose node is gone", "backup-dataset-remove", {{"dataset_name", "bkpc/.backup/b1"}}, -25434,
       "Pool is not consuming or its node is unavailable: bkpc"},
      {"a pool without node", "backup-dataset-remove", {{"dataset_name", "bkpd/.backup/b1"}}, -25434,
       "Pool is not consuming or its node is unavailable: bkpd"},
      {"no such pool", "backup-dataset-remove", {{"dataset_name", "nopool/.backup/b1"}}, -25434,
       "Pool is not consuming or its node is unavailable: nopool"},
      {"the agent refuses the removal", "backup-dataset-remove", b1, -25436,
       "Backup dataset operation failed: filesystems-remove 'bkpa/.backup/b1': dataset is busy", answering(&busy), 1},
      {"a snapshot naming another dataset", "backup-snapshot-remove",
       {{"dataset_name", "bkpa/.backup/b1"}, {"snapshot", "x@y"}}, -25430, "Invalid backup dataset path: x@y"},
      {"no dataset named", "backup-snapshot-remove", {{"snapshot", "s"}}, -32602, "missing field `dataset_name`"},
      {"send: a current with a space", "backup-dataset-send", send({{"current", "s 2"}}), -25430,
       "Invalid backup dataset path: s 2"},
      {"send: a parent with a space", "backup-dataset-send", send({{"parent", "p 1"}}), -25430,
       "Invalid backup dataset path: p 1"},
      {"send: a host that is no node of the cluster", "backup-dataset-send", send({{"host", "evil.example"}}), -25438,
       "Backup target not allowed: evil.example:25101"},
      {"send: a host read as an option", "backup-dataset-send", send({{"host", "-oProxyCommand=x"}}), -25438,
       "Backup target not allowed: -oProxyCommand=x:25101"},
      {"send: the unspecified address", "backup-dataset-send", send({{"host", "0.0.0.0"}}), -25438,
       "Backup target not allowed: 0.0.0.0:25101"},
      {"send: an address with an interface", "backup-dataset-send", send({{"host", "fe80::1%em0"}}), -25438,
       "Backup target not allowed: fe80::1%em0:25101"},
      {"send: a port outside the send-receive range", "backup-dataset-send", send({{"port", 22}}), -25438,
       "Backup target not allowed: 10.91.41.2:22"},
      // Addresses that reach only the sending node or its link: its own pending receivers listen there.
      {"send: loopback", "backup-dataset-send", send({{"host", "127.0.0.1"}}), -25438,
       "Backup target not allowed: 127.0.0.1:25101"},
      {"send: loopback beyond .1", "backup-dataset-send", send({{"host", "127.9.9.9"}}), -25438,
       "Backup target not allowed: 127.9.9.9:25101"},
      {"send: IPv6 loopback", "backup-dataset-send", send({{"host", "::1"}}), -25438,
       "Backup target not allowed: ::1:25101"},
      {"send: loopback mapped into IPv6", "backup-dataset-send", send({{"host", "::ffff:127.0.0.1"}}), -25438,
       "Backup target not allowed: ::ffff:127.0.0.1:25101"},
      {"send: link-local", "backup-dataset-send", send({{"host", "169.254.10.1"}}), -25438,
       "Backup target not allowed: 169.254.10.1:25101"},
      {"send: IPv6 link-local", "backup-dataset-send", send({{"host", "fe80::1"}}), -25438,
       "Backup target not allowed: fe80::1:25101"},
      {"send: unique-local that is no node's", "backup-dataset-send", send({{"host", "fd00::6"}}), -25438,
       "Backup target not allowed: fd00::6:25101"},
      {"receive: the dataset is absent", "backup-dataset-receive", b1, -25432, "Backup dataset not found: bkpa/.backup/b1",
       answering(&absent), 1},
      {"receive: the stat fails", "backup-dataset-receive", b1, -25436,
       "Backup dataset operation failed: stat 'bkpa/.backup/b1': dataset is busy", answering(&busy), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    const auto& request = nivaro_test::kept_request(c.method, c.params);
    // No sync flag and no journal row are given here, as these calls end with the refusal itself.
    const auto out = nivaro_test::route_as(request, nivaro_test::global_grants(),
                                           {.services = services(), .stores = stores(), .reply_to = client().queue()});
    ASSERT_FALSE(out) << shown(out);
    const auto reply = out.error().to_jsonrpc_response(request.id);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.message, c.message);
    // The count separates refusals made by the dispatcher alone, with 0 commands, from those the
    // agent caused, with 1. A create whose area is refused stops at 1 and does not go on to the
    // dataset.
    EXPECT_EQ(commands().size(), c.commands);
    // A refusal must leave nothing behind. For the receive cases, which fail on the agent's answer
    // about the dataset, that includes the first port: it has to be free for the next caller.
    EXPECT_FALSE(job_exists(request.id.to_string()));
    EXPECT_FALSE(vi_exists(request.id.to_string()));
    EXPECT_EQ(port_holder(kPortMin), "");
  }
}

TEST_F(BackupDatasets, EveryMethodWaitsForTheBackupFeature) {
  // Changed for this test only; SetUp sets it back to 1 before the next one.
  services().cluster_options.backup = 0;
  for (const char* method : {"backup-dataset-create", "backup-dataset-send", "backup-dataset-receive",
                             "backup-dataset-remove", "backup-snapshot-remove"}) {
    SCOPED_TRACE(method);
    // One object carries the members of all five methods, so no call can fail for a missing field.
    // The host "h" is no node, so a send that still answers -25420 shows that the option is
    // checked before the target.
    const json any = {{"name", "b"},       {"dataset_name", "bkpa/.backup/b1"}, {"current", "s"}, {"host", "h"},
                      {"port", kPortMin}, {"snapshot", "s"}};
    const auto& whole = nivaro_test::kept_request(method, any);
    const auto refused = nivaro_test::route_as(whole, nivaro_test::global_grants(),
                                               {.services = services(), .stores = stores(), .reply_to = client().queue()});
    ASSERT_FALSE(refused);
    const auto reply = refused.error().to_jsonrpc_response(whole.id);
    EXPECT_EQ(reply.code, -25420);
    EXPECT_EQ(reply.message, "Backup feature is disabled");
  }
  // The option is checked early enough that not even a question about the dataset goes to the
  // agent.
  EXPECT_TRUE(commands().empty());
}

TEST_F(BackupDatasets, SendRelaysThenAnswersTheSyncClientWithTheTransfersOutcome) {
  // A node, a routable address, and a unique-local one that is a node's own.
  for (const char* host : {kOtherHost, "10.91.41.2", "fd00::5"}) {
    SCOPED_TRACE(host);
    // Empties the command list for this round, so last_command() cannot return the send of the
    // previous host.
    script(answering(&ok_reply));
    const auto out = call("backup-dataset-send", {{"dataset_name", "bkpa/.backup/b1"}, {"current", "s2"},
                                                  {"host", host}, {"port", kPortMax}});
    // The first answer only says that the command went out; the outcome comes later as a second
    // one under the same id.
    EXPECT_EQ(data(out), json({{"message", "relayed"}}));
    const std::string rpc_id = rpc_id_of(out);
    const json command = last_command("backup-send");
    // The command carries the client's own request id, which is how the agent's report finds its
    // job. The request gave no timeout, so 30 is filled in, and the type is added.
    EXPECT_EQ(command, json({{"id", rpc_id},
                             {"jsonrpc", "2.0"},
                             {"method", "backup-send"},
                             {"params",
                              {{"current", "s2"}, {"dataset_name", "bkpa/.backup/b1"}, {"host", host},
                               {"port", kPortMax}, {"timeout", 30}, {"type", "dataset"}}}}));
    // The records of the transfer have to outlive the first answer, because the later report is
    // matched against them.
    ASSERT_TRUE(job_exists(rpc_id));
    ASSERT_TRUE(vi_exists(rpc_id));
    EXPECT_TRUE(no_client_reply(rpc_id));

    // The agent's types differ from those the client gets: the guid arrives as the number 77 and
    // leaves as text, while transferred arrives as the text "4096" and leaves as the number
    // size_bytes.
    const json report = {{"id", rpc_id},
                         {"jsonrpc", "2.0"},
                         {"method", "backup-send"},
                         {"result", {{"code", 1}, {"data", {{"snap_name", "s2"}, {"snap_guid", 77}, {"transferred", "4096"}}}}}};
    // Another node of the cluster cannot end it.
    (void)deliver(rpc_id, report, {.area = &ndd::callbacks::storage::kArea, .user_id = std::string(kOtherHost)});
    // The same report from the wrong sender changes nothing: the job stays open and the client
    // hears nothing.
    EXPECT_TRUE(job_exists(rpc_id));
    EXPECT_TRUE(no_client_reply(rpc_id));
    // The agent's report: the journal's outcome and the client's second answer.
    ASSERT_TRUE(deliver(rpc_id, report, {.area = &ndd::callbacks::storage::kArea, .user_id = std::string(kHost)}));
    const json expected = {{"id", rpc_id},
                           {"jsonrpc", "2.0"},
                           {"result", {{"code", 1}, {"data", {{"snap_name", "s2"}, {"snap_guid", "77"}, {"size_bytes", 4096}}}}}};
    // Comparing the whole list also proves that the client got one second answer and not two.
    EXPECT_EQ(client_replies(rpc_id), std::vector<json>{expected});
    EXPECT_EQ(journal(rpc_id, "process_result"), "1");
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
  }
}

TEST_F(BackupDatasets, SendFailureReachesOnlyTheJournalOfAnAsyncClient) {
  const auto out = call("backup-dataset-send",
                        {{"dataset_name", "bkpa/.backup/b1"}, {"current", "s2"}, {"parent", "s1"}, {"host", kHost},
                         {"port", kPortMin}, {"timeout", 9}},
                        false);
  const std::string rpc_id = rpc_id_of(out);
  // Waits for the command and takes its parameters. The parent and the timeout of 9 must pass
  // through, the latter in place of the 30 used when none is given.
  const json params = last_command("backup-send").value("params", json::object());
  EXPECT_EQ(params.at("parent"), "s1");
  EXPECT_EQ(params.at("timeout"), 9);
  ASSERT_TRUE(deliver(rpc_id, {{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", "backup-send"},
                               {"error", {{"code", -7016}, {"message", "no guid of snapshot s1"}}}}));
  const json journalled = json::parse(journal(rpc_id, "response"));
  // Code -7016 is kept and its text gains the prefix "Snapshot not found: ". An asynchronous
  // client gets no message, so the journal is the only place where this failure can be seen.
  EXPECT_EQ(journalled.at("error"), json({{"code", -7016}, {"message", "Snapshot not found: no guid of snapshot s1"}}));
  EXPECT_TRUE(no_client_reply(rpc_id));
  EXPECT_FALSE(job_exists(rpc_id));
}

TEST_F(BackupDatasets, ASendThatCannotGoOutLeavesNoRecord) {
  // Node 142 serves bkpe but no agent listens there.
  const auto& request = nivaro_test::kept_request(
      "backup-dataset-send", json{{"dataset_name", "bkpe/.backup/b1"}, {"current", "s2"}, {"host", kHost}, {"port", kPortMin}});
  const auto out = nivaro_test::route_as(request, nivaro_test::global_grants(),
                                         {.services = services(), .stores = stores(), .reply_to = client().queue()});
  ASSERT_FALSE(out);
  // The command finds no queue, which is answered as an internal error. Records made for the
  // request must be gone by then, since no report will ever arrive to clear them.
  EXPECT_EQ(out.error().to_jsonrpc_response(request.id).code, -32603);
  EXPECT_FALSE(job_exists(request.id.to_string()));
  EXPECT_FALSE(vi_exists(request.id.to_string()));
}

TEST_F(BackupDatasets, ReceiveHoldsAPortUntilItsOwnNodeReports) {
  // The agent is asked first whether the dataset exists, and the default script says yes. A port
  // is then held and the receiver started on it.
  const auto out = call("backup-dataset-receive", {{"dataset_name", "bkpa/.backup/b1"}});
  const std::string rpc_id = rpc_id_of(out);
  // Host and port tell the client where the stream has to be sent, and the rpc_id which transfer
  // it belongs to.
  EXPECT_EQ(data(out), json({{"message", "relayed"}, {"node_ip", kHost}, {"port", kPortMin}, {"rpc_id", rpc_id}}));
  // The receive command goes out without waiting for the agent, so it may arrive after the answer.
  // Waiting for it here keeps the comparison of the full list below from running too early.
  EXPECT_EQ(last_command("backup-receive").value("id", ""), rpc_id);
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            R"(filesystems-get {"fs_name":"bkpa/.backup/b1"})",
                            R"(backup-receive {"dataset_name":"bkpa/.backup/b1","port":25101,"timeout":300})"}));
  // The port is booked under the request's own id, which lets the later report give back exactly
  // this one.
  EXPECT_EQ(port_holder(kPortMin), rpc_id);

  // A second receive gets the next port; a third finds none.
  const auto second = call("backup-dataset-receive", {{"dataset_name", "bkpa/.backup/b2"}, {"timeout", 5}});
  EXPECT_EQ(data(second).value("port", 0), kPortMax);
  const auto& third = nivaro_test::kept_request("backup-dataset-receive", json{{"dataset_name", "bkpa/.backup/b3"}});
  const auto none = nivaro_test::route_as(third, nivaro_test::global_grants(),
                                          {.services = services(), .stores = stores(), .reply_to = client().queue()});
  ASSERT_FALSE(none);
  // Ports 25101 and 25102 are both held by now, so the call is refused at once and does not wait
  // for one to come free.
  EXPECT_EQ(none.error().to_jsonrpc_response(third.id).message, "No free 'send-receive' ports. Please try later");

  const json report = {{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", "backup-receive"},
                       {"result", {{"code", 1}, {"data", {{"dataset_guid", 4242}}}}}};
  // Another node of the cluster cannot end it.
  (void)deliver(rpc_id, report, {.area = &ndd::callbacks::storage::kArea, .user_id = std::string(kOtherHost)});
  EXPECT_TRUE(vi_exists(rpc_id));
  // Were the port let go on another node's word, a second receiver could be given it while the
  // first is still listening.
  EXPECT_EQ(port_holder(kPortMin), rpc_id);
  EXPECT_EQ(journal(rpc_id, "process_result"), "");

  ASSERT_TRUE(deliver(rpc_id, report, {.area = &ndd::callbacks::storage::kArea, .user_id = std::string(kHost)}));
  // The port is not free straight away but cools down first, so it reads "released" and not the
  // empty text.
  EXPECT_EQ(port_holder(kPortMin), "released");
  EXPECT_FALSE(vi_exists(rpc_id));
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  // Unlike a send, a finished receive brings no second answer even to a synchronous client; the
  // result is only in the journal.
  EXPECT_TRUE(no_client_reply(rpc_id));

  // The second ends failed: its port goes back all the same.
  const std::string second_id = rpc_id_of(second);
  ASSERT_TRUE(deliver(second_id, {{"id", second_id}, {"jsonrpc", "2.0"}, {"method", "backup-receive"},
                                  {"error", {{"code", -5}, {"message", "stream broken"}}}}));
  EXPECT_EQ(port_holder(kPortMax), "released");
  // For a failed transfer the journal keeps the agent's own code, here -5, where a successful one
  // has 1.
  EXPECT_EQ(journal(second_id, "process_result"), "-5");
  EXPECT_TRUE(no_client_reply(second_id));
}

TEST(BackupNames, PathsAndNames) {
  struct Case {
    std::string text;
    bool valid;
  };
  // A valid path has a pool, the exact lower-case part .backup and a name. The name may have up to
  // 128 characters and starts with neither a dot, a hyphen nor an underscore; two dots in a row
  // and a trailing slash are refused.
  const Case cases[] = {
      {"p/.backup/n", true},           {"p1/.backup/a.b_c-d", true}, {"p/.backup/" + std::string(128, 'n'), true},
      {"p/.backup/" + std::string(129, 'n'), false}, {"p/.backup/n/", false}, {"p/.backup", false},
      {"p/backup/n", false},           {"p/.BACKUP/n", false},       {"/.backup/n", false},
      {"p/.backup/", false},           {"p/.backup/a b", false},     {"p/.backup/.hidden", false},
      {"p/.backup/-n", false},         {"p/.backup/a..b", false},    {"-p/.backup/n", false},
      {"p/.backup/_n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = backup::parse_backup_dataset_path(c.text);
    EXPECT_EQ(bool(parsed), c.valid);
    // The error repeats the refused text in full. Only the message is read, so an empty id will do
    // for the reply.
    if (!parsed)
      EXPECT_EQ(parsed.error().to_jsonrpc_response(ndd::core::Uuid{}).message, "Invalid backup dataset path: " + c.text);
  }
  // The parts are taken from between the slashes: tank/.backup/x gives the pool tank and the name
  // x.
  EXPECT_EQ(backup::parse_backup_dataset_path("tank/.backup/x")->pool, "tank");
  EXPECT_EQ(backup::parse_backup_dataset_path("tank/.backup/x")->name, "x");
}

TEST(BackupReplies, ReadersOfTheAgentsAnswers) {
  // Code and message are taken as JSON values, so a case can also pass a message that is not a
  // string.
  const auto err = [](json code, json message) { return json{{"error", {{"code", code}, {"message", message}}}}; };
  // Letter case does not matter. The words "cannot create filesystem" alone are not enough, as the
  // out of space reply below shows.
  EXPECT_TRUE(backup::is_already_exists_reply(err(1, "Cannot create filesystem: 17")));
  EXPECT_TRUE(backup::is_already_exists_reply(err(1, "dataset ALREADY EXISTS")));
  EXPECT_FALSE(backup::is_already_exists_reply(err(1, "cannot create filesystem: out of space")));
  EXPECT_FALSE(backup::is_already_exists_reply(json{{"result", 1}}));
  // Code -52 settles it whatever the text says; otherwise the text has to say so. The same code
  // inside a result does not count, as that reply is no error.
  EXPECT_TRUE(backup::is_not_found_reply(err(-52, "anything")));
  EXPECT_TRUE(backup::is_not_found_reply(err(1, "No Such dataset")));
  EXPECT_FALSE(backup::is_not_found_reply(err(1, "busy")));
  EXPECT_FALSE(backup::is_not_found_reply(json{{"result", {{"code", -52}}}}));
  // A message that is not a string, or no error at all, gives the general text, but an empty
  // string is kept as it is.
  EXPECT_EQ(backup::storage_error_message(err(1, 5)), "storage agent error");
  EXPECT_EQ(backup::storage_error_message(json{{"result", 1}}), "storage agent error");
  EXPECT_EQ(backup::storage_error_message(err(1, "")), "");
  // A fifth is added on top: 1000 + 200 = 1200.
  EXPECT_EQ(ndd::methods::backup::backup_space_required(1000), 1200);
}

TEST(BackupReplies, SendResponses) {
  namespace h = ndd::callbacks::storage::handlers;
  // Each row pairs an agent's reply with what the client should get. Missing parts of an error are
  // filled with code 20 and a general text, and a prefix already present is not added twice. A
  // result without a code counts as success, while code 3 turns it into an error. A guid of 1.5 is
  // dropped, and an absent snapshot name becomes an empty one.
  struct Case {
    const char* name;
    json reply;
    json expected;  // without id and jsonrpc
  };
  const Case cases[] = {
      {"an error without code", {{"error", {{"message", "x"}}}}, {{"error", {{"code", 20}, {"message", "x"}}}}},
      {"an error without message", {{"error", nullptr}}, {{"error", {{"code", 20}, {"message", "backup send failed"}}}}},
      {"a result code other than 1", {{"result", {{"code", 3}, {"data", {{"message", "half"}}}}}},
       {{"error", {{"code", 3}, {"message", "half"}}}}},
      {"a snapshot the agent could not find", {{"error", {{"code", -7016}, {"message", "Snapshot not found: guid of snapshot"}}}},
       {{"error", {{"code", -7016}, {"message", "Snapshot not found: guid of snapshot"}}}}},
      {"data at the result", {{"result", {{"snap_name", "a"}, {"snap_creation", 5}, {"size_bytes", 7}}}},
       {{"result", {{"code", 1}, {"data", {{"snap_name", "a"}, {"snap_creation", 5}, {"size_bytes", 7}}}}}}},
      {"nothing usable", {{"result", {{"code", 1}, {"data", {{"snap_guid", 1.5}}}}}},
       {{"result", {{"code", 1}, {"data", {{"snap_name", ""}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id and the version are the same for all rows, so they are added to a copy here and left
    // out of the table.
    json expected = c.expected;
    expected["id"] = "r";
    expected["jsonrpc"] = "2.0";
    EXPECT_EQ(h::build_backup_send_response("r", c.reply), expected);
  }
}

}  // namespace
