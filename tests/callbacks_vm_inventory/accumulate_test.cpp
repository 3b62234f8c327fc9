// ViStore::accumulate: one transaction per reply, so replies handled at once are all merged and
// counted, exactly one of them completes, and a failure anywhere leaves the row as it was.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <set>

#include <fmt/format.h>

#include "fixture.hpp"
#include "stores/request_stores.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace inventory_test {
namespace {

namespace asio = boost::asio;
using ndd::stores::ViAccumulation;
using State = ViAccumulation::State;

// These tests call the store's accumulate directly, without the reply handler. open() plants a row
// that expects a given number of replies, add() builds the merge function handed to a call, and
// the checks read the returned state or the row itself. They cover ten merges in flight together
// on one io_context, a trigger that aborts a write in the middle, and an id without a row.
class Accumulation : public InventoryTest {
 protected:
  static std::string open(std::int32_t required) {
    const std::string rpc_id = nivaro_test::unique_name("acc");
    auto stored = nivaro_test::run(stores().vi().upsert({.rpc_id = rpc_id,
                                                         .method = "host-inventory",
                                                         .params = json{{"online_node_ids", {1}}},
                                                         .reply = json{{"data", json::object()}},
                                                         .jobs_required = required}));
    // ASSERT macros return without a value and so cannot be used in a function that returns a
    // string; a failed insert is recorded and the id is returned anyway.
    EXPECT_TRUE(stored);
    return rpc_id;
  }
  // Adds the member `key` to the report.
  static ndd::stores::ViReportMerge add(std::string key) {
    // The key is captured by copy, since the merge runs after add() has returned.
    return [key](json previous, std::string_view) {
      previous[key] = 1;
      return previous;
    };
  }
};

TEST_F(Accumulation, RepliesHandledAtOnceAreAllMergedAndOnlyTheLastCompletes) {
  constexpr int kReplies = 10;
  const std::string rpc_id = open(kReplies);
  // Sized before the coroutines start, so the slots do not move while handlers write to them. An
  // empty slot means that the coroutine never finished, which the check below reports apart from
  // an error.
  std::vector<std::optional<ndd::Result<ViAccumulation, ndd::error::DispatcherError>>> out(kReplies);
  asio::io_context io;
  for (int i = 0; i < kReplies; ++i)
    asio::co_spawn(io, stores().vi().accumulate(rpc_id, add("k" + std::to_string(i))),
                   [&out, i](std::exception_ptr, ndd::Result<ViAccumulation, ndd::error::DispatcherError> r) {
                     out[i] = std::move(r);
                   });
  // The coroutines make no progress until here; run() returns when none of them has work left.
  io.run();
  std::set<std::int32_t> counts;
  int complete = 0;
  for (const auto& r : out) {
    ASSERT_TRUE(r && *r) << (r ? (*r).error().to_string() : "not run");
    // The set drops duplicates. Were an update lost, three replies might count 1, 2, 2 and leave a
    // set of two.
    counts.insert((*r)->count);
    EXPECT_EQ((*r)->required, kReplies);
    if ((*r)->state != State::Complete) continue;
    ++complete;
    EXPECT_EQ((*r)->data.size(), static_cast<std::size_t>(kReplies)) << (*r)->data.dump();
    EXPECT_EQ((*r)->method, "host-inventory");
    EXPECT_EQ((*r)->params, (json{{"online_node_ids", {1}}}));
  }
  EXPECT_EQ(complete, 1);
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(kReplies)) << "every reply saw its own count";
  // Completion removes the row too, so a further reply with this id would get the state Absent.
  EXPECT_FALSE(vi_exists(rpc_id));
}

TEST_F(Accumulation, AFailureLeavesTheRowAsItWas) {
  const struct {
    const char* name;
    const char* trigger;  // {} is the rpc_id
  } kCases[] = {
      {"report not written", "BEFORE UPDATE ON vireq_store WHEN NEW.rpc_id = '{}'"},
      {"row not removed", "BEFORE DELETE ON vireq_store WHEN OLD.rpc_id = '{}'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // With one reply required, a single call both updates and deletes the row, so either trigger
    // can fire. Refusing the delete shows that the update is undone with it.
    const std::string rpc_id = open(1);
    const std::string when = fmt::format(fmt::runtime(c.trigger), rpc_id);
    ASSERT_TRUE(nivaro_test::run(services().sqlite.execute(
        "CREATE TRIGGER refuse_acc " + when + " BEGIN SELECT RAISE(ABORT, 'refused'); END")));
    auto r = nivaro_test::run(stores().vi().accumulate(rpc_id, add("k")));
    // Dropped before the checks that may end the test, because the trigger would outlive it, and
    // the next case creates one of the same name.
    ASSERT_TRUE(nivaro_test::run(services().sqlite.execute("DROP TRIGGER refuse_acc")));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("refused"), std::string::npos) << r.error().to_string();
    auto row = nivaro_test::run(stores().vi().get(rpc_id));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->jobs_processed, 0);
    EXPECT_EQ((*row)->reply, (json{{"data", json::object()}}));
  }
}

TEST_F(Accumulation, NoRowNothingMerged) {
  bool merged = false;
  auto r = nivaro_test::run(stores().vi().accumulate(nivaro_test::unique_name("acc"), [&](json p, std::string_view) {
    merged = true;
    return p;
  }));
  // A missing row is a successful result with its own state, not an error.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, State::Absent);
  EXPECT_FALSE(merged);
}

}  // namespace
}  // namespace inventory_test
