// The stand of the suites around an agents' reply area: one migrated cluster database, one
// migrated store database with the request stores on it, the services context over both with the
// broker pools the suite names, a client reply queue on the management host, and what the frame
// hands to the audit and the orphan recorder, kept when the suite asks for it. The broker pools
// are process-wide, so the stand is set up once per process (by the first suite that asks) and
// taken down after the last test. Library: nivaro_test_reply_stand.
//
//   class SanReplyTest : public nivaro_test::ReplyStand {
//    protected:
//     static void SetUpTestSuite() {
//       stand_up({.name = "san_reply", .handler = &ndd::callbacks::unified_storage::handle_san_reply, .capture_audit = true});
//     }
//   };
//   TEST_F(SanReplyTest, X) {
//     const auto rpc_id = open_request("volume-create", std::nullopt);
//     ASSERT_TRUE(deliver(rpc_id, json{{"result", {{"code", 1}}}}));
//     EXPECT_EQ(client_replies(rpc_id).size(), 1u);
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "callbacks/shared/context.hpp"
#include "services/services.hpp"

namespace ndd::callbacks {
struct ReplyArea;
}
namespace ndd::core::runtime {
class TaskGroup;
}

namespace nivaro_rabbitmq {
struct Properties;
}

namespace nivaro_test {

class AgentSim;

using ReplyOutcome = ndd::Result<void, ndd::error::DispatcherError>;

// One reply of an area's queue as its consumer hands it over: the delivery's rpc_id and body.
using ReplyHandler = boost::asio::awaitable<ReplyOutcome> (*)(const ndd::callbacks::ReplyAreaContext& ctx,
                                                              std::string rpc_id, std::span<const std::uint8_t> body);

struct ReplyStandOptions {
  // The prefix of the databases, of the store folder and of the client queue.
  std::string name;
  // What deliver() hands a reply to.
  ReplyHandler handler = nullptr;
  // The broker pools opened (4 channels each) and named in the services' AMQP keys; the management
  // host is always the services' `amqp.mgmt`.
  std::vector<std::string> vhosts = {"mgmt_vhost"};
  // A client reply queue on the management host: the reply_to of the jobs the stand stores.
  bool client_queue = true;
  // The request stores' callback waiters, for replies a method waits for.
  bool callback_waiters = true;
  // Completions are audited into audited(); otherwise they are not audited.
  bool capture_audit = false;
  // Orphans are kept in orphans(); otherwise they go to the journal (record_orphan_reply).
  bool capture_orphans = false;
};

// How one reply is handed over; empty members keep the stand's defaults.
struct Delivery {
  // Writes the client reply; empty: to its reply_to through the management pool.
  ndd::callbacks::ClientReplyPublisher publisher = {};
  // Sends the dispatcher's own commands; empty: through the relay core to the broker.
  ndd::callbacks::CommandRelay relay = {};
  // With capture_orphans: this reply's orphans still go to the journal.
  bool real_orphans = false;
  // The frame of another area than the suite's handler; with `user_id`, the area the reply goes to.
  const ndd::callbacks::ReplyArea* area = nullptr;
  // The publisher's user as the broker validated it (needs `area`).
  std::optional<std::string> user_id = {};
  // Where the replied marks are gathered; none: each is written alone.
  std::shared_ptr<ndd::completion::ReplyMarks> reply_marks = {};
  // Counts a client reply that never went out.
  std::function<void()> count_reply_failure = {};
  // Where the area runs the work it leaves outside the delivery; none: the services' (none).
  std::shared_ptr<ndd::core::runtime::TaskGroup> tasks = {};
  // Where a refused receive of an image import goes; none: dropped.
  ndd::background::image_import::ImportEventChannel* import_events = nullptr;
};

class ReplyStand : public ::testing::Test {
 public:
  // An outcome the handlers handed to the audit, with whether it succeeded.
  struct Audited {
    ndd::db::entities::api_request::AuditSubject subject;
    bool success;
  };

 protected:
  // Sets the stand up unless this process already has one; `then` runs once after it (rows of the
  // suite's area, agents, exchanges, the config). A non-empty text of `then` is the failure every
  // test then reports.
  static void stand_up(const ReplyStandOptions& options, const std::function<std::string()>& then = {});
  // Fails the test when the stand could not be set up.
  void SetUp() override;

  static ndd::services::Services& services();
  static ndd::stores::RequestStores& stores();
  // The client reply queue.
  static AgentSim& client();
  // The store database's file.
  static std::string store_file();
  // Kept until the stand is taken down, before the stand itself (last kept, first gone).
  template <class T>
  static T& keep(std::unique_ptr<T> thing) {
    T& kept = *thing;
    keep_erased(std::shared_ptr<void>(std::move(thing)));
    return kept;
  }
  // The properties of a command the dispatcher publishes to an agent: JSON, persistent, the
  // correlation id and reply_to given, no headers.
  static nivaro_rabbitmq::Properties command_properties(const std::string& correlation_id, const std::string& reply_to);
  // A durable direct exchange on `vhost` (its pool open); the error, "" once declared.
  static std::string declare_exchange(const std::string& vhost, const std::string& exchange);

  // The context a consumer hands to its area.
  static ndd::callbacks::ReplyAreaContext context(Delivery how = {});
  static ReplyOutcome deliver_body(const std::string& rpc_id, const std::string& body, Delivery how = {});
  static ReplyOutcome deliver(const std::string& rpc_id, const nlohmann::json& reply, Delivery how = {}) {
    return deliver_body(rpc_id, reply.dump(), std::move(how));
  }
  // Delivers `reply` while a method waits on the rpc_id; what the method got.
  static ndd::stores::CallbackOutcome deliver_waited(const std::string& rpc_id, const nlohmann::json& reply,
                                                     Delivery how = {});

  // A fresh rpc_id with its open journal row and its job (reply_to: the client queue).
  static std::string open_request(const std::string& method, std::optional<std::string> internal = std::nullopt,
                                  bool sync = true);
  // The open journal row of a client request, claimed by this instance (claim).
  static void journal_row(const std::string& rpc_id, const std::string& method);
  // The claim this instance (the instance name of services().config) makes of a request it journals.
  static void claim(const std::string& rpc_id);
  static void store_job(const ndd::stores::JobRecord& job);
  // A job without journal row or VM agent record (reply_to: the client queue).
  static void store_job(const std::string& rpc_id, const std::string& method,
                        std::optional<std::string> internal = std::nullopt);
  static void store_vi(const ndd::stores::ViRecord& record);
  // A VM agent record waiting for one reply.
  static void store_vi(const std::string& rpc_id, const std::string& method);
  static bool job_exists(const std::string& rpc_id);
  static bool vi_exists(const std::string& rpc_id);

  // The client's messages for `rpc_id` among all that were published to its queue so far.
  static std::vector<nlohmann::json> client_replies(const std::string& rpc_id);
  // No message for `rpc_id` was published to the client's queue so far.
  static bool no_client_reply(const std::string& rpc_id) { return client_replies(rpc_id).empty(); }

  // SQL on the cluster database.
  static void exec(const std::string& sql);
  // The cluster database's URL, for a connection of a test's own.
  static std::string db_url();
  static std::string scalar(const std::string& sql);
  // The journal row's column as text ("" for NULL).
  static std::string journal(const std::string& rpc_id, const std::string& column);
  // From here the journal refuses to record an outcome of `rpc_id` (a trigger on its row raises),
  // until accept_outcomes().
  static void refuse_outcome_of(const std::string& rpc_id);
  static void accept_outcomes();

  // With capture_audit: the outcomes audited for `rpc_id`, in order.
  static std::vector<Audited> audited(const std::string& rpc_id);
  // With capture_orphans: the orphan contexts recorded for `rpc_id`, in order.
  static std::vector<std::string> orphans(const std::string& rpc_id);

 private:
  static void keep_erased(std::shared_ptr<void> thing);
};

}  // namespace nivaro_test
