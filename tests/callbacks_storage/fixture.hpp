// What the storage reply suites share: one migrated cluster database, one migrated store database
// with the request stores on it, the management pool of the local broker and a client reply
// queue of the suite's own, as the storage reply consumer would have them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "callbacks/storage/mod.hpp"
#include "support/agent_sim.hpp"
#include "support/migrated_db.hpp"

namespace stor_test {

using nlohmann::json;
using Outcome = ndd::Result<void, ndd::error::DispatcherError>;

class StorageReplyTest : public ::testing::Test {
 public:
  // An outcome the handlers handed to the audit, with whether it succeeded.
  struct Audited {
    ndd::db::entities::api_request::AuditSubject subject;
    bool success;
  };

  // Drops the suite's database while the process is whole: a static destructor would run after
  // the TLS library has been torn down at exit.
  static void drop_database() { db_ = nivaro_test::MigratedDatabase::Opened{}; }

 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override { ASSERT_EQ(*setup_error_, "") << "suite set-up failed"; }

  // The context a consumer hands to handle_storage_reply; `publisher` replaces the broker writer.
  // Orphans are recorded in orphans() unless `real_orphans` keeps them in the journal.
  static ndd::callbacks::ReplyAreaContext context(ndd::callbacks::ClientReplyPublisher publisher = {},
                                                  bool real_orphans = false);

  // A fresh rpc_id with its open journal row and its job (reply_to: the client queue).
  static std::string open_request(const std::string& method, std::optional<std::string> internal, bool sync = true);
  static Outcome deliver_body(const std::string& rpc_id, const std::string& body,
                              ndd::callbacks::ClientReplyPublisher publisher = {}, bool real_orphans = false);
  static Outcome deliver(const std::string& rpc_id, const json& reply) { return deliver_body(rpc_id, reply.dump()); }

  // The client's messages for `rpc_id` among all that were published to its queue so far.
  static std::vector<json> client_replies(const std::string& rpc_id);
  // No message for `rpc_id` was published to the client's queue so far.
  static bool no_client_reply(const std::string& rpc_id);

  static bool job_exists(const std::string& rpc_id);
  static bool vi_exists(const std::string& rpc_id);
  static void store_vi(const std::string& rpc_id, const std::string& method);
  // A job without journal row or VM agent record.
  static void store_job(const std::string& rpc_id, const std::string& method,
                        std::optional<std::string> internal = std::nullopt);
  // The orphan contexts recorded for `rpc_id`, in order.
  static std::vector<std::string> orphans(const std::string& rpc_id);
  // Delivers `reply` while a method waits on the rpc_id; what the method got.
  static ndd::stores::CallbackOutcome deliver_waited(const std::string& rpc_id, const json& reply);
  static void exec(const std::string& sql) { db_.value()->exec(sql); }
  static std::string scalar(const std::string& sql) { return db_.value()->scalar(sql); }
  // The journal row's column as text ("" for NULL).
  static std::string journal(const std::string& rpc_id, const std::string& column);

  static ndd::stores::RequestStores& stores();

  // The outcomes audited for `rpc_id`, in order.
  static std::vector<Audited> audited(const std::string& rpc_id);


 private:
  static inline std::optional<std::string> setup_error_;
  static inline nivaro_test::MigratedDatabase::Opened db_;
};

}  // namespace stor_test
