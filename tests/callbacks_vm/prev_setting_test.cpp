// The previous value of a VM setting kept in a request's params, and its compare-and-set revert
// when the VM agent reports a failure.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <nivaro_observability/testing.hpp>

#include "domain/vm/reverts.hpp"
#include "db/pool.hpp"
#include "fixture.hpp"
#include "services/services.hpp"
#include "stores/contexts/vm.hpp"
#include "support/run.hpp"

namespace vi_test {
namespace {

using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_observability::testing::value_as;
using ndd::stores::contexts::PrevVmSetting;
using S = PrevVmSetting;

// The revert reports under the first target, the record's reader and writer under the second.
// Captures run at Trace level and may hold other lines, so the tests filter by these exact
// strings.
constexpr std::string_view kCallbacksLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks";
constexpr std::string_view kPrevSettingLogTarget = "nivaro_dedezu_dispatcher::methods::vm::prev_vm_setting";
// One line covers three situations: no params at all, params without a record, and a record the
// reader refuses.
constexpr const char* kNoCarrier = "revert_speculative_vm_setting: no carrier in vi record, setting left as is";
// This is logged whenever the row still held the applied value, even if the previous value is the
// same one.
constexpr const char* kRestored = "revert_speculative_vm_setting: restored previous value";
constexpr const char* kLeft = "revert_speculative_vm_setting: value already changed, left as is";

// Unset values are written as null and not left out, so "applied nothing" stays visible in the
// text. The guid travels as a string: 18446744073709551615 is the largest unsigned 64-bit number
// and would not fit a signed one.
TEST(PrevVmSettingRecord, WrittenWithEveryMemberInKeyOrderAndReadBack) {
  const struct {
    PrevVmSetting setting;
    const char* text;
  } kCases[] = {
      {{S::Balloon{.applied = std::nullopt, .prev = 4096}}, R"({"applied":null,"kind":"balloon","prev":4096})"},
      {{S::CpuPriority{.applied = 3, .prev = 1}}, R"({"applied":3,"kind":"cpu_priority","prev":1})"},
      {{S::VcpuClass{.applied = -2, .prev = 0}}, R"({"applied":-2,"kind":"vcpu_class","prev":0})"},
      {{S::DiskLabel{.applied = "data", .guid = "18446744073709551615", .prev = std::nullopt}},
       R"({"applied":"data","guid":"18446744073709551615","kind":"disk_label","prev":null})"},
      {{S::PortRatelimit{.applied = 200, .port_id = 801, .prev = std::nullopt}},
       R"({"applied":200,"kind":"port_ratelimit","port_id":801,"prev":null})"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.setting.to_json().dump(), c.text);
    // Reading the expected text, not the output of to_json, checks the reader on its own.
    EXPECT_EQ(PrevVmSetting::from_json(nlohmann::json::parse(c.text)), c.setting) << c.text;
  }
}

// The kinds differ in what they demand. A balloon record may lack both values, cpu_priority and
// vcpu_class need integers for both, a disk label needs a string guid and a port rate limit needs
// its port_id. Numbers are strict: 1.0 is no integer, and 2147483648 is one more than 32 bits
// hold, while a balloon takes 9223372036854775807. Kinds match by exact case, and unknown members
// such as "extra" are ignored.
TEST(PrevVmSettingRecord, TheCarrierGivesNoneForAnythingTheReaderRefuses) {
  const struct {
    std::optional<std::string> carrier;
    std::optional<PrevVmSetting> read;
  } kCases[] = {
      {std::nullopt, std::nullopt},
      {R"([{"kind":"balloon"}])", std::nullopt},
      {R"("prev_setting")", std::nullopt},
      {R"({"vm_id":31})", std::nullopt},
      {R"({"prev_setting":null})", std::nullopt},
      {R"({"prev_setting":[null,null]})", std::nullopt},
      {R"({"prev_setting":{"kind":"Balloon","prev":1,"applied":2}})", std::nullopt},
      {R"({"prev_setting":{"prev":1,"applied":2}})", std::nullopt},
      {R"({"prev_setting":{"kind":"vcpu_class","prev":1}})", std::nullopt},
      {R"({"prev_setting":{"kind":"cpu_priority","prev":1,"applied":null}})", std::nullopt},
      {R"({"prev_setting":{"kind":"cpu_priority","prev":1.0,"applied":2}})", std::nullopt},
      {R"({"prev_setting":{"kind":"cpu_priority","prev":2147483648,"applied":2}})", std::nullopt},
      {R"({"prev_setting":{"kind":"balloon","prev":"1"}})", std::nullopt},
      {R"({"prev_setting":{"kind":"disk_label","prev":"a"}})", std::nullopt},
      {R"({"prev_setting":{"kind":"disk_label","guid":5}})", std::nullopt},
      {R"({"prev_setting":{"kind":"port_ratelimit","prev":5,"applied":6}})", std::nullopt},
      {R"({"prev_setting":{"kind":"balloon"},"vm_id":31})", PrevVmSetting{S::Balloon{}}},
      {R"({"prev_setting":{"kind":"balloon","prev":9223372036854775807,"applied":null,"extra":[1]}})",
       PrevVmSetting{S::Balloon{.applied = std::nullopt, .prev = 9223372036854775807}}},
      {R"({"prev_setting":{"kind":"vcpu_class","prev":-1,"applied":2147483647}})",
       PrevVmSetting{S::VcpuClass{.applied = 2147483647, .prev = -1}}},
      {R"({"prev_setting":{"kind":"disk_label","guid":"abc"}})", PrevVmSetting{S::DiskLabel{.guid = "abc"}}},
      {R"({"prev_setting":{"kind":"port_ratelimit","port_id":7,"applied":0}})",
       PrevVmSetting{S::PortRatelimit{.applied = 0, .port_id = 7}}},
  };
  for (const auto& c : kCases) {
    // A missing carrier is passed as an empty optional, which is not the same as a JSON null.
    const auto carrier = c.carrier ? std::optional(nlohmann::json::parse(*c.carrier)) : std::nullopt;
    EXPECT_EQ(PrevVmSetting::from_carrier(carrier), c.read) << c.carrier.value_or("(none)");
  }
}

// Attaching changes the carrier in place. It either sets the whole prev_setting member, dropping
// an older one instead of merging with it, or leaves the carrier as it was and logs one line.
// Other members such as vm_id survive in both cases.
TEST(PrevVmSettingRecord, AttachingReplacesTheMemberOrLeavesTheCarrierAsItWas) {
  const PrevVmSetting cpu{S::CpuPriority{.applied = 3, .prev = 1}};
  // The byte 0xff is not valid UTF-8, so this label cannot be written as JSON text. It brings
  // about the encoding failure with a carrier that is otherwise fine.
  const PrevVmSetting bad_text{S::DiskLabel{.applied = std::string("\xff"), .guid = "5"}};
  const struct {
    const char* carrier;
    const PrevVmSetting* setting;
    const char* after;
    bool logged;
  } kCases[] = {
      {R"({"vm_id":31})", &cpu, R"({"prev_setting":{"applied":3,"kind":"cpu_priority","prev":1},"vm_id":31})", false},
      {R"({"prev_setting":{"kind":"balloon"},"vm_id":31})", &cpu,
       R"({"prev_setting":{"applied":3,"kind":"cpu_priority","prev":1},"vm_id":31})", false},
      {R"([31])", &cpu, R"([31])", true},
      {R"({"vm_id":31})", &bad_text, R"({"vm_id":31})", true},
  };
  for (const auto& c : kCases) {
    ScopedCapture capture(Level::Trace);
    // Parsed anew for each case, as the call modifies it.
    auto carrier = nlohmann::json::parse(c.carrier);
    ndd::stores::contexts::attach_prev_vm_setting(carrier, *c.setting);
    EXPECT_EQ(carrier.dump(), c.after) << c.carrier;
    std::vector<std::string> lines;
    for (const auto& e : capture.events())
      if (e.target == kPrevSettingLogTarget) lines.push_back(e.message);
    // This has to stop the test on a mismatch, because the next line reads lines[0].
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << c.carrier;
    if (c.logged) EXPECT_TRUE(lines[0].starts_with("prev_vm_setting: failed to encode carrier: ")) << lines[0];
  }
}

// Runs the revert against real tables. Its helper returns the logged messages, so a case can check
// the reported outcome and the column's value separately.
class PrevSettingRevert : public ViReplyTest {
 protected:
  static void SetUpTestSuite() {
    // The base sets up the stand that exec works on, so it has to run before the insert.
    ViReplyTest::SetUpTestSuite();
    // The port cases put their ports in this network, 4900. The conflict clause lets the suite run
    // where the row exists already.
    exec("INSERT INTO network.network_instance (id, net_cidr) VALUES (4900, '10.49.0.0/24') "
         "ON CONFLICT DO NOTHING");
  }

  // What the revert logged under its two targets, in order; the callbacks' lines must carry the
  // context and the VM id.
  static std::vector<std::string> revert(const std::optional<nlohmann::json>& carrier, std::int32_t vm_id) {
    // Opened before the call and read after the coroutine has ended, so that no line of the revert
    // is missed.
    ScopedCapture capture(Level::Trace);
    nivaro_test::run(
        ndd::domain::vm::revert_speculative_vm_setting(services().postgres, "VI_REPLY_GENERIC", carrier, vm_id));
    std::vector<std::string> lines;
    // Messages from both targets go into one list in the order they were logged. The bad guid case
    // relies on this: the reader's complaint comes first, then the "left as is" line.
    for (const auto& e : capture.events()) {
      if (e.target == kCallbacksLogTarget) {
        EXPECT_EQ(value_as<std::string>(e.field("context")), "VI_REPLY_GENERIC") << e.message;
        EXPECT_EQ(value_as<std::int64_t>(e.field("vm_id")), vm_id) << e.message;
        lines.push_back(e.message);
      } else if (e.target == kPrevSettingLogTarget) {
        lines.push_back(e.message);
      }
    }
    return lines;
  }
};

// Each case: {vm} is a fresh VM (modified long ago), {guid} a dataset and {port} a port of its own.
// `value` reads the column the setting undoes; `stamped`: the VM's modified moved.
TEST_F(PrevSettingRevert, PutsThePreviousValueBackOnlyWhileTheRowHoldsTheAppliedOne) {
  // A value is put back only if the column equals `applied`, and NULL counts as a value there:
  // applied null matches a NULL balloon, while applied 8192 does not. A restored CPU priority,
  // vCPU class or port limit also moves the VM's modified time; a balloon or disk label does not,
  // nor does a revert that leaves the value. The disk guid is compared as a number: for VM 1000,
  // "7710000E-1" is 771000. A dataset of type 1 is not touched.
  const struct {
    const char* name;
    const char* state;  // SQL run before
    std::optional<std::string> carrier;
    const char* value;  // SQL reading the column
    const char* value_after;
    std::vector<std::string> lines;
    bool stamped = false;
    bool twice = false;  // a second revert changes nothing
    bool vm_missing = false;
  } kCases[] = {
      {"no params", "UPDATE vm.machine SET cpu_priority = 3 WHERE id = {vm}", std::nullopt,
       "SELECT cpu_priority FROM vm.machine WHERE id = {vm}", "3", {kNoCarrier}},
      {"params without a record", "UPDATE vm.machine SET cpu_priority = 3 WHERE id = {vm}", R"({"vm_id":{vm}})",
       "SELECT cpu_priority FROM vm.machine WHERE id = {vm}", "3", {kNoCarrier}},
      {"record that does not read", "UPDATE vm.machine SET balloon_bytes_req = 2 WHERE id = {vm}",
       R"({"prev_setting":{"kind":"Balloon","prev":1,"applied":2}})",
       "SELECT balloon_bytes_req FROM vm.machine WHERE id = {vm}", "2", {kNoCarrier}},
      {"balloon applied null on NULL", "UPDATE vm.machine SET balloon_bytes_req = NULL WHERE id = {vm}",
       R"({"prev_setting":{"kind":"balloon","prev":4096,"applied":null}})",
       "SELECT balloon_bytes_req FROM vm.machine WHERE id = {vm}", "4096", {kRestored}, false, true},
      {"balloon prev absent", "UPDATE vm.machine SET balloon_bytes_req = 8192 WHERE id = {vm}",
       R"({"prev_setting":{"kind":"balloon","applied":8192}})",
       "SELECT coalesce(balloon_bytes_req::text, 'NULL') FROM vm.machine WHERE id = {vm}", "NULL", {kRestored}},
      {"balloon applied against NULL", "UPDATE vm.machine SET balloon_bytes_req = NULL WHERE id = {vm}",
       R"({"prev_setting":{"kind":"balloon","prev":1024,"applied":8192}})",
       "SELECT coalesce(balloon_bytes_req::text, 'NULL') FROM vm.machine WHERE id = {vm}", "NULL", {kLeft}},
      {"balloon changed since", "UPDATE vm.machine SET balloon_bytes_req = 1024 WHERE id = {vm}",
       R"({"prev_setting":{"kind":"balloon","prev":4096,"applied":8192}})",
       "SELECT balloon_bytes_req FROM vm.machine WHERE id = {vm}", "1024", {kLeft}},
      {"cpu priority", "UPDATE vm.machine SET cpu_priority = 3 WHERE id = {vm}",
       R"({"prev_setting":{"kind":"cpu_priority","prev":1,"applied":3}})",
       "SELECT cpu_priority FROM vm.machine WHERE id = {vm}", "1", {kRestored}, true, true},
      {"cpu priority changed since", "UPDATE vm.machine SET cpu_priority = 5 WHERE id = {vm}",
       R"({"prev_setting":{"kind":"cpu_priority","prev":1,"applied":3}})",
       "SELECT cpu_priority FROM vm.machine WHERE id = {vm}", "5", {kLeft}},
      {"cpu priority against NULL", "UPDATE vm.machine SET cpu_priority = NULL WHERE id = {vm}",
       R"({"prev_setting":{"kind":"cpu_priority","prev":1,"applied":3}})",
       "SELECT coalesce(cpu_priority::text, 'NULL') FROM vm.machine WHERE id = {vm}", "NULL", {kLeft}},
      {"vcpu class", "UPDATE vm.machine SET vcpu_class = 2 WHERE id = {vm}",
       R"({"prev_setting":{"kind":"vcpu_class","prev":0,"applied":2}})",
       "SELECT vcpu_class FROM vm.machine WHERE id = {vm}", "0", {kRestored}, true},
      {"vcpu class prev equal to applied", "UPDATE vm.machine SET vcpu_class = 2 WHERE id = {vm}",
       R"({"prev_setting":{"kind":"vcpu_class","prev":2,"applied":2}})",
       "SELECT vcpu_class FROM vm.machine WHERE id = {vm}", "2", {kRestored}, true},
      {"vcpu class against NULL", "UPDATE vm.machine SET vcpu_class = NULL WHERE id = {vm}",
       R"({"prev_setting":{"kind":"vcpu_class","prev":0,"applied":2}})",
       "SELECT coalesce(vcpu_class::text, 'NULL') FROM vm.machine WHERE id = {vm}", "NULL", {kLeft}},
      {"disk label", "INSERT INTO storage.dataset (guid, name, type, ud_name) VALUES ({guid}, 'd', 3, 'new')",
       R"({"prev_setting":{"kind":"disk_label","guid":"{guid}","prev":null,"applied":"new"}})",
       "SELECT coalesce(ud_name, 'NULL') FROM storage.dataset WHERE guid = {guid}", "NULL", {kRestored}, false,
       true},
      {"disk label guid in scientific notation",
       "INSERT INTO storage.dataset (guid, name, type, ud_name) VALUES ({guid}, 'd', 3, NULL)",
       R"({"prev_setting":{"kind":"disk_label","guid":"{guid}0E-1","prev":"old","applied":null}})",
       "SELECT ud_name FROM storage.dataset WHERE guid = {guid}", "old", {kRestored}},
      {"disk label of a dataset that is no disk",
       "INSERT INTO storage.dataset (guid, name, type, ud_name) VALUES ({guid}, 'd', 1, 'new')",
       R"({"prev_setting":{"kind":"disk_label","guid":"{guid}","prev":"old","applied":"new"}})",
       "SELECT ud_name FROM storage.dataset WHERE guid = {guid}", "new", {kLeft}},
      {"disk label guid that is no number",
       "INSERT INTO storage.dataset (guid, name, type, ud_name) VALUES ({guid}, 'd', 3, 'new')",
       R"({"prev_setting":{"kind":"disk_label","guid":"abc","prev":"old","applied":"new"}})",
       "SELECT ud_name FROM storage.dataset WHERE guid = {guid}", "new",
       {"prev_vm_setting: bad disk guid in carrier guid=abc: invalid decimal number", kLeft}},
      {"port rate limit", "INSERT INTO network.vale_port (id, network_id, ratelimit_mbits) VALUES ({port}, 4900, 200)",
       R"({"prev_setting":{"kind":"port_ratelimit","port_id":{port},"prev":100,"applied":200}})",
       "SELECT ratelimit_mbits FROM network.vale_port WHERE id = {port}", "100", {kRestored}, true, true},
      {"port rate limit changed since",
       "INSERT INTO network.vale_port (id, network_id, ratelimit_mbits) VALUES ({port}, 4900, 300)",
       R"({"prev_setting":{"kind":"port_ratelimit","port_id":{port},"prev":100,"applied":200}})",
       "SELECT ratelimit_mbits FROM network.vale_port WHERE id = {port}", "300", {kLeft}},
      {"port rate limit of a VM that is gone",
       "INSERT INTO network.vale_port (id, network_id, ratelimit_mbits) VALUES ({port}, 4900, NULL)",
       R"({"prev_setting":{"kind":"port_ratelimit","port_id":{port},"prev":100,"applied":null}})",
       "SELECT ratelimit_mbits FROM network.vale_port WHERE id = {port}", "100", {kLeft}, false, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = next_vm_id();
    // Guid and port share one number, 771000 for VM 1000, which works because they are keys of
    // different tables. The text goes through fmt, so any brace in a case's SQL must belong to one
    // of the three named holes.
    const auto fill = [&](const std::string& text) {
      return fmt::format(fmt::runtime(text), fmt::arg("vm", vm), fmt::arg("guid", 770000 + vm),
                         fmt::arg("port", 770000 + vm));
    };
    // The row is dated 2000 before the revert, so "t" means that something stamped it since. It
    // reads the case's own VM even when the revert is given another id.
    const auto modified = [&] {
      return scalar(fill("SELECT modified > '2001-01-01' FROM vm.machine WHERE id = {vm}"));
    };
    make_vm(vm, 1, std::nullopt, std::nullopt);
    // The date is set after make_vm, which writes none itself, and before the revert, whose stamp
    // is what the case looks for.
    exec(fill("UPDATE vm.machine SET modified = '2000-01-01 00:00:00+00' WHERE id = {vm}"));
    exec(fill(c.state));
    // The carrier's braces are JSON's: only the named holes are filled.
    std::optional<nlohmann::json> carrier;
    // A case without text keeps the optional empty, which is how a record with no params looks to
    // the revert.
    if (c.carrier) {
      std::string text = *c.carrier;
      // Each hole is searched again from the start until none is left. This ends because the
      // digits put in never contain a hole. For VM 1000, {"vm_id":{vm}} becomes {"vm_id":1000},
      // which is valid JSON only after the filling.
      for (const auto& [hole, value] : {std::pair<std::string, std::int32_t>{"{vm}", vm}, {"{guid}", 770000 + vm},
                                        {"{port}", 770000 + vm}})
        for (auto at = text.find(hole); at != std::string::npos; at = text.find(hole))
          text.replace(at, hole.size(), std::to_string(value));
      carrier = nlohmann::json::parse(text);
    }
    // The added 500000 leads far beyond the ids the counter hands out, so no VM row matches. In
    // that case the port itself exists and goes back to 100, while the line expected is the "left
    // as is" one and the case's VM keeps its old date.
    const std::int32_t target = c.vm_missing ? vm + 500000 : vm;
    // The whole list is compared, so an extra line fails the case as well as a missing one.
    EXPECT_EQ(revert(carrier, target), c.lines);
    EXPECT_EQ(scalar(fill(c.value)), c.value_after);
    EXPECT_EQ(modified(), c.stamped ? "t" : "f");
    if (c.twice) {
      // After the first revert the column holds the previous value and no longer the applied one:
      // with prev 1 and applied 3 it reads 1, so the second call changes nothing. The case where
      // both values are equal cannot use this check, as its row would match again.
      EXPECT_EQ(revert(carrier, target), std::vector<std::string>{kLeft});
      EXPECT_EQ(scalar(fill(c.value)), c.value_after);
    }
  }
}

// The failure is made real by renaming the column that the revert needs. The revert must not let
// the error out to its caller but log it once, with the database's text in the `error` field.
TEST_F(PrevSettingRevert, ADatabaseFailureIsLoggedWithItsText) {
  const std::int32_t vm = next_vm_id();
  make_vm(vm, 1, std::nullopt, std::nullopt);
  exec("UPDATE vm.machine SET cpu_priority = 3 WHERE id = " + std::to_string(vm));
  // The row holds 3, the applied value, so this record would be restored to 1 if the statement
  // could run.
  const auto carrier = nlohmann::json::parse(R"({"prev_setting":{"kind":"cpu_priority","prev":1,"applied":3}})");
  // The table is shared with the other tests, so the old name has to come back before anything can
  // end this one early.
  exec("ALTER TABLE vm.machine RENAME COLUMN cpu_priority TO cpu_priority_gone");
  // Declared outside the capture's block, because they are checked only after the column has its
  // name back.
  std::vector<std::string> lines;
  std::optional<std::string> error;
  {
    ScopedCapture capture(Level::Trace);
    nivaro_test::run(
        ndd::domain::vm::revert_speculative_vm_setting(services().postgres, "VI_REPLY_CPU_VCPU", carrier, vm));
    for (const auto& e : capture.events()) {
      // Lines of other targets are skipped, since they need not carry the fields read below.
      if (e.target != kCallbacksLogTarget) continue;
      lines.push_back(e.message);
      error = value_as<std::string>(e.field("error"));
      EXPECT_EQ(value_as<std::string>(e.field("context")), "VI_REPLY_CPU_VCPU");
      EXPECT_EQ(value_as<std::int64_t>(e.field("vm_id")), vm);
    }
  }
  // This comes before the first ASSERT, which would leave the test with the column still renamed,
  // and before the last query, which reads it by its old name.
  exec("ALTER TABLE vm.machine RENAME COLUMN cpu_priority_gone TO cpu_priority");
  EXPECT_EQ(lines, std::vector<std::string>{"REVERT_SETTING: revert failed"});
  ASSERT_TRUE(error.has_value());
  // Only the column's name is looked for, so the test does not depend on the rest of the
  // database's wording.
  EXPECT_NE(error->find("cpu_priority"), std::string::npos) << *error;
  // The value is still the applied 3, so the failed revert left no partial change.
  EXPECT_EQ(scalar("SELECT cpu_priority FROM vm.machine WHERE id = " + std::to_string(vm)), "3");
}

}  // namespace
}  // namespace vi_test
