// Reply dispatch: reply now or by the callback, the journal outcome, a lost reply answered again
// from the journal, and the security audit of what the request did.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "road/audit.hpp"
#include "road/reply.hpp"
#include "completion/reply_marks.hpp"
#include "error/auth.hpp"
#include "error/cluster.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"

namespace {

using request_test::request;
using request_test::Road;
using ndd::error::DispatcherError;
namespace obs = nivaro_observability;

// Sends requests through one shared Road and checks three traces of each: the reply published, the
// row in management.api_request, and the log or security event. A test first presets the outcome
// of a method with answer, then calls process with a delivery and a correlation id, and collects
// replies under that id. The Road lives for the whole suite, so rows and events from earlier tests
// remain; tests therefore look rows up by request id and count events from a starting size. The
// audit mapping and the name pattern are also tested directly, and the last test marks rows from
// several threads.
class Reply : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    road_ = std::make_unique<Road>();
    reason_ = Road::open(*road_, "req_reply");
    // Seeding needs an open database. If opening failed, the reason is kept and SetUp fails each
    // test with it.
    if (reason_.empty()) uid_ = request_test::seed_session_user(road_->db(), "carol");
  }
  static void TearDownTestSuite() { road_.reset(); }
  void SetUp() override { ASSERT_EQ(reason_, ""); }

  static nlohmann::json params(nlohmann::json p = nlohmann::json::object()) {
    // The cookie is added to the caller's own fields, so every request built this way belongs to
    // the seeded user.
    p["auth"]["cookie"] = "cookie-carol";
    return p;
  }
  // replied, process_result of the row ("" for NULL).
  static std::string row(const nlohmann::json& body) {
    // A NULL column is turned into the word null, because joining text with NULL in SQL would make
    // the entire result NULL. A relayed request thus reads "false null" and a finished one "true
    // 200".
    return road_->db().scalar("SELECT coalesce(replied::text, 'null') || ' ' || coalesce(process_result::text, 'null')"
                              " FROM management.api_request WHERE id = '" +
                              body["id"].get<std::string>() + "'");
  }

  static inline std::unique_ptr<Road> road_;
  static inline std::string reason_;
  static inline std::int32_t uid_ = 0;
};

// The outcome of a method handed on to be finished later, as opposed to one that brings its own
// result or error.
const ndd::frame::Relayed kRelayed{};

struct Decision {
  const char* name;
  const char* method;
  // Passed to the delivery, not placed in the request body. The two vm-list cases differ in this
  // flag alone: true publishes a reply, false only stores the result.
  bool sync;
  request_test::Outcome outcome;
  // Independent of the row: the async list has no reply yet reads "true 200", and vm-backup-send
  // has a reply while its row stays "false null".
  bool published;
  const char* row;  // replied and process_result afterwards
  // Must be logged exactly once while the case runs.
  const char* log;
};

TEST_F(Reply, PublishedNowOrLeftToTheCallback) {
  const Decision cases[] = {
      {"relayed start waits for its callback", "vms-start", true, kRelayed, false, "false null",
       "callback of controller will reply for vms-start"},
      {"refused start answers at once", "vms-start", true,
       ndd::unexpected(DispatcherError::JsonRpcValidationError("bad vm_id")), true, "true -1",
       "!!! routine of vms-start returned -1; replying in-place"},
      {"sync list", "vm-list", true, nlohmann::json::array(), true, "true 200", "___"},
      {"async list is only stored", "vm-list", false, nlohmann::json::array(), false, "true 200",
       "callback of controller will reply for vm-list"},
      {"relayed outside the set answers now, row left to the callback", "vm-backup-send", true, kRelayed, true,
       "false null", "___"},
      {"vm-get workaround", "vm-get", true, nlohmann::json::object(), true, "true 200",
       "{workaround} replying in-place; method==vm-get ; sync==true"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    road_->answer(c.method, c.outcome);
    // A fresh capture for each case keeps messages of earlier cases out of the exact counts below.
    obs::testing::ScopedCapture capture;
    auto body = request(c.method, params());
    // A separate correlation id per case, dec-0, dec-1 and so on, keeps a late reply from being
    // counted for the next case.
    const std::string corr = "dec-" + std::to_string(n++);
    ASSERT_TRUE(road_->process(road_->delivery(body.dump(), c.sync), corr));
    // An expected reply may take up to 3 seconds. Absence can only be shown by waiting, so those
    // cases use 300 ms to keep the run short.
    auto got = road_->replies(corr, 1, std::chrono::milliseconds(c.published ? 3000 : 300));
    EXPECT_EQ(got.size(), c.published ? 1u : 0u);
    if (c.published) EXPECT_EQ(got[0]["id"], body["id"]);
    EXPECT_EQ(row(body), c.row);
    EXPECT_EQ(capture.with_message(c.log).size(), 1u);
    auto dispatched = capture.with_message("dispatched");
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(obs::testing::value_as<std::string>(dispatched[0].field("method")), c.method);
  }
}

TEST_F(Reply, CallbackRepliedSetIsTheAnchoredPattern) {
  // Some names match by family, so an arbitrary edge-x is accepted, while others such as
  // host-inventory must match in full.
  for (const char* m : {"nets-create", "pools-list", "filesystems-get", "vms-start", "pd-list", "edge-x",
                        "host-inventory", "golden-image-clones", "golden-image-remove", "iscsi-auth-group-set"})
    EXPECT_TRUE(ndd::road::is_callback_replied_method(m)) << m;
  // Near misses at both ends: xvms-start has a letter before the family name, golden-image-clones2
  // one character after a full name, and vm-list lacks the s of vms-.
  for (const char* m : {"vm-list", "host-inventory-all", "golden-image-clones2", "vm-get", "user-list", "xvms-start"})
    EXPECT_FALSE(ndd::road::is_callback_replied_method(m)) << m;
}

TEST_F(Reply, ALostReplyIsAnsweredAgainFromTheJournal) {
  road_->answer("vm-statuses", nlohmann::json::array({1, 2}));
  auto body = request("vm-statuses", params());
  road_->fail_publishes(true);
  auto failed = road_->process(road_->delivery(body.dump()), "lost-1");
  // Switched back before the first assertion, since a failing ASSERT leaves the test at once and
  // the shared Road would go on failing publishes for later tests.
  road_->fail_publishes(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), DispatcherError::Kind::AmqpError);
  // The result 200 is stored even though the publish failed, and replied stays false. That is what
  // lets the retry be answered from the row.
  EXPECT_EQ(row(body), "false 200");

  // The client retries: the stored answer, not a refusal, and now it counts as received.
  ASSERT_TRUE(road_->process(road_->delivery(body.dump()), "lost-2"));
  auto got = road_->replies("lost-2");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["result"]["data"], nlohmann::json::array({1, 2}));
  EXPECT_EQ(row(body), "true 200");
  EXPECT_EQ(road_->routed().back().request["id"], body["id"]);
}

TEST_F(Reply, MutatingMethodsAreAuditedByOutcome) {
  // Earlier tests may have left events, so positions below count from here.
  const auto before = road_->events().size();
  road_->answer("vms-stop", nlohmann::json::object());  // answered, not relayed
  road_->answer("vms-suspend", kRelayed);
  road_->answer("vms-remove", ndd::unexpected(DispatcherError::JsonRpcValidationError("no")));
  road_->answer("os-library-sync", ndd::unexpected(DispatcherError(ndd::error::AccessDenied{})));
  road_->answer("edge-start", ndd::unexpected(DispatcherError(ndd::error::ClusterError::EdgeDisabled())));
  road_->answer("vm-console", ndd::unexpected(DispatcherError::JsonRpcValidationError("no")));

  // Six requests give four events: the relayed suspend and the failed remove leave none. The order
  // matters, because the events are read by position: stop, library denial, edge gate, console.
  const std::vector<nlohmann::json> sent = {
      request("vms-stop", params({{"vm_id", 42}, {"name", "web"}})),
      request("vms-suspend", params({{"vm_id", 43}})),  // relayed: its callback audits it
      request("vms-remove", params({{"vm_id", 44}})),   // failures of vms-remove are not audited
      request("os-library-sync", params({{"library_id", 5}, {"item_name", "img"}})),
      request("edge-start", params({{"network_id", 9}})),
      request("vm-console", params({{"vm_id", "x"}, {"id", 7}})),
  };
  auto ctx_for = [](const nlohmann::json& b) { return road_->delivery(b.dump()); };
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_TRUE(road_->process(ctx_for(sent[i]), "aud-" + std::to_string(i)));

  auto events = road_->events();
  // An ASSERT rather than an EXPECT, because the references below would reach past the end if an
  // event were missing.
  ASSERT_EQ(events.size(), before + 4);
  using T = ndd::security_log::SecurityEventType;
  const auto& stop = events[before];
  EXPECT_EQ(stop.event_type, T::VmStopped);
  EXPECT_EQ(stop.result, "success");
  EXPECT_EQ(stop.user_id, uid_);
  EXPECT_EQ(stop.username, "carol");
  EXPECT_EQ(stop.object_type, "vm");
  EXPECT_EQ(stop.object_id, "42");
  EXPECT_EQ(stop.object_name, "web");
  EXPECT_EQ(stop.remote_ip, "10.1.2.3");
  EXPECT_EQ(stop.request_id->to_string(), sent[0]["id"].get<std::string>());
  EXPECT_EQ(stop.details, nlohmann::json({{"reason", "user_command"}}));

  const auto& denial = events[before + 1];
  // Access denied replaces the method's usual event type, and the details then name the method and
  // set denied instead of giving a reason.
  EXPECT_EQ(denial.event_type, T::AuthImageLibraryAccessDenied);
  EXPECT_EQ(denial.object_type, "os_library");
  EXPECT_EQ(denial.details, nlohmann::json({{"method", "os-library-sync"}, {"denied", true}, {"library_id", 5},
                                            {"item_name", "img"}}));

  const auto& gate = events[before + 2];
  // A disabled edge likewise gets its own type, but keeps the user_command reason and adds the
  // network id.
  EXPECT_EQ(gate.event_type, T::FeatureGateDenied);
  EXPECT_EQ(gate.result, "failure");
  EXPECT_EQ(gate.object_type, "edge");
  EXPECT_EQ(gate.details, nlohmann::json({{"reason", "user_command"}, {"network_id", 9}}));

  const auto& console = events[before + 3];
  EXPECT_EQ(console.event_type, T::VmConsoleAccess);
  EXPECT_EQ(console.result, "failure");
  // The vm_id "x" is not a number, so the object id falls back to the id field, 7.
  EXPECT_EQ(console.object_id, "7");
}

TEST(AuditEvent, ObjectFieldsByMethodFamily) {
  using ndd::road::build_audit_event;
  using T = ndd::security_log::SecurityEventType;
  const auto id = ndd::core::Uuid::random_v4();
  // Both ids are present: net_id 3 becomes the object, and network_id 9 is kept in the details.
  auto net = build_audit_event("net-set", {{"net_id", 3}, {"network_id", 9}}, T::ConfigNetworkModified, 2, {}, {}, id, true);
  EXPECT_EQ(net.object_type, "network");
  EXPECT_EQ(net.object_id, "3");
  EXPECT_EQ(net.details, nlohmann::json({{"network_id", 9}}));
  auto svc = build_audit_event("cluster-service-stop", {{"service_name", "ctl"}}, T::SystemClusterStateChanged, 2, {},
                               {}, id, true);
  EXPECT_EQ(svc.object_type, "node");
  // A service is known by name only, so "ctl" fills the object name and the id stays empty.
  EXPECT_FALSE(svc.object_id);
  EXPECT_EQ(svc.object_name, "ctl");
  // Params that are an array have no named fields to read; the event is still built, without
  // object type or details.
  auto arr = build_audit_event("user-create", nlohmann::json::array({1}), T::UserCreated, 2, {}, {}, id, true);
  EXPECT_FALSE(arr.object_type);
  EXPECT_FALSE(arr.details);
  auto pool = build_audit_event("vms-suspend-pool", nlohmann::json::object(), T::VmSuspended, 2, {}, {}, id, true);
  EXPECT_EQ(pool.object_type, "vm");
  EXPECT_FALSE(pool.object_id);
  // The pool variant of suspend is told apart by its reason, where a single stop above gives
  // user_command.
  EXPECT_EQ(pool.details, nlohmann::json({{"reason", "pool_operation"}}));
  // 18446744073709551615 is the largest unsigned 64-bit value and does not fit a signed one, and
  // 1.5 is not an integer. Neither is rounded or wrapped into an id, so the object id stays empty.
  auto big = build_audit_event("vm-set", {{"vm_id", 18446744073709551615ull}, {"id", 1.5}}, T::VmConfigChanged, 2, {},
                               {}, id, true);
  EXPECT_FALSE(big.object_id);
  // No event type means no audit: a failed vms-start is passed over, while a failed auth3 is
  // recorded.
  EXPECT_EQ(ndd::road::audit_event_type("vms-start", false), std::nullopt);
  EXPECT_EQ(ndd::road::audit_event_type("auth3", false), T::AuthLoginFailure);
}

}  // namespace

namespace {

// Many requests marking their rows at once: every row ends up marked, whichever request wrote
// which statement, and nothing is left queued once the last mark returned.
TEST_F(Reply, ConcurrentReplyMarksAllReachTheJournal) {
  constexpr int kRows = 200;
  std::vector<ndd::core::Uuid> ids;
  for (int i = 0; i < kRows; ++i) ids.push_back(ndd::core::Uuid::random_v4());
  std::string values;
  for (const auto& id : ids)
    values += (values.empty() ? "" : ", ") + ("('" + id.to_string() + "', now(), 'vm-list', false, 200, 1)");
  // All rows start with replied false and a result already stored, so a row that later reads true
  // can only have been changed by a mark.
  road_->db().exec("INSERT INTO management.api_request (id, ts, method, replied, process_result, an_user) VALUES " +
                   values);

  // Shared by all the coroutines below, so it has to outlive the join.
  ndd::completion::ReplyMarks marks(road_->services().postgres);
  boost::asio::thread_pool threads(4);
  // Atomic because completion handlers run on four threads at once.
  std::atomic<int> done{0};
  for (const auto& id : ids)
    boost::asio::co_spawn(threads, marks.mark(id), [&](std::exception_ptr) { done.fetch_add(1); });
  // Waits for every spawned mark to finish; before that, neither the counter nor pending would be
  // final.
  threads.join();
  // The handler ignores its exception, so this shows that all 200 marks ended, not that they
  // worked. The count in the database below shows that.
  EXPECT_EQ(done.load(), kRows);
  EXPECT_EQ(marks.pending(), 0u);
  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "'" : ",'") + id.to_string() + "'";
  // Restricted to these ids, as other tests leave replied rows in the same table.
  EXPECT_EQ(road_->db().scalar("SELECT count(*) FROM management.api_request WHERE replied AND id IN (" + list + ")"),
            std::to_string(kRows));
}

}  // namespace
