// The image import pipeline: what a run writes into its OS profile and when it may, what start-up
// settles, an import from its queue row to its pools, its endings, and the stale sweep.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "background/image_import/events.hpp"
#include "background/image_import/pipeline.hpp"
#include "background/startup_recoveries.hpp"
#include "callbacks/storage/area.hpp"
#include "core/runtime/task_group.hpp"
#include "core/uuid.hpp"
#include "db/entities/image_import/runs.hpp"
#include "domain/os_library/source_access.hpp"
#include "publish/storage.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/reply_stand.hpp"
#include "support/run.hpp"

namespace image_import_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ii = ndd::background::image_import;
namespace runs = ndd::db::entities::image_import;
using ndd::core::Uuid;
using ndd::core::security::SecurityEvent;
using ndd::core::security::SecurityEventType;
using ndd::stores::image_import::ImageImportRecord;
using ndd::stores::image_import::PoolImportStatus;
using ndd::stores::image_import::PoolPlanEntry;

// The virtual host of the storage traffic. It is created with the stand, set as the services'
// storage host, and used for the logins of both played agents, so commands and replies meet on one
// broker host.
constexpr const char* kStorage = "storage_vhost";
// The node of the pools and of the played storage agent; no other suite binds its queue.
constexpr std::int32_t kNode = 4171;
// The instance under test. It is the default owner of both the pipeline and the run rows, while
// "img-b" plays a second instance sharing the database.
constexpr const char* kOwner = "img-a";
// The digest enqueue() asks for and happy_distributor() reports by default. The two have to be
// equal for a download to count as verified; a case that wants a mismatch passes another digest.
constexpr const char* kSha = "5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef";

// What the distributor answers a request with: the events it then sends.
using Distributor = std::function<std::vector<ii::ImportEvent>(const json& request)>;

// What the played agents, the pipeline's threads and the test body share for the whole suite. The
// mutex guards the recorded messages, the events and the two answer functions. It is not
// recursive, so code that runs under it must not call epoch_of(), events() or
// distributor_methods(), which lock it again.
struct State {
  std::mutex mutex;
  std::vector<json> to_distributor;
  std::vector<json> to_storage;
  std::vector<SecurityEvent> events;
  // Copied under the lock but called after it is released, so an answer may lock the state itself,
  // as epoch_of() does. When empty, a request is recorded and gets no events.
  Distributor distributor;
  // The storage agent's answer to a receive: its "result" or "error" member.
  std::function<json(const json&)> receiver;
  // One channel for every pipeline of the suite and for the storage replies. SetUp() leaves it in
  // place, so events are told apart by import, pool and epoch and not by test.
  std::shared_ptr<ii::ImportEventChannel> channel = std::make_shared<ii::ImportEventChannel>();
  // Set as the last step of prepare(), so it stays null when an earlier step fails.
  std::shared_ptr<ndd::core::runtime::TaskGroup> tasks;
};
State& state() {
  static State s;
  return s;
}

// Runs the real pipeline against the stand's database, stores and broker and plays only its
// partners. Requests to the distributor end in a function that pushes events into the channel.
// Commands to storage travel over the broker to a played agent, whose replies come back through
// the reply queue into the same channel. A test queues an import with enqueue(), runs it with
// drain() and then reads the profile row, the recorded messages and the security events.
class ImageImport : public nivaro_test::ReplyStand {
 protected:
  static void SetUpTestSuite() {
    stand_up({.name = "img_import",
              .handler = &ndd::callbacks::storage::handle_storage_reply,
              .vhosts = {"mgmt_vhost", kStorage}},
             &prepare);
  }

  // Returns the text of the first step that fails, or an empty string when all is ready. The order
  // matters: the port range is set before the ports are initialised from it, and the exchange
  // exists before a queue is bound to it.
  static std::string prepare() {
    const std::string prefix = nivaro_test::unique_name("iim") + "_";
    // The reply queue declared further down is named with this same prefix, so the two have to
    // change together or the storage replies reach nobody.
    services().config.amqp_queue_prefix = prefix;
    services().amqp.storage = kStorage;
    // A one second poll and a three second margin keep the pools that get no answer in PoolEndings
    // short enough for that test's time bound.
    services().config.image_import_status_poll_secs = 1;
    services().config.image_import_timeout_margin_secs = 3;
    services().cluster_options.sndrcv_port_min = 25301;
    services().cluster_options.sndrcv_port_max = 25360;
    if (auto ports = nivaro_test::run(stores().init_snd_rcv_ports(services().cluster_options)); !ports)
      return ports.error().to_string();
    if (auto declared = declare_exchange(kStorage, "ctrl"); !declared.empty()) return declared;
    auto login = nivaro_test::broker_login(kStorage);
    if (!login) return login.error();
    const auto all = [](const nivaro_test::AgentMessage&) { return true; };
    // Binds a queue of its own to the routing key of node 4171, so the agent receives what is
    // published for that node and nothing addressed to others.
    auto agent = nivaro_test::AgentSim::start({.login = *login,
                                               .queue = nivaro_test::unique_name("iim_stor"),
                                               .declare = true,
                                               .bindings = {{"ctrl", fmt::format("storage-queue-{}", kNode)}}});
    if (!agent) return agent.error();
    // The receiver runs with the state's lock held. It may therefore read to_distributor directly,
    // but has to find an epoch by hand instead of through epoch_of(), which would wait for the
    // lock forever.
    keep(std::move(*agent)).respond(all, [](const nivaro_test::AgentMessage& m) -> std::optional<nivaro_test::AgentReply> {
      std::lock_guard lock(state().mutex);
      state().to_storage.push_back(m.json);
      // Without a receiver the command is accepted with code 1. A receiver supplies just its
      // "result" or "error" member, and the lines below add the id, version and method that tie
      // the reply to its command.
      json reply = state().receiver ? state().receiver(m.json) : json{{"result", {{"code", 1}}}};
      reply["id"] = m.rpc_id();
      reply["jsonrpc"] = "2.0";
      reply["method"] = m.method();
      return nivaro_test::AgentReply::raw(reply.dump());
    });
    // This instance's storage reply queue: each reply goes to the storage area with the import's channel.
    auto replies = nivaro_test::AgentSim::start({.login = *login, .queue = prefix + "reply_queue", .declare = true});
    if (!replies) return replies.error();
    // Consumes the reply and hands its body on under the message's correlation id. The empty
    // optional means that nothing is sent back for a reply.
    keep(std::move(*replies)).respond(all, [](const nivaro_test::AgentMessage& m) {
      (void)deliver_body(m.properties.correlation_id.value_or("unknown"), m.body,
                         {.import_events = state().channel.get()});
      return std::optional<nivaro_test::AgentReply>();
    });
    // Static because the task group keeps using its executor after this function has returned.
    static boost::asio::thread_pool threads(2);
    state().tasks = std::make_shared<ndd::core::runtime::TaskGroup>(threads.get_executor(), "image import test");
    return std::string();
  }
  // Gives the pipeline's background tasks ten seconds to end while the stand is still up. The
  // check covers a prepare() that failed before the group was made.
  static void TearDownTestSuite() {
    if (state().tasks) (void)nivaro_test::run(state().tasks->shutdown(10s));
  }

  // The state outlives a single test, so recorded messages and answers are reset here. A test that
  // installs its own answers does so after this and needs no cleanup for them.
  void SetUp() override {
    ReplyStand::SetUp();
    std::lock_guard lock(state().mutex);
    state().to_distributor.clear();
    state().to_storage.clear();
    state().events.clear();
    state().receiver = {};
    state().distributor = happy_distributor();
    // Name resolution without DNS: the one test host gets a public address and any other name
    // fails as unknown. The real URL check then gives the same result on a machine without network
    // access.
    ndd::domain::os_library::LibraryNetOverrides net;
    net.resolve = [](const std::string& host, std::uint16_t) -> ndd::Result<std::vector<std::string>, std::string> {
      if (host == "images.test") return std::vector<std::string>{"93.184.216.34"};
      return ndd::unexpected(std::string("Name or service not known"));
    };
    ndd::domain::os_library::set_library_net_overrides(net);
  }
  // The overrides are global to the process, so they are taken back for whatever test runs next.
  void TearDown() override { ndd::domain::os_library::set_library_net_overrides(std::nullopt); }

  // Downloads and verifies at once, then streams every pool it is asked to.
  static Distributor happy_distributor(std::string sha = kSha) {
    // The two requests name the import in different places: image-fetch carries it as the
    // request's own id, image-distribute in params.rpc_id. The distribute answer also takes its
    // epoch from the recorded fetch. Other methods, such as finish or abort, get no events.
    return [sha](const json& request) -> std::vector<ii::ImportEvent> {
      const std::string method = request.value("method", "");
      if (method == "image-fetch")
        return {ii::StateEvent{.rpc_id = request["id"].get<std::string>(), .state = "ready",
                               .job_epoch = request["params"]["job_epoch"].get<std::int64_t>(), .sha256 = sha}};
      if (method == "image-distribute")
        return {ii::StateEvent{.rpc_id = request["params"]["rpc_id"].get<std::string>(), .state = "done",
                               .pool = request["params"]["target"]["pool"].get<std::string>(), .job_epoch = epoch_of(request)}};
      return {};
    };
  }
  // The epoch of the import a request names, as the distributor keeps it from its image-fetch.
  static std::int64_t epoch_of(const json& request) {
    // Locks the state, so it can be called from a distributor answer, which runs unlocked, but not
    // from a storage receiver.
    std::lock_guard lock(state().mutex);
    for (const auto& r : state().to_distributor)
      if (r.value("method", "") == "image-fetch" && r["id"] == request["params"]["rpc_id"])
        return r["params"]["job_epoch"].get<std::int64_t>();
    // No fetch was recorded for this import. The answer then carries -1 as its epoch.
    return -1;
  }

  // Builds a pipeline for the given instance without starting it; drain() does that. Runs count as
  // abandoned after 600 seconds, which is why tests age a run by one hour to make it stale.
  static std::shared_ptr<ii::ImageImportPipeline> pipeline(std::string owner = kOwner) {
    return ii::ImageImportPipeline::create({
        .postgres = services().postgres,
        .stores = &stores(),
        .config = &services().config,
        .owner = std::move(owner),
        .abandoned_after_secs = 600,
        .tasks = state().tasks,
        .events = state().channel,
        .to_distributor = [](std::string, json body) -> boost::asio::awaitable<ndd::Result<void, ndd::error::DispatcherError>> {
          // Recording comes before answering, because an answer to image-distribute looks up its
          // epoch among the recorded requests. The events are in the channel before the send
          // returns to the pipeline, so the pipeline meets a partner that answers at once.
          std::vector<ii::ImportEvent> then;
          {
            std::lock_guard lock(state().mutex);
            state().to_distributor.push_back(body);
          }
          // Takes a copy, so that the lock is free while the answer runs. Calling it in place
          // would deadlock as soon as it reached epoch_of().
          Distributor d;
          {
            std::lock_guard lock(state().mutex);
            d = state().distributor;
          }
          if (d) then = d(body);
          for (auto& e : then) state().channel->send(std::move(e));
          co_return ndd::Result<void, ndd::error::DispatcherError>{};
        },
        .to_storage_node = [](std::int32_t node, std::string rpc_id,
                              json body) -> boost::asio::awaitable<ndd::Result<void, ndd::error::DispatcherError>> {
          // Goes through the real publisher and the broker, so a receive passes the played agent
          // and its reply takes the normal way back through the reply queue.
          co_return co_await ndd::publish::publish_to_storage_node(services(), node, std::move(rpc_id), body);
        },
        .check_url = [](std::string url, bool insecure) -> boost::asio::awaitable<ndd::Result<void, std::string>> {
          // The real URL check, fed by the resolver that SetUp() installed. The pipeline gets just
          // the message of a refusal.
          auto checked = co_await ndd::domain::os_library::check_library_url({}, url, insecure);
          if (!checked) co_return ndd::unexpected(checked.error().message());
          co_return ndd::Result<void, std::string>{};
        },
        .emit = [](SecurityEvent e) {
          // Locked because the pipeline emits from its own threads while the test body reads the
          // events.
          std::lock_guard lock(state().mutex);
          state().events.push_back(std::move(e));
        },
    });
  }

  // An OS profile in `state` with its pools' entries; its run is this instance's unless told.
  static Uuid profile(const std::string& st, json pools, std::optional<std::string> owner = kOwner,
                      std::string rpc_id = Uuid::random_v4().to_string()) {
    // The pools go straight into per_pool_status, so a case can start from any mix of entries. The
    // new run row is left at the table's own epoch, which the tests below rely on being 0.
    const Uuid id = Uuid::random_v4();
    exec(fmt::format("INSERT INTO vm.os_profile (id, name, state, per_pool_status, progress_pct, download_bytes_done, "
                     "item_name) VALUES ('{}', 'img', '{}', '{}'::jsonb, 0, 0, 'alpine')",
                     id.to_string(), st, pools.dump()));
    // With std::nullopt there is no run row at all, which is how a test makes an import that
    // belongs to no instance.
    if (owner)
      exec(fmt::format("INSERT INTO vm.image_import_run (os_profile_id, rpc_id, owner) VALUES ('{}', '{}', '{}')",
                       id.to_string(), rpc_id, *owner));
    return id;
  }
  static std::string column(const Uuid& id, const std::string& expr) {
    // The cast to text lets numbers, states and JSON be compared as strings, for example "100" for
    // progress_pct. The expression is put into the query as it stands, so it may be any SQL over
    // the row.
    return scalar(fmt::format("SELECT ({})::text FROM vm.os_profile WHERE id = '{}'", expr, id.to_string()));
  }
  static json pools_of(const Uuid& id) { return json::parse(column(id, "per_pool_status")); }

  static json pending(std::int32_t node = kNode) { return {{"node_id", node}, {"status", "pending"}, {"progress_pct", 0}}; }

  // A queued import of a fresh importing profile with one pending entry per pool.
  static ImageImportRecord enqueue(const std::vector<std::string>& pools, std::string url = "https://images.test/a.img") {
    // Writes both halves of a waiting import: the profile with its run row in the database, and
    // the record in the queue store. The plan and the profile's entries are built from the same
    // pool names, so each planned pool has an entry to update.
    json entries = json::object();
    ImageImportRecord r;
    r.rpc_id = Uuid::random_v4().to_string();
    for (const auto& p : pools) {
      entries[p] = pending();
      r.pools.push_back(PoolPlanEntry{.pool = p, .node_id = kNode, .node_inet = "10.91.71.1"});
    }
    // The run row carries the record's rpc_id. The claim at the start of the run compares the two,
    // and with another id the import would be left to someone else.
    r.os_profile_id = profile("importing", entries, kOwner, r.rpc_id);
    r.library_id = 1;
    r.item_name = "alpine";
    r.version = 3;
    r.url = std::move(url);
    r.sha256 = kSha;
    // A finished import reports this number as download_bytes_done, which AnImportReachesEveryPool
    // checks as "1000".
    r.size = 1000;
    r.caller = {.uid = 7, .username = "op", .remote_ip = "192.0.2.7", .is_cluster_shared = true};
    // An EXPECT and not an ASSERT, since the fatal form can't be used in a function that returns a
    // value.
    EXPECT_TRUE(nivaro_test::run(stores().image_imports().upsert(r)));
    return r;
  }

  // Runs the queue dry; false when it did not within the bound.
  static bool drain(const std::shared_ptr<ii::ImageImportPipeline>& p, std::chrono::seconds bound = 30s) {
    // Starts the pipeline, then looks every 20 ms until it is idle and no created record waits.
    // Both are needed: an idle pipeline alone could still have work in its queue. A failed queue
    // query counts as not done and is tried again until the bound.
    p->spawn();
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (!p->running()) {
        auto waiting = nivaro_test::run(stores().image_imports().has_created());
        if (waiting && !*waiting) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Returns a copy, so the caller can inspect the events without holding the lock. It must not be
  // called with the lock held.
  static std::vector<SecurityEvent> events() {
    std::lock_guard lock(state().mutex);
    return state().events;
  }
  static std::vector<std::string> distributor_methods() {
    std::lock_guard lock(state().mutex);
    std::vector<std::string> out;
    for (const auto& r : state().to_distributor) out.push_back(r.value("method", ""));
    return out;
  }
};

// The cases share one profile and run in order, each starting from what the one before left. The
// second lifts 30 to 55 percent, 500 to 900 bytes and pool a from 40 to 60; the third offers 10,
// 100 and 5, and all three values stay.
TEST_F(ImageImport, ProgressOnlyRisesAndOnlyWhileImporting) {
  // The "_op" member is no pool. It is here to show that a progress write leaves members it does
  // not know untouched.
  const auto id = profile("importing", {{"a", {{"node_id", 1}, {"status", "pending"}, {"progress_pct", 40}}}, {"_op", "x"}});
  exec(fmt::format("UPDATE vm.os_profile SET progress_pct = 30, download_bytes_done = 500 WHERE id = '{}'", id.to_string()));
  const struct {
    const char* name;
    std::optional<std::int32_t> pct;
    std::optional<std::int64_t> bytes;
    json pools;
    const char* want_pct;
    const char* want_bytes;
    int want_pool;
  } cases[] = {
      {"nothing given changes nothing", std::nullopt, std::nullopt, json::object(), "30", "500", 40},
      {"higher values are taken", 55, 900, json{{"a", 60}}, "55", "900", 60},
      {"lower ones are not", 10, 100, json{{"a", 5}}, "55", "900", 60},
      {"a pool without entry is not added", std::nullopt, std::nullopt, json{{"zz", 90}}, "55", "900", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = nivaro_test::run(services().postgres.tx(
        [&](ndd::db::Tx& tx) { return runs::persist_import_progress(tx, id, c.pct, c.bytes, c.pools); }));
    ASSERT_TRUE(done);
    EXPECT_EQ(column(id, "progress_pct"), c.want_pct);
    EXPECT_EQ(column(id, "download_bytes_done"), c.want_bytes);
    const auto pools = pools_of(id);
    EXPECT_EQ(pools["a"]["progress_pct"], c.want_pool);
    EXPECT_FALSE(pools.contains("zz"));
    EXPECT_EQ(pools["_op"], "x");
  }
  // Once settled, progress stays where it was.
  exec(fmt::format("UPDATE vm.os_profile SET state = 'active' WHERE id = '{}'", id.to_string()));
  // Every value offered here is higher than the stored one, so the state alone can be what stops
  // the write. The call still succeeds and reports zero changed rows.
  auto changed = nivaro_test::run(services().postgres.tx(
      [&](ndd::db::Tx& tx) { return runs::persist_import_progress(tx, id, 99, 5000, json{{"a", 99}}); }));
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 0u);
  EXPECT_EQ(column(id, "progress_pct"), "55");
}

// A final merge counts the active pools among all pools after the patch is applied. One of two
// gives partial_active and 50 percent; two of three gives 66.7, stored as 67. A fail reason is set
// just when no pool is active.
TEST_F(ImageImport, TheFinalMergeDerivesTheState) {
  const auto entry = [](const char* status) { return json{{"node_id", 1}, {"status", status}, {"progress_pct", 0}}; };
  const struct {
    const char* name;
    json others;
    const char* status;
    const char* state;
    const char* pct;
    const char* reason;
  } cases[] = {
      {"all active", json{{"b", entry("active")}}, "active", "active", "100", ""},
      {"one of two", json{{"b", entry("failed")}}, "active", "partial_active", "50", ""},
      {"a pending one counts against", json{{"b", entry("pending")}, {"c", entry("active")}}, "active",
       "partial_active", "67", ""},
      {"none active", json{{"b", entry("failed")}}, "failed", "failed", "0", "distribution_failed"},
      {"reserved members are no pools", json{{"_partial_reason", "x"}}, "active", "active", "100", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json pools = c.others;
    pools["a"] = entry("pending");
    const std::string rpc = Uuid::random_v4().to_string();
    const auto id = profile("importing", pools, kOwner, rpc);
    // Names pool a alone. The other pools count with the entries already in the row, so the result
    // shows that the merge works on the stored whole and not on the patch.
    const json patch{{"a", {{"node_id", 1}, {"status", c.status}, {"progress_pct", std::string(c.status) == "active" ? 100 : 0}}}};
    auto merged = nivaro_test::run(services().postgres.tx(
        [&](ndd::db::Tx& tx) { return runs::merge_import_pool_status(tx, id, patch, true, rpc, 0); }));
    // The merge ran as the final one, with epoch 0 to match the run row profile() has just
    // inserted.
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_EQ(*merged, 1u);
    EXPECT_EQ(column(id, "state"), c.state);
    EXPECT_EQ(column(id, "progress_pct"), c.pct);
    EXPECT_EQ(column(id, "fail_reason"), c.reason);
    EXPECT_EQ(pools_of(id)["a"]["status"], c.status);
  }
}

// Only the current run of a profile that is still importing writes to it: a late writer of an
// earlier run, another import's, or anyone after the image was settled changes nothing.
TEST_F(ImageImport, OnlyTheCurrentRunOfAnImportingProfileWrites) {
  const std::string rpc = Uuid::random_v4().to_string();
  const json patch{{"a", {{"node_id", 1}, {"status", "failed"}, {"progress_pct", 0}}}};
  // Each case but the first breaks one condition: the epoch, the rpc_id or the profile's state.
  // The expected row count holds for both the merge and the fail mark, as both keep the same
  // guard.
  const struct {
    const char* name;
    const char* state;
    std::string rpc_id;
    std::int64_t epoch;
    std::uint64_t rows;
  } cases[] = {
      {"the current run", "importing", rpc, 4, 1},
      {"an earlier run", "importing", rpc, 3, 0},
      {"another import", "importing", "other", 4, 0},
      {"a settled image", "active", rpc, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = profile(c.state, json{{"a", pending(1)}}, kOwner, rpc);
    // Puts the stored run at epoch 4, so a writer with epoch 3 is one the run has since moved
    // past.
    exec(fmt::format("UPDATE vm.image_import_run SET epoch = 4 WHERE os_profile_id = '{}'", id.to_string()));
    auto merged = nivaro_test::run(services().postgres.tx(
        [&](ndd::db::Tx& tx) { return runs::merge_import_pool_status(tx, id, patch, true, c.rpc_id, c.epoch); }));
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, c.rows);
    // The fail mark is guarded as the merge: a completed import, or one another run took over,
    // is never failed by this run.
    const auto marked = profile(c.state, json{{"a", pending(1)}}, kOwner, rpc);
    // A second profile, because in the first case the merge has already settled the other one and
    // the fail mark would find nothing importing.
    exec(fmt::format("UPDATE vm.image_import_run SET epoch = 4 WHERE os_profile_id = '{}'", marked.to_string()));
    auto failed = nivaro_test::run(services().postgres.tx(
        [&](ndd::db::Tx& tx) { return runs::fail_importing_profile(tx, marked, "job_error", "late", c.rpc_id, c.epoch); }));
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, c.rows);
    EXPECT_EQ(column(marked, "state"), c.rows ? "failed" : c.state);
  }
}

// A queued import claims its profile's run only while the run is still its own: a later import
// of the profile (another instance's, say) keeps its run.
TEST_F(ImageImport, AClaimTakesOnlyItsOwnRun) {
  const std::string mine = Uuid::random_v4().to_string();
  const struct {
    const char* name;
    std::optional<std::string> run_rpc;  // the run row's; none: no row
    bool claimed;
  } cases[] = {
      {"its own run", mine, true},
      {"another import's run", Uuid::random_v4().to_string(), false},
      {"no run yet", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The existing row belongs to "img-b" even in the first case, where its rpc_id matches. The
    // claim thus depends on the rpc_id and not on the owner, and takes the owner over.
    const auto id = profile("importing", json{{"a", pending()}}, c.run_rpc ? std::optional<std::string>("img-b") : std::nullopt,
                            c.run_rpc.value_or(""));
    auto claimed = nivaro_test::run(services().postgres.tx(
        [&](ndd::db::Tx& tx) { return runs::claim_import_run(tx, id, mine, kOwner, 7); }));
    ASSERT_TRUE(claimed);
    EXPECT_EQ(*claimed, c.claimed);
    // Reads the whole row as one string, so a claim that changed just some of its columns would
    // show. A refused claim leaves "img-b" and epoch 0; a granted one has the new owner and epoch
    // 7.
    const std::string run = scalar(fmt::format(
        "SELECT rpc_id || ' ' || owner || ' ' || epoch FROM vm.image_import_run WHERE os_profile_id = '{}'", id.to_string()));
    EXPECT_EQ(run, c.claimed ? fmt::format("{} {} 7", mine, kOwner) : fmt::format("{} img-b 0", *c.run_rpc));
  }
}

// Only the agent of the node a receive went to may answer it: another node's refusal of the
// stream changes nothing.
TEST_F(ImageImport, AReceiveIsAnsweredOnlyByTheAgentOfItsNode) {
  // The host names matter: the refusal below is delivered under "iim-4172", the name of the node
  // that was not asked. Rows left by an earlier run are kept.
  exec("INSERT INTO node.node (id, hostname, publicnet_inet) VALUES (4171, 'iim-4171', '10.91.71.1/24'), "
       "(4172, 'iim-4172', '10.91.72.1/24') ON CONFLICT DO NOTHING");
  auto p = pipeline();
  const auto r = enqueue({"iipa"});
  {
    std::lock_guard lock(state().mutex);
    // Answers the download but stays silent on image-distribute, so the stream's end comes solely
    // from the receiver below, after the refusal.
    state().distributor = [](const json& request) -> std::vector<ii::ImportEvent> {
      if (request.value("method", "") == "image-fetch") return happy_distributor()(request);
      return {};
    };
    // Node 4172's agent refuses the stream first; then the stream ends well. The agent's callback
    // holds the state's lock.
    state().receiver = [rpc_id = r.rpc_id](const json& command) -> json {
      // Carries the id of the genuine command, so nothing but the sender's name tells it from the
      // right agent's answer.
      const json forged{{"id", command["id"]}, {"jsonrpc", "2.0"}, {"method", "vm-send-receive"},
                        {"error", {{"code", -1}, {"message", "forged"}}}};
      (void)deliver(command["id"].get<std::string>(), forged,
                    {.area = &ndd::callbacks::storage::kArea, .user_id = std::string("iim-4172"),
                     .import_events = state().channel.get()});
      // Does by hand what epoch_of() does, since the lock is already held here. The done event
      // needs the current epoch to count for this run.
      std::int64_t epoch = -1;
      for (const auto& q : state().to_distributor)
        if (q.value("method", "") == "image-fetch" && q["id"] == rpc_id) epoch = q["params"]["job_epoch"].get<std::int64_t>();
      state().channel->send(ii::StateEvent{.rpc_id = rpc_id, .state = "done", .pool = "iipa", .job_epoch = epoch});
      return {{"result", {{"code", 1}}}};
    };
  }
  ASSERT_TRUE(drain(p));
  // Had the refusal been taken, the only pool would have failed and the image with it.
  EXPECT_EQ(column(r.os_profile_id, "state"), "active");
  EXPECT_EQ(pools_of(r.os_profile_id)["iipa"]["status"], "active");
}

// Start-up settles the runs of its own instance, runs not touched for 600 seconds and profiles
// without a run. A live run of another instance stays importing. Pools already active are kept, so
// the first case ends as partial_active: a has failed, b is still active.
TEST_F(ImageImport, StartUpSettlesOnlyWhatThisInstanceMaySettle) {
  const auto pools = json{{"a", pending()}, {"b", {{"node_id", kNode}, {"status", "active"}, {"progress_pct", 100}}}};
  const struct {
    const char* name;
    std::optional<std::string> owner;
    bool stale;
    json pools;
    const char* state;
  } cases[] = {
      {"this instance's", kOwner, false, pools, "partial_active"},
      {"this instance's, nothing distributed", kOwner, false, json{{"a", pending()}}, "failed"},
      {"another live instance's", "img-b", false, pools, "importing"},
      {"another instance's, abandoned", "img-b", true, json{{"a", pending()}}, "failed"},
      {"nobody's", std::nullopt, false, json{{"a", pending()}}, "failed"},
  };
  std::vector<Uuid> ids;
  for (const auto& c : cases) {
    ids.push_back(profile("importing", c.pools, c.owner));
    // One hour is well past the 600 seconds given to the recovery, so this run counts as abandoned
    // though it belongs to another instance.
    if (c.stale)
      exec(fmt::format("UPDATE vm.image_import_run SET touched_at = now() - interval '1 hour' WHERE os_profile_id = '{}'",
                       ids.back().to_string()));
  }
  // An import still waiting in this instance's queue. Start-up has to remove it from the queue as
  // well as fail its profile, or it would be claimed later for an image already settled.
  const auto left = enqueue({"a"});
  nivaro_test::run(ndd::background::recover_image_imports(services().postgres, services().sqlite, kOwner, 600));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(column(ids[i], "state"), cases[i].state);
    if (std::string(cases[i].state) != "importing") {
      EXPECT_EQ(pools_of(ids[i])["a"]["status"], "failed");
      EXPECT_EQ(pools_of(ids[i])["a"]["reason"], "not_distributed");
    }
  }
  // With no pool active the whole image fails, and the reason names the recovery; the pool's own
  // entry says "not_distributed".
  EXPECT_EQ(column(ids[1], "fail_reason"), "recovery");
  // This instance's queue is empty afterwards.
  auto claimed = nivaro_test::run(stores().image_imports().claim_next());
  ASSERT_TRUE(claimed);
  // The call itself succeeded; the empty result inside it means that no record was left to claim.
  EXPECT_FALSE(*claimed);
  EXPECT_EQ(column(left.os_profile_id, "state"), "failed");
}

// A live instance marks its runs at every poll, its imports still waiting in its queue included,
// so another instance's start-up never takes them for abandoned.
TEST_F(ImageImport, ALiveOwnersWaitingImportsAreNotAbandoned) {
  // The run is aged by an hour first, which on its own would let "img-b" settle it, as the
  // abandoned case of the start-up test shows. Touching the owner's runs is what keeps it
  // importing.
  const auto waiting = profile("importing", json{{"a", pending()}});
  exec(fmt::format("UPDATE vm.image_import_run SET touched_at = now() - interval '1 hour' WHERE os_profile_id = '{}'",
                   waiting.to_string()));
  ASSERT_TRUE(nivaro_test::run(
      services().postgres.tx([](ndd::db::Tx& tx) { return runs::touch_owner_runs(tx, kOwner); })));
  nivaro_test::run(ndd::background::recover_image_imports(services().postgres, services().sqlite, "img-b", 600));
  EXPECT_EQ(column(waiting, "state"), "importing");
}

// Each draw returns the stored counter plus one and keeps it, here 42 and 43 after 41. The
// pipeline draws from the same row, so its seed is 44 and cannot repeat an epoch already handed
// out.
TEST_F(ImageImport, EpochsComeFromTheInstancesCounter) {
  // The counter is stored per owner, so a fresh name keeps draws made by other tests out of the
  // numbers below.
  const std::string owner = nivaro_test::unique_name("epoch");
  exec(fmt::format("INSERT INTO vm.image_import_epoch (owner, last_epoch) VALUES ('{}', 41)", owner));
  auto next = [&] {
    return nivaro_test::run(services().postgres.tx([&](ndd::db::Tx& tx) { return runs::next_import_epoch(tx, owner); }));
  };
  EXPECT_EQ(next().value_or(0), 42);
  EXPECT_EQ(next().value_or(0), 43);
  // A new process of the instance starts above every epoch it handed out before.
  auto p = pipeline(owner);
  const auto r = enqueue({"iipa"});
  // enqueue() writes the run under the default owner. It is moved to this test's instance before
  // the pipeline starts.
  exec(fmt::format("UPDATE vm.image_import_run SET owner = '{}' WHERE os_profile_id = '{}'", owner,
                   r.os_profile_id.to_string()));
  ASSERT_TRUE(drain(p));
  EXPECT_EQ(p->epoch_seed(), 44);
  // Held to the end of the test, so the helpers that lock the state can't be used after this
  // point.
  std::lock_guard lock(state().mutex);
  ASSERT_FALSE(state().to_distributor.empty());
  // The first run of a process draws the seed itself.
  EXPECT_EQ(state().to_distributor[0]["params"]["job_epoch"], 44);
}

// Follows one import with two pools through all its stages: the download, a receive and a stream
// for each pool, and a single finish once both are through. It checks the row, the messages to
// both partners and the one event.
TEST_F(ImageImport, AnImportReachesEveryPool) {
  auto p = pipeline();
  const auto r = enqueue({"iipa", "iipb"});
  ASSERT_TRUE(drain(p));
  EXPECT_EQ(column(r.os_profile_id, "state"), "active");
  EXPECT_EQ(column(r.os_profile_id, "progress_pct"), "100");
  EXPECT_EQ(column(r.os_profile_id, "download_bytes_done"), "1000");
  const auto pools = pools_of(r.os_profile_id);
  for (const char* pool : {"iipa", "iipb"}) {
    EXPECT_EQ(pools[pool]["status"], "active");
    EXPECT_EQ(pools[pool]["progress_pct"], 100);
  }
  EXPECT_EQ(distributor_methods(),
            (std::vector<std::string>{"image-fetch", "image-distribute", "image-distribute", "image-distribute-finish"}));
  {
    // The block ends the lock before events() is called below, which takes it again.
    std::lock_guard lock(state().mutex);
    const auto& fetch = state().to_distributor[0];
    EXPECT_EQ(fetch["id"], r.rpc_id);
    EXPECT_EQ(fetch["params"]["image"], (json{{"url", r.url}, {"sha256", kSha}, {"size", 1000}}));
    ASSERT_EQ(state().to_storage.size(), 2u);
    // The first receive belongs to the first pool, as does request 1 to the distributor, which
    // follows the fetch at 0. Their ports must be equal, or the stream would be sent where no
    // receiver listens.
    const auto& receiver = state().to_storage[0]["params"]["receiver"];
    EXPECT_EQ(receiver["dataset_name"], "iipa/.vm_images/alpine-" + r.os_profile_id.to_string());
    EXPECT_EQ(receiver["port"], state().to_distributor[1]["params"]["target"]["port"]);
    EXPECT_EQ(state().to_distributor[1]["params"]["target"]["host"], "10.91.71.1");
  }
  const auto all = events();
  // One event for the import as a whole, not one per pool. It carries the caller's uid and the
  // import's rpc_id as request id, so it can be traced back to the request.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].event_type, SecurityEventType::ConfigImageImported);
  EXPECT_EQ(all[0].user_id, 7);
  EXPECT_EQ(all[0].request_id, Uuid::parse(r.rpc_id));
  EXPECT_EQ((*all[0].details)["state"], "active");
  // The receives' records and ports went with their pools.
  auto ports = stores().snd_rcv_ports();
  ASSERT_TRUE(ports);
  EXPECT_TRUE((*ports)->allocate(kNode, "probe-a"));
  (void)(*ports)->release_of("probe-a");
}

// How a download ends decides the profile, its event and what is sent.
TEST_F(ImageImport, DownloadEndings) {
  // Turns an answer to image-fetch into a whole distributor that is silent on everything else. It
  // takes a plain function pointer, so the lambdas given to it can't capture; what they need comes
  // from the request.
  const auto fetch_answer = [](std::vector<ii::ImportEvent> (*make)(const json&)) {
    return Distributor([make](const json& request) -> std::vector<ii::ImportEvent> {
      if (request.value("method", "") == "image-fetch") return make(request);
      return {};
    });
  };
  const struct {
    const char* name;
    Distributor distributor;
    std::string url;
    bool trusted;
    // An empty reason stands for an import that succeeds; the state expected below is derived from
    // it.
    const char* reason;
    std::optional<SecurityEventType> event;
    // False where the URL is refused before anything is sent, so the distributor never sees a
    // fetch for it.
    bool fetched;
  } cases[] = {
      {"a failed download", fetch_answer([](const json& q) -> std::vector<ii::ImportEvent> {
         return {ii::StateEvent{.rpc_id = q["id"].get<std::string>(), .state = "failed", .reason = "http_404", .error = "gone",
                                .job_epoch = q["params"]["job_epoch"].get<std::int64_t>()}};
       }),
       "https://images.test/a.img", false, "http_404", SecurityEventType::ConfigImageImportFailed, true},
      {"a failed download without reason", fetch_answer([](const json& q) -> std::vector<ii::ImportEvent> {
         // Without a reason in the event the pipeline fills in "download_fail".
         return {ii::StateEvent{.rpc_id = q["id"].get<std::string>(), .state = "failed", .job_epoch = q["params"]["job_epoch"].get<std::int64_t>()}};
       }),
       "https://images.test/a.img", false, "download_fail", SecurityEventType::ConfigImageImportFailed, true},
      {"the distributor's checksum refusal", fetch_answer([](const json& q) -> std::vector<ii::ImportEvent> {
         // Reported as a failed download, yet the reason makes it an integrity event, the same as
         // when the pipeline itself finds the digest wrong.
         return {ii::StateEvent{.rpc_id = q["id"].get<std::string>(), .state = "failed", .reason = "sha256_mismatch",
                                .job_epoch = q["params"]["job_epoch"].get<std::int64_t>()}};
       }),
       "https://images.test/a.img", false, "sha256_mismatch", SecurityEventType::IntegrityImageSha256Mismatch, true},
      {"ready with another digest", happy_distributor(std::string(64, 'a')), "https://images.test/a.img", false,
       "sha256_mismatch", SecurityEventType::IntegrityImageSha256Mismatch, true},
      {"ready without a digest", fetch_answer([](const json& q) -> std::vector<ii::ImportEvent> {
         // A missing digest is treated as a wrong one: an image is not distributed on the
         // distributor's word that it is ready.
         return {ii::StateEvent{.rpc_id = q["id"].get<std::string>(), .state = "ready", .job_epoch = q["params"]["job_epoch"].get<std::int64_t>()}};
       }),
       "https://images.test/a.img", false, "sha256_mismatch", SecurityEventType::IntegrityImageSha256Mismatch, true},
      {"an event of an earlier run is not the job's", fetch_answer([](const json& q) -> std::vector<ii::ImportEvent> {
         // The first event is one epoch behind and must be passed over; if it were taken, the
         // reason would be "download_fail". The second has the current epoch, and its "aborted"
         // ends the import as "distributor_lost".
         return {ii::StateEvent{.rpc_id = q["id"].get<std::string>(), .state = "failed", .job_epoch = q["params"]["job_epoch"].get<std::int64_t>() - 1},
                 ii::StateEvent{.rpc_id = q["id"].get<std::string>(), .state = "aborted", .job_epoch = q["params"]["job_epoch"].get<std::int64_t>()}};
       }),
       "https://images.test/a.img", false, "distributor_lost", SecurityEventType::ConfigImageImportFailed, true},
      {"plain HTTP without a trusted digest", happy_distributor(), "http://images.test/a.img", false, "url_refused",
       SecurityEventType::ConfigImageImportFailed, false},
      {"a blocked address", happy_distributor(), "https://127.0.0.1/a.img", false, "url_refused",
       SecurityEventType::ConfigImageImportFailed, false},
      {"plain HTTP with a trusted digest", happy_distributor(), "http://images.test/a.img", true, "", SecurityEventType::ConfigImageImported,
       true},
  };
  // One pipeline serves all cases, which also shows that a failed import does not keep it from
  // running the next.
  auto p = pipeline();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(state().mutex);
      state().distributor = c.distributor;
      state().to_distributor.clear();
      state().events.clear();
    }
    auto r = enqueue({"iipa"}, c.url);
    // enqueue() has already stored the record without this flag, so it is written again before
    // drain() starts the pipeline. The flag decides whether plain HTTP is accepted.
    r.digest_trusted = c.trusted;
    ASSERT_TRUE(nivaro_test::run(stores().image_imports().upsert(r)));
    ASSERT_TRUE(drain(p));
    EXPECT_EQ(column(r.os_profile_id, "state"), std::string(c.reason).empty() ? "active" : "failed");
    EXPECT_EQ(column(r.os_profile_id, "fail_reason"), c.reason);
    const auto all = events();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].event_type, *c.event);
    const auto methods = distributor_methods();
    EXPECT_EQ(!methods.empty() && methods[0] == "image-fetch", c.fetched);
    // A job the distributor reports as aborted still gets an abort, as the last message of the
    // import.
    if (std::string(c.reason) == "distributor_lost") EXPECT_EQ(methods.back(), "image-distribute-abort");
  }
}

// How one pool's stream ends: its entry, and the profile's state after the last.
TEST_F(ImageImport, PoolEndings) {
  // Lets the download succeed as usual and leaves the stream's end to f, which gets the request
  // and the pool's name. An empty list means the distributor never reports on that pool.
  const auto distribute_answer = [](std::function<std::vector<ii::ImportEvent>(const json&, const std::string&)> f) {
    return Distributor([f](const json& request) -> std::vector<ii::ImportEvent> {
      const std::string method = request.value("method", "");
      if (method == "image-fetch") return happy_distributor()(request);
      if (method == "image-distribute") return f(request, request["params"]["target"]["pool"].get<std::string>());
      return {};
    });
  };
  const struct {
    const char* name;
    Distributor distributor;
    std::function<json(const json&)> receiver;
    const char* state;
    // The reason and error expected for iipa, the pool that fails in every case. What iipb should
    // be follows from the profile's state.
    const char* reason_a;
    const char* error_a;
  } cases[] = {
      {"the receiver refuses the first pool",
       distribute_answer([](const json& q, const std::string& pool) -> std::vector<ii::ImportEvent> {
         // Silent for the refused pool, so its failure can come from nowhere but the storage
         // agent's error.
         if (pool == "iipa") return {};
         return {ii::StateEvent{.rpc_id = q["params"]["rpc_id"].get<std::string>(), .state = "done", .pool = pool, .job_epoch = epoch_of(q)}};
       }),
       [](const json& cmd) -> json {
         // Both pools are on the same node and reach the same agent, so the pool is read from the
         // start of the dataset name, as in "iipa/.vm_images/...".
         if (cmd["params"]["receiver"]["dataset_name"].get<std::string>().starts_with("iipa/"))
           return {{"error", {{"code", -1}, {"message", "no space"}}}};
         return {{"result", {{"code", 1}}}};
       },
       "partial_active", "receiver_failed", "no space"},
      {"the stream fails", distribute_answer([](const json& q, const std::string& pool) -> std::vector<ii::ImportEvent> {
         // The error text is sent with both events, but it counts only for the failed one: iipb is
         // done and becomes active.
         return {ii::StateEvent{.rpc_id = q["params"]["rpc_id"].get<std::string>(), .state = pool == "iipa" ? "failed" : "done",
                                .pool = pool, .error = "broken pipe", .job_epoch = epoch_of(q)}};
       }),
       {}, "partial_active", "stream_failed", "broken pipe"},
      {"nothing comes: the pools time out", distribute_answer([](const json&, const std::string&) {
         // The receives are accepted but no stream is ever reported, so both pools run into the
         // timeout and the image fails as a whole.
         return std::vector<ii::ImportEvent>{};
       }),
       {}, "failed", "dedezu_timeout", ""},
  };
  auto p = pipeline();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(state().mutex);
      state().distributor = c.distributor;
      // An empty receiver brings back the default answer, so a refusal from the case before does
      // not carry over.
      state().receiver = c.receiver;
      state().events.clear();
    }
    const auto r = enqueue({"iipa", "iipb"});
    // Twice the usual bound, because the last case has to wait out the pools' timeout.
    ASSERT_TRUE(drain(p, 60s));
    EXPECT_EQ(column(r.os_profile_id, "state"), c.state);
    const auto pools = pools_of(r.os_profile_id);
    EXPECT_EQ(pools["iipa"]["status"], "failed");
    EXPECT_EQ(pools["iipa"]["reason"], c.reason_a);
    EXPECT_EQ(pools["iipa"].value("error", ""), c.error_a);
    EXPECT_EQ(pools["iipb"]["status"], std::string(c.state) == "failed" ? "failed" : "active");
    const auto all = events();
    ASSERT_EQ(all.size(), 1u);
    // A partial import has an event type of its own. As long as one pool is active the import is
    // not reported as failed.
    EXPECT_EQ(all[0].event_type, std::string(c.state) == "failed" ? SecurityEventType::ConfigImageImportFailed
                                                                 : SecurityEventType::ConfigImageImportPartial);
  }
}

// The sweep aborts the distributor jobs of this instance's earlier runs and of imports nobody
// runs; another live instance's jobs and this run's own stay.
TEST_F(ImageImport, TheStaleSweepAbortsOnlyWhatNobodyLiveRuns) {
  auto p = pipeline();
  // A real import goes first because the pipeline draws its epoch seed when it first runs, and the
  // sweep below is checked against that seed.
  const auto mine = enqueue({"iipa"});
  ASSERT_TRUE(drain(p));
  const auto seed = p->epoch_seed();
  ASSERT_TRUE(seed);
  const auto other_live = Uuid::random_v4().to_string();
  const auto other_gone = Uuid::random_v4().to_string();
  const auto mine_earlier = Uuid::random_v4().to_string();
  const auto mine_now = Uuid::random_v4().to_string();
  profile("importing", json{{"a", pending()}}, "img-b", other_live);
  const auto gone = profile("importing", json{{"a", pending()}}, "img-b", other_gone);
  exec(fmt::format("UPDATE vm.image_import_run SET touched_at = now() - interval '1 hour' WHERE os_profile_id = '{}'",
                   gone.to_string()));
  // This profile and the next are alike in the database. What separates them is the epoch in the
  // snapshot: seed - 1 comes from an earlier process of this instance, the seed itself from the
  // present one.
  profile("importing", json{{"a", pending()}}, kOwner, mine_earlier);
  profile("importing", json{{"a", pending()}}, kOwner, mine_now);
  // What the distributor claims to hold. The finished import is listed with seed + 1, so its epoch
  // looks current and it can be aborted only because its profile is no longer importing. The last
  // job has no run row at all.
  const ii::StatusSnapshot snapshot{{{mine.rpc_id, *seed + 1}, {other_live, 1}, {other_gone, 1}, {mine_earlier, *seed - 1},
                                     {mine_now, *seed}, {"unknown-job", 0}}};
  {
    std::lock_guard lock(state().mutex);
    // Drops the requests of the import above, so the aborts collected below are the sweep's own.
    state().to_distributor.clear();
    state().distributor = [snapshot](const json& request) -> std::vector<ii::ImportEvent> {
      // An unrelated state event comes ahead of the snapshot. The sweep has to read past it and
      // not take the first event for its answer.
      if (request.value("method", "") == "image-distribute-status")
        return {ii::StateEvent{.rpc_id = "late", .state = "done"}, snapshot};
      return {};
    };
  }
  nivaro_test::run(p->abort_stale(0ms, 2s));
  // Gathered in the order they were sent, which has to be the snapshot's order with the two live
  // jobs, other_live and mine_now, left out.
  std::vector<std::string> aborted;
  {
    std::lock_guard lock(state().mutex);
    for (const auto& r : state().to_distributor)
      if (r.value("method", "") == "image-distribute-abort") aborted.push_back(r["params"]["rpc_id"].get<std::string>());
  }
  // The first import finished: nobody runs it any more.
  EXPECT_EQ(aborted, (std::vector<std::string>{mine.rpc_id, other_gone, mine_earlier, "unknown-job"}));
}

}  // namespace
}  // namespace image_import_test
