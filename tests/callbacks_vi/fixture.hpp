// What the VM agent reply suites share: one migrated cluster database, one migrated store
// database with the request stores on it, the management pool of the local broker and a client
// reply queue of the suite's own, as the VM agents' reply consumer has them. Requests are seeded
// as the methods leave them: a journal row, the job and the VM agent record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "callbacks/vi/mod.hpp"
#include "stores/callback_waiters.hpp"
#include "support/migrated_db.hpp"

namespace vi_test {

using nlohmann::json;
using Outcome = ndd::Result<void, ndd::error::DispatcherError>;

// A pending command as a method stores it.
struct Pending {
  std::string vi_method;
  std::optional<std::string> internal;  // the job's pending context
  bool journal_row = true;              // a client request (false: the dispatcher's own command)
  bool sync = true;
  std::optional<std::int32_t> vm_id;
  std::optional<std::int32_t> node_id;  // params.node_id
  std::int32_t jobs_required = 1;
  std::optional<std::string> parent;
  std::optional<std::int32_t> service_id;
  std::optional<std::string> edge_id;
  std::optional<std::int32_t> cm_role;
  bool store_job = true;
  bool store_vi = true;
};

class ViReplyTest : public ::testing::Test {
 public:
  static void drop_database() { db_ = nivaro_test::MigratedDatabase::Opened{}; }

 protected:
  static void SetUpTestSuite();
  void SetUp() override { ASSERT_EQ(*setup_error_, "") << "suite set-up failed"; }

  // The context a consumer hands to handle_vi_reply; `starter` starts an edge's VM.
  static ndd::callbacks::ReplyAreaContext context(ndd::callbacks::ServiceVmStarter starter = {});

  // A fresh rpc_id with what `p` asks for stored.
  static std::string seed(const Pending& p);
  // A journal row of a client request, its job (reply_to: the client queue).
  static std::string open_request(const std::string& method);
  static void store_job(const ndd::stores::JobRecord& job);

  static Outcome deliver_body(const std::string& rpc_id, const std::string& body,
                              ndd::callbacks::ServiceVmStarter starter = {});
  static Outcome deliver(const std::string& rpc_id, const json& reply, ndd::callbacks::ServiceVmStarter starter = {}) {
    return deliver_body(rpc_id, reply.dump(), std::move(starter));
  }
  // Delivers while a method waits on the rpc_id; what the method got.
  static ndd::stores::CallbackOutcome deliver_waited(const std::string& rpc_id, const json& reply);

  static std::vector<json> client_replies(const std::string& rpc_id);
  static bool job_exists(const std::string& rpc_id);
  static bool vi_exists(const std::string& rpc_id);

  // A user VM (id 30 or more) with its wanted status and binding; observed status 6 (stopping).
  static void make_vm(std::int32_t id, std::int32_t status, std::optional<std::int32_t> rhost,
                      std::optional<std::int32_t> last_node);
  // "status rhost last_node" of the VM, NULL as "-".
  static std::string vm_state(std::int32_t id);
  // A VM id no other test uses.
  static std::int32_t next_vm_id();

  static void exec(const std::string& sql) { db_.value()->exec(sql); }
  static std::string scalar(const std::string& sql) { return db_.value()->scalar(sql); }
  static std::string journal(const std::string& rpc_id, const std::string& column);
  static ndd::stores::RequestStores& stores();

 private:
  static inline std::optional<std::string> setup_error_;
  static inline nivaro_test::MigratedDatabase::Opened db_;
};

}  // namespace vi_test
