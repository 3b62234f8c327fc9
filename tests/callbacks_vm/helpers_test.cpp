// The shared readers of VM agent replies and events, and the client replies built from them.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "callbacks/vm/dispatch_helpers.hpp"
#include "callbacks/vm/handlers/start_stop.hpp"
#include "callbacks/vm/replies.hpp"

namespace vi_test {
namespace {

using nlohmann::json;
namespace vm = ndd::callbacks::vm;

// An absent result and an empty one differ: without an object at data.exit there is no exit info,
// while an empty object gives an ExitInfo with nothing set. A member of the wrong type is dropped
// alone, as code 1.5 or initiator 3. The signal may be numeric text, so "-9" reads as -9.
// Initiators match by exact case: "None" is Other, with its text kept.
TEST(ViHelpers, TheExitBlockOfAnEvent) {
  using I = vm::ExitInitiator;
  const struct {
    const char* event;
    std::optional<vm::ExitInfo> info;
  } kCases[] = {
      {R"({"data":{}})", std::nullopt},
      {R"({"data":{"exit":[]}})", std::nullopt},
      {R"({"exit":{}})", std::nullopt},
      {R"({"data":{"exit":{}}})", vm::ExitInfo{}},
      {R"({"data":{"exit":{"code":1,"signal":"-9","initiator":"none","method":"vms-stop"}}})",
       vm::ExitInfo{1, -9, "none", I::None, "vms-stop"}},
      {R"({"data":{"exit":{"code":"x","initiator":"command"}}})", vm::ExitInfo{{}, {}, "command", I::Command, {}}},
      {R"({"data":{"exit":{"code":1.5,"initiator":"timeout"}}})", vm::ExitInfo{{}, {}, "timeout", I::Timeout, {}}},
      {R"({"data":{"exit":{"initiator":"None"}}})", vm::ExitInfo{{}, {}, "None", I::Other, {}}},
      {R"({"data":{"exit":{"initiator":3,"method":4}}})", vm::ExitInfo{}},
  };
  for (const auto& c : kCases) EXPECT_EQ(vm::parse_exit_info(json::parse(c.event)), c.info) << c.event;
}

// Versions 1, 6 and 7 carry a time and must all yield the same instant. The random version 4 id
// has none, and the version 1 id with every timestamp bit set is refused too, so a time-based
// version alone is not enough. An absent id is told apart from one that cannot be used.
TEST(ViHelpers, TheTimeOfACorrelationId) {
  using K = vm::CorrelationTime::Kind;
  // 2022-02-22 19:22:22 UTC in each time-based version.
  const auto at = std::chrono::sys_seconds(std::chrono::seconds(1645557742));
  const struct {
    std::optional<std::string> id;
    K kind;
    bool at_example = false;
  } kCases[] = {
      {std::nullopt, K::Absent},
      {"not a uuid", K::NotUsable},
      {"9b2c1a04-36a1-4f5e-8f1e-0c3a1d2b4e5f", K::NotUsable},
      {"c232ab00-9414-11ec-b3c8-9f6bdeced846", K::At, true},
      {"1ec9414c-232a-6b00-b3c8-9f6bdeced846", K::At, true},
      {"017f22e2-79b0-7cc3-98c4-dc0c0c07398f", K::At, true},
      {"ffffffff-ffff-1fff-bfff-ffffffffffff", K::NotUsable},
  };
  for (const auto& c : kCases) {
    const auto t = vm::correlation_id_time(c.id);
    EXPECT_EQ(t.kind, c.kind) << c.id.value_or("-");
    if (c.at_example) EXPECT_EQ(t.at, at) << *c.id;
  }
}

// An event is stale when the barrier lies more than the tolerance, 60 seconds here, after the
// event's own time. Without a usable event time or a barrier the check gives Unguarded and the
// reason instead of a verdict.
TEST(ViHelpers, TheObservationBarrierOfAStatusEvent) {
  using K = vm::BarrierCheck::Kind;
  const auto event_at = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000));
  const vm::CorrelationTime event{vm::CorrelationTime::Kind::At, event_at};
  // Times are offsets from the event, so `now` is 100 seconds after it. That is the 100 in the
  // stale case, next to the barrier's lead of 61.
  const auto tz = [&](std::chrono::milliseconds after) { return vm::UtcTime(event_at + after); };
  const vm::UtcTime now = tz(std::chrono::seconds(100));
  const struct {
    vm::CorrelationTime event;
    std::optional<vm::UtcTime> barrier;
    vm::BarrierCheck check;
  } kCases[] = {
      {{}, tz({}), {K::Unguarded, "missing_correlation_id"}},
      {{vm::CorrelationTime::Kind::NotUsable}, tz({}), {K::Unguarded, "not_uuid_v1"}},
      {event, std::nullopt, {K::Unguarded, "barrier_absent"}},
      {event, tz(std::chrono::seconds(61)), {K::Stale, {}, 61, 100}},
      {event, tz(std::chrono::milliseconds(60'500)), {K::Fresh}},
      {event, tz(std::chrono::seconds(-600)), {K::Fresh}},
  };
  // A lead of 60.5 seconds is still fresh against 60, so the fraction does not tip it over; 61
  // does. A barrier 600 seconds before the event is fresh as well.
  for (const auto& c : kCases) EXPECT_EQ(vm::check_status_barrier(c.event, c.barrier, now, 60), c.check);
}

// Fallbacks depend on the kind of reply: an error code that is no integer becomes 0, a result code
// that is no integer becomes 1. A failed rate limit update is no error to the client but result
// 11, because the limit itself has been set.
TEST(ViReplies, TheClientRepliesBuiltFromAnAgentsReply) {
  const struct {
    json built;
    const char* expected;
  } kCases[] = {
      {vm::build_vi_reply("r", json::parse(R"({"error":{"code":-3,"message":"m"}})"), true),
       R"({"error":{"code":-3,"message":"m"},"id":"r","jsonrpc":"2.0"})"},
      {vm::build_vi_reply("r", json::parse(R"({"error":{"code":"-3"}})"), true),
       R"({"error":{"code":0,"message":"There is some error"},"id":"r","jsonrpc":"2.0"})"},
      {vm::build_vi_reply("r", json::parse(R"({"result":{"code":2.5}})"), false),
       R"({"id":"r","jsonrpc":"2.0","result":{"code":1,"data":{}}})"},
      {vm::build_ratelimit_reply("r", "vm-ratelimit-disk", json::object(), true),
       R"({"id":"r","jsonrpc":"2.0","result":{"code":11,"data":{"message":"Rate limit has been set, but running instance update failed."}}})"},
      {vm::build_ratelimit_reply("r", "vm-ratelimit-nic", json::parse(R"({"result":{"code":4}})"), false),
       R"({"id":"r","jsonrpc":"2.0","result":{"code":4,"data":{}}})"},
      {ndd::callbacks::vm::handlers::build_start_stop_reply("r", "vms-start", json::parse(R"({"result":{"code":1}})"),
                                                          false, false, 3, false),
       R"({"id":"r","jsonrpc":"2.0","result":{"code":1,"data":{}}})"},
      {ndd::callbacks::vm::handlers::build_start_stop_reply("r", "vms-stop", json::parse(R"({"result":{"code":1}})"),
                                                          false, true, 3, false),
       R"({"id":"r","jsonrpc":"2.0","result":{"code":1,"data":{}}})"},
  };
  // The comparison is on text. The JSON library keeps object keys sorted, so an expected string
  // must list them alphabetically and without spaces.
  for (const auto& c : kCases) EXPECT_EQ(c.built.dump(), c.expected);
  const struct {
    const char* method;
    std::int64_t code;
    std::int32_t action;
  } kSuspend[] = {{"vms-resume", -15152, 102}, {"vms-resume", -15157, 103}, {"vms-resume", -1, 3},
                  {"vms-suspend", -15053, 102}, {"vms-suspend", -1, 11},    {"vms-stop", -1, 104}};
  // Known codes choose the action first, and other codes fall back by method: -1 gives 3 for a
  // resume, 11 for a suspend and 104 for vms-stop.
  for (const auto& c : kSuspend) EXPECT_EQ(vm::classify_suspend_resume_error(c.method, c.code), c.action);
}

}  // namespace
}  // namespace vi_test
