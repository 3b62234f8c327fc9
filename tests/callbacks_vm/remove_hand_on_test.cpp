// The VM agent removed the VM: the removal's hand-on to the storage agent is a follow-up command,
// and one that cannot go out fails in the storage publisher's words, the records left to the
// time-out.
#include <cstdint>
#include <string>

#include "fixture.hpp"

namespace vi_test {
namespace {

// No storage agents' host on this stand: the command finds no channel.
TEST_F(ViReplyTest, AHandOnToStorageThatCannotGoOutNamesTheStorageChannel) {
  const std::int32_t vm = next_vm_id();
  make_startable_vm(vm, 42);
  const std::string rpc_id = seed({.vi_method = "vms-remove", .vm_id = vm, .store_vi = false});
  ndd::stores::ViRecord record{.rpc_id = rpc_id, .method = "vms-remove", .vm_id = vm};
  record.params = json{{"id", vm}};
  record.jobs_required = 1;
  record.pool_guid = "4343";
  record.pool_name = "z43";
  store_vi(record);
  const auto out = deliver(rpc_id, json{{"result", {{"code", 1}}}});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().to_string().starts_with("AMQP error: Failed to get storage channel: "))
      << out.error().to_string();
  EXPECT_TRUE(no_client_reply(rpc_id));
  EXPECT_TRUE(job_exists(rpc_id));
  EXPECT_TRUE(vi_exists(rpc_id));
}

}  // namespace
}  // namespace vi_test
