// The VM agent's answer to a new VM's "vms-create": only the reply that completes the count
// decides; an error marks the VM failed (a lock its job did not take stays); the client gets one
// answer.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace vi_test {
namespace {

class CreateReplies : public ViReplyTest {};

// Every case stores a command that needs a single reply, so the one delivered completes it. An
// error reply passes on its code and message, with 0 or "There is some error" standing in for a
// part that is missing or has the wrong type: code 5.5 becomes 0 while its message "x" is kept. A
// success reply still ends as error -707 when no VM row is found.
TEST_F(CreateReplies, TheCompletingReplyDecides) {
  struct Case {
    const char* name;
    json reply;
    bool vm_row;  // a VM row exists for the record's vm_id
    bool has_vm_id = true;
    std::int64_t code;
    std::string message;  // "{vm}" for the VM's id
  };
  const Case cases[] = {
      {"an error that is null", json{{"error", nullptr}}, true, true, 0, "There is some error"},
      {"the agent's error", json{{"error", {{"code", -12}, {"message", "bhyve failed"}}}}, true, true, -12,
       "bhyve failed"},
      {"a code that is no integer", json{{"error", {{"code", 5.5}, {"message", "x"}}}}, true, true, 0, "x"},
      {"success, but the VM is gone", json{{"result", {{"code", 1}}}}, false, true, -707,
       "VM {vm} not found after creation"},
      {"success without the record's VM", json{{"result", json::object()}}, false, false, -707,
       "VM 0 not found after creation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = next_vm_id();
    if (c.vm_row) {
      make_vm(vm, 10, std::nullopt, std::nullopt);
      // The lock is set straight in the table and the seeded job knows nothing of it, so it must
      // still be there after the failure has been handled.
      exec("UPDATE vm.machine SET locked = true WHERE id = " + std::to_string(vm));
    }
    // Without a vm_id in the job and record the message names VM 0; an id whose row is absent is
    // named itself.
    const auto rpc_id = seed({.vi_method = "vms-create", .vm_id = c.has_vm_id ? std::optional(vm) : std::nullopt});
    ASSERT_TRUE(deliver(rpc_id, c.reply));
    auto replies = client_replies(rpc_id);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].at("error").at("code"), c.code);
    std::string message = c.message;
    if (auto at = message.find("{vm}"); at != std::string::npos) message.replace(at, 4, std::to_string(vm));
    EXPECT_EQ(replies[0].at("error").at("message"), message);
    EXPECT_EQ(journal(rpc_id, "process_result"), "3");
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
    if (c.vm_row) {
      // make_vm left this row at 6/50, so 16/100 shows that handling the reply wrote the failure.
      EXPECT_EQ(scalar("SELECT status_id || '/' || progress FROM vm.status_map WHERE vm_id = " + std::to_string(vm)),
                "16/100");
      EXPECT_EQ(scalar("SELECT coalesce(locked, false) FROM vm.machine WHERE id = " + std::to_string(vm)), "t");
    }
  }
}

TEST_F(CreateReplies, EarlierRepliesOnlyCountAndAnAsyncRequestGetsNoMessage) {
  const std::int32_t vm = next_vm_id();
  make_vm(vm, 10, std::nullopt, std::nullopt);
  // Two replies are needed, so the first error leaves the job and record in place, the outcome
  // unset and the observed status at 6.
  const auto rpc_id = seed({.vi_method = "vms-create", .sync = false, .vm_id = vm, .jobs_required = 2});
  ASSERT_TRUE(deliver(rpc_id, json{{"error", {{"code", -1}, {"message", "first"}}}}));
  EXPECT_TRUE(job_exists(rpc_id));
  EXPECT_TRUE(vi_exists(rpc_id));
  EXPECT_EQ(journal(rpc_id, "process_result"), "");
  EXPECT_EQ(scalar("SELECT status_id FROM vm.status_map WHERE vm_id = " + std::to_string(vm)), "6");

  ASSERT_TRUE(deliver(rpc_id, json{{"error", {{"code", -2}, {"message", "second"}}}}));
  EXPECT_TRUE(no_client_reply(rpc_id));
  EXPECT_EQ(journal(rpc_id, "process_result"), "3");
  // The journal keeps the completing reply's text, here the only place the outcome of a request
  // with sync false can be read.
  EXPECT_NE(journal(rpc_id, "response").find("second"), std::string::npos);
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_FALSE(vi_exists(rpc_id));
}

}  // namespace
}  // namespace vi_test
