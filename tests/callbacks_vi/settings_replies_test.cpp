// The replies to the settings a method wrote ahead of its command: what each answers, what it
// puts back, whether it releases the VM lock and forgets the VM's cached configuration check.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixture.hpp"
#include "support/run.hpp"
#include "stores/contexts/vm.hpp"
#include "stores/request_stores.hpp"
#include "stores/vm_check_cache.hpp"

namespace vi_test {
namespace {

using S = ndd::stores::contexts::PrevVmSetting;

const json kOk = {{"result", {{"code", 1}, {"data", json::object()}}}};
// A result without a code; the rate limit case that delivers it expects the client to be answered
// with code 1 all the same.
const json kOkWithoutCode = {{"result", {{"data", json::object()}}}};
const json kRefused = {{"error", {{"code", -17}, {"message", "refused"}}}};
// Code -3 does not mean the same to every method: cpu priority still answers an error and puts the
// old value back, while the vcpu class answers it as a result.
const json kNotRunning = {{"error", {{"code", -3}, {"message", "not running"}}}};

class SettingsReplies : public ViReplyTest {};

// Each case gets a VM of its own, is seeded and delivered once, and is then checked on the
// client's answer, the journal, the VM row, the cached check and the stored records, so a handler
// that does too much fails as surely as one that does too little.
TEST_F(SettingsReplies, EachAnswersRevertsUnlocksAndForgetsAsItsMethodAsks) {
  struct Case {
    const char* name;
    const char* method;
    bool with_vm;
    std::optional<S> carrier;  // the setting written, on cpu_priority; none: no carrier
    json reply;
    json result;               // the client's "result"; null: an error answer
    const char* cpu_priority;  // after the reply (the method wrote 9 over 4)
    bool unlocked;
    bool forgotten;
  };
  // The put-back depends on applied matching the row. The row holds 9, so applied 9 with prev 4
  // ends at 4; the case with applied 8 finds a later value and leaves the 9 alone.
  const S cpu{S::CpuPriority{.applied = 9, .prev = 4}};
  const json limit_failed = {{"message", "Rate limit has been set, but running instance update failed."}};
  const Case cases[] = {
      {"vm-set refused: nothing put back, check kept", "vm-set", true, cpu, kRefused, nullptr, "9", false, false},
      {"vm-set applied: check forgotten", "vm-set", true, std::nullopt, kOk, {{"code", 1}, {"data", json::object()}},
       "9", false, true},
      {"disk label refused without a VM: nothing", "vm-disk-set-label", false, cpu, kRefused, nullptr, "9", false,
       false},
      {"rate limit (disk) refused: unlocked, result 11", "vm-ratelimit-disk", true, cpu, kRefused,
       {{"code", 11}, {"data", limit_failed}}, "9", true, false},
      {"rate limit (nic) refused: unlocked, result 10", "vm-ratelimit-nic", true, std::nullopt, kRefused,
       {{"code", 10}, {"data", limit_failed}}, "9", true, false},
      {"rate limit applied without a code: 1", "vm-ratelimit-nic", true, std::nullopt, kOkWithoutCode,
       {{"code", 1}, {"data", json::object()}}, "9", true, true},
      {"cpu priority refused: put back", "vms-cpu-priority", true, cpu, kRefused, nullptr, "4", false, false},
      {"cpu priority refused after a later change: left", "vms-cpu-priority", true,
       S{S::CpuPriority{.applied = 8, .prev = 4}}, kRefused, nullptr, "9", false, false},
      {"cpu priority -3: put back", "vms-cpu-priority", true, cpu, kNotRunning, nullptr, "4", false, false},
      {"vcpu class -3 without a VM: a result naming VM 0", "vms-vcpu-class", false, std::nullopt, kNotRunning,
       {{"code", 1}, {"data", {{"message", "vCPU class modified while VM id==0 was not running"}}}}, "9", false,
       false},
      {"balloon refused, no lock taken by it: the lock stays", "vms-balloon", true, std::nullopt, kRefused, nullptr,
       "9", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = next_vm_id();
    make_vm(vm, 3, std::nullopt, std::nullopt);
    // The row starts as if the method had already run: priority 9 and locked. After the reply "9"
    // and "t" therefore mean untouched, while "4" and "f" can come from the handler alone.
    exec(fmt::format("UPDATE vm.machine SET cpu_priority = 9, locked = true WHERE id = {}", vm));
    stores().check_results().cache_config_check_result(vm, {.status = "match", .actual_hash = "h"});

    // A case without a VM still makes the row and the cache entry, so the checks below show that
    // neither was touched.
    const std::string rpc_id = seed({.vi_method = c.method, .vm_id = c.with_vm ? std::optional(vm) : std::nullopt});
    // seed stores the record without a carrier, so it is read back, given params with the VM and
    // the previous setting, and stored again. This has to happen before the delivery, which
    // removes the record.
    if (c.carrier) {
      auto record = nivaro_test::run(stores().vi().get(rpc_id));
      ASSERT_TRUE(record && *record);
      json carrier = {{"vm_id", vm}};
      ndd::stores::contexts::attach_prev_vm_setting(carrier, *c.carrier);
      (*record)->params = carrier;
      store_vi(**record);
    }
    ASSERT_TRUE(deliver(rpc_id, c.reply));
    const auto replies = client_replies(rpc_id);
    ASSERT_EQ(replies.size(), 1u);
    if (c.result.is_null()) {
      EXPECT_TRUE(replies[0].contains("error")) << replies[0];
    } else {
      EXPECT_EQ(replies[0].value("result", json()), c.result);
    }
    // The journal outcome is 3 for refused and applied replies alike.
    EXPECT_EQ(journal(rpc_id, "process_result"), "3");
    EXPECT_EQ(scalar(fmt::format("SELECT cpu_priority FROM vm.machine WHERE id = {}", vm)), c.cpu_priority);
    EXPECT_EQ(scalar(fmt::format("SELECT locked FROM vm.machine WHERE id = {}", vm)), c.unlocked ? "f" : "t");
    EXPECT_EQ(!stores().check_results().check_result_cache_get(vm).has_value(), c.forgotten);
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
  }
}

}  // namespace
}  // namespace vi_test
