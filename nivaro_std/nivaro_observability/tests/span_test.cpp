// Spans on a thread: which span an event carries, how guards nest and leave, and what a unit of
// work run under a task scope leaves behind.
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_observability/testing.hpp"

namespace nivaro_observability {
namespace {

using testing::CapturedEvent;
using testing::CapturedSpan;
using testing::ScopedCapture;
using testing::value_as;

// Keeps the order of the scope, outermost span first, so one comparison checks both which spans an
// event had and how they were nested.
std::vector<std::string> names_of(const std::vector<CapturedSpan>& scope) {
  std::vector<std::string> names;
  for (const auto& s : scope) names.push_back(s.name);
  return names;
}

// Keeps the stored order, which the tests check as part of the behaviour: first recorded, first
// listed.
std::vector<std::string> names_of(const SpanFields& fields) {
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.name);
  return names;
}

TEST(Span, IsMadeInsideTheSpanEnteredOnItsThreadUnlessMadeAsRoot) {
  EXPECT_FALSE(Span::current());
  // A default-made Span stands for "no span". It tests false, and its getters return empty
  // results, so callers need not check before asking.
  const Span none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.name(), "");
  EXPECT_TRUE(none.fields().empty());
  EXPECT_FALSE(none.parent());

  const Span request("request", {{"method", std::string("vm-list")}, {"uid", std::int64_t{7}}});
  EXPECT_FALSE(request.parent()) << "made outside any span";
  EXPECT_EQ(value_as<std::int64_t>(request.field("uid")), 7);
  EXPECT_EQ(request.field("vm_id"), std::nullopt);
  {
    SpanGuard entered(request);
    EXPECT_EQ(Span::current(), request);
    const Span db("db");
    // The parent is taken from the thread's innermost entered span at construction; the new span
    // need not be entered itself.
    EXPECT_EQ(db.parent(), request);
    EXPECT_FALSE(Span::root("callback").parent());
    const Span other = Span::root("other");
    // child_of names the parent explicitly, so the span entered on this thread plays no part.
    EXPECT_EQ(Span::child_of(other, "x").parent(), other);
    // The same rule holds when name and fields are built at run time instead of being written as
    // literals.
    EXPECT_EQ(Span(std::string("fields"), std::vector<Field>{{"n", true}}).parent(), request);
  }
  EXPECT_FALSE(Span::current());
  // Equality goes by identity, not content: two spans with the same name and no fields still
  // differ.
  EXPECT_NE(Span::root("request"), Span::root("request")) << "spans are equal only to their copies";
}

TEST(Span, KeepsItsDataAndParentsAfterEverythingThatMadeItIsGone) {
  // Filled in the thread and read after join, when both guards, the local spans and the thread
  // itself are gone. The kept span therefore has to hold its whole chain of parents alive.
  std::optional<Span> kept;
  std::thread([&] {
    SpanGuard outer(Span("request", {{"uid", std::int64_t{7}}}));
    SpanGuard inner(Span("callback"));
    kept = Span("db", {{"table", std::string("vm")}});
  }).join();
  ASSERT_TRUE(*kept);
  EXPECT_EQ(kept->name(), "db");
  EXPECT_EQ(kept->parent().name(), "callback");
  EXPECT_EQ(kept->parent().parent().name(), "request");
  EXPECT_EQ(value_as<std::int64_t>(kept->parent().parent().field("uid")), 7);
  EXPECT_FALSE(Span::current()) << "another thread's spans are not this thread's";
}

TEST(Span, RecordSetsAFieldInPlaceOrAppendsItForEveryCopyAndNoOther) {
  const Span request = Span::root("request", {{"rpc_id", std::string("r1")}, {"sync", true}});
  const Span copy = request;  // as an executor or another thread holds it
  const Span db = Span::child_of(request, "db", {{"table", std::string("vm")}});
  // Taken before any record call. It must go on showing two fields and sync as true, and the
  // pointer into it must stay valid, whatever is recorded later.
  const SpanFields as_made = request.fields();
  const FieldValue* sync_as_made = as_made.find("sync");

  // New names are appended and known ones are replaced where they stand: the third step changes
  // sync but leaves it second, and the fourth changes method but leaves it third.
  const struct {
    const char* name;
    FieldValue value;
    std::vector<std::string> names;  // the request's fields afterwards, in order
  } steps[] = {
      {"method", std::string("vm-list"), {"rpc_id", "sync", "method"}},
      {"uid", std::int64_t{7}, {"rpc_id", "sync", "method", "uid"}},
      {"sync", false, {"rpc_id", "sync", "method", "uid"}},
      {"method", std::string("vm-get"), {"rpc_id", "sync", "method", "uid"}},
  };
  // Pairs the set the span handed out with a separate copy of its fields made at the same moment.
  // If a later record altered a set already handed out, the two would differ.
  std::vector<std::pair<SpanFields, std::vector<Field>>> taken;  // each set as it was when taken
  for (const auto& step : steps) {
    // Written through the copy and read back through `request`, which shows that both share one
    // set of fields.
    copy.record(step.name, step.value);
    EXPECT_EQ(names_of(request.fields()), step.names) << step.name;
    EXPECT_EQ(request.field(step.name), step.value) << step.name;
    const SpanFields now = request.fields();
    taken.emplace_back(now, std::vector<Field>(now.begin(), now.end()));
  }
  for (const auto& [held, as_taken] : taken) {
    ASSERT_EQ(held.size(), as_taken.size()) << "a set once taken stays as it was";
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].value, as_taken[i].value) << held[i].name;
  }
  EXPECT_EQ(value_as<std::string>(request.field("rpc_id")), "r1");
  EXPECT_EQ(value_as<bool>(request.field("sync")), false);
  EXPECT_EQ(value_as<std::string>(request.field("method")), "vm-get");

  EXPECT_EQ(names_of(as_made), (std::vector<std::string>{"rpc_id", "sync"})) << "a set once taken stays as it was";
  ASSERT_NE(sync_as_made, nullptr);
  EXPECT_EQ(*sync_as_made, FieldValue(true));
  EXPECT_EQ(names_of(db.fields()), std::vector<std::string>{"table"}) << "a child keeps its own fields";
  EXPECT_EQ(value_as<std::int64_t>(db.parent().field("uid")), 7) << "and finds its parent's as they are now";
  db.record("rows", std::uint64_t{3});
  // Recording on a child does not reach up to its parent.
  EXPECT_EQ(request.field("rows"), std::nullopt);

  const Span none;
  // Recording on "no span" does nothing, so code can record without first asking whether a span is
  // entered.
  none.record("uid", std::int64_t{1});
  EXPECT_TRUE(none.fields().empty());
  EXPECT_EQ(none.field("uid"), std::nullopt);
}

TEST(Span, EventsCarryTheFieldsTheirSpanHadWhenTheyWereLogged) {
  ScopedCapture capture(Level::Trace);
  const Span request = Span::root("request", {{"rpc_id", std::string("r1")}});
  {
    SpanGuard in_request(request);
    NLOG_INFO("mod", "received");
    request.record("method", std::string("vm-list"));
    NLOG_INFO("mod", "method known");
    SpanGuard in_db(Span("db"));
    // Recorded on the outer span while "db" is the innermost. The next event must show uid on its
    // parent, so the parent's fields are those of the moment of logging, not of the moment "db"
    // was made.
    request.record("uid", std::int64_t{7});
    NLOG_INFO("mod", "in db");
  }
  std::thread([&] {
    SpanTaskScope job(request);  // as a blocking pool runs a job
    NLOG_INFO("mod", "on a pool thread");
  }).join();

  const struct {
    const char* message;
    std::vector<Field> fields;  // the request span's
  } cases[] = {
      {"received", {{"rpc_id", std::string("r1")}}},
      {"method known", {{"rpc_id", std::string("r1")}, {"method", std::string("vm-list")}}},
      {"in db", {{"rpc_id", std::string("r1")}, {"method", std::string("vm-list")}, {"uid", std::int64_t{7}}}},
      {"on a pool thread", {{"rpc_id", std::string("r1")}, {"method", std::string("vm-list")}, {"uid", std::int64_t{7}}}},
  };
  for (const auto& c : cases) {
    const auto events = capture.with_message(c.message);
    ASSERT_EQ(events.size(), 1u) << c.message;
    ASSERT_FALSE(events[0].span_scope.empty()) << c.message;
    // Index 0 is the outermost span, which is "request" in all four cases; for "in db" the span
    // "db" follows it.
    const auto& got = events[0].span_scope[0].fields;
    ASSERT_EQ(got.size(), c.fields.size()) << c.message;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.fields[i].name) << c.message;
      EXPECT_EQ(got[i].value, c.fields[i].value) << c.message << ": " << got[i].name;
    }
  }
}

// Writers record on one span while readers on other threads take its fields, look one up or
// format a line with them: every set a reader gets is whole (each value one of those recorded,
// in one piece), fields keep their places, and no reader sees a value go back.
TEST(Span, ReadersOnOtherThreadsSeeEachRecordWholeOrNotAtAll) {
  constexpr int kWriters = 2, kRecords = 1500, kReads = 1500;
  const Span request = Span::root("request", {{"rpc_id", std::string("r1")}, {"sync", true}});
  // The text of round n: its length and characters follow from n, so a torn copy shows.
  const auto text_of = [](std::int64_t n) {
    // Round 60, for example, gives 18 times the letter i: 8 + 60 % 50 characters, and 60 % 26 = 8
    // steps after a.
    return std::string(static_cast<std::size_t>(8 + n % 50), static_cast<char>('a' + n % 26));
  };
  // Each writer has its own pair of names, so the values of one name come from one thread and can
  // only rise.
  const auto counter = [](int w) { return "n" + std::to_string(w); };
  const auto text = [](int w) { return "text" + std::to_string(w); };

  // Readers: how each one takes the fields.
  enum class Read { Fields, Line, Field };
  // The threads only count what goes wrong; the one assertion on the count follows after all have
  // been joined.
  std::atomic<int> failures{0};
  // `order` and `last` belong to the calling reader and carry what it saw before, since going back
  // can only be judged within one thread.
  const auto check = [&](const std::vector<Field>& now, std::vector<std::string>& order, std::int64_t* last) {
    std::vector<std::string> names;
    for (const auto& f : now) names.push_back(f.name);
    // Recorded fields only join at the end: what one read saw begins every later one.
    if (names.size() < std::max<std::size_t>(order.size(), 2) || !std::equal(order.begin(), order.end(), names.begin()) ||
        names[0] != "rpc_id" || names[1] != "sync" || !std::holds_alternative<bool>(now[1].value))
      ++failures;
    order = std::move(names);
    for (int w = 0; w < kWriters; ++w) {
      const auto* n = testing::find_field(now, counter(w));
      // This writer may not have recorded anything yet.
      if (n == nullptr) continue;
      const auto value = std::get<std::int64_t>(*n);
      // Equal values are fine, as a reader may look twice between two records.
      if (value < last[w]) ++failures;
      last[w] = value;
      // The text is recorded right after its counter, so it is this round's or the one before.
      const auto* t = testing::find_field(now, text(w));
      // With a counter of 60 the text may be that of round 60 or still that of 59. No text at all
      // is right only at counter 1, between the writer's first two records.
      if (t == nullptr ? value != 1 : *t != FieldValue(text_of(value)) && *t != FieldValue(text_of(value - 1)))
        ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      // Starts at 1 because the check takes counter 1 as the only round in which the text may
      // still be missing.
      for (std::int64_t n = 1; n <= kRecords; ++n) {
        request.record(counter(w), n);
        request.record(text(w), text_of(n));
        // Replaces a value in the middle of the set while others are appended, false at 100 and
        // true at 200. Even so, a reader must find it in second place.
        if (w == 0 && n % 100 == 0) request.record("sync", n % 200 == 0);
      }
    });
  for (const Read how : {Read::Fields, Read::Line, Read::Field})
    threads.emplace_back([&, how] {
      std::int64_t last[kWriters] = {};
      std::vector<std::string> order;
      for (int i = 0; i < kReads; ++i) {
        switch (how) {
          case Read::Fields: {
            // Held while it is copied, so the writers go on recording while this reader walks
            // through the set.
            const SpanFields now = request.fields();
            check(std::vector<Field>(now.begin(), now.end()), order, last);
            break;
          }
          case Read::Line: {
            // Calls the formatter directly on a hand-made event, so the fields are read from the
            // live span on this thread, without the logger or its queue in between.
            const detail::EventView ev{Level::Info, "t", "m", {}, nullptr, 0, &request};
            const auto span = nlohmann::ordered_json::parse(detail::format_json(ev, {}, "1")).at("span");
            std::vector<Field> now;
            for (const auto& [k, v] : span.items()) {
              // The formatter adds the name itself; it is not a recorded field and would upset the
              // order check.
              if (k == "name") continue;
              if (v.is_boolean()) now.push_back({k, v.get<bool>()});
              else if (v.is_string()) now.push_back({k, v.get<std::string>()});
              else now.push_back({k, v.get<std::int64_t>()});
            }
            check(now, order, last);
            break;
          }
          case Read::Field:
            // Each lookup is a separate read, so counter and text could come from different
            // rounds. Only the counter is compared, with 0 for "not there yet" matching the
            // initial `last`.
            for (int w = 0; w < kWriters; ++w) {
              const auto value = value_as<std::int64_t>(request.field(counter(w))).value_or(0);
              if (value < last[w]) ++failures;
              last[w] = value;
            }
            break;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(value_as<std::int64_t>(request.field(counter(w))), kRecords);
    EXPECT_EQ(value_as<std::string>(request.field(text(w))), text_of(kRecords));
  }
  // The two initial fields plus a counter and a text for each of the two writers make 6; thousands
  // of records have added no duplicates.
  EXPECT_EQ(request.fields().size(), 2u + 2 * kWriters);
}

TEST(SpanGuard, NestsAndLeavesWhateverTheOrderOfTheGuards) {
  const Span a = Span::root("a"), b = Span::root("b"), c = Span::root("c");
  SpanGuard ga(a);
  // Held by pointer so that it can be ended before a guard made after it, which plain scoping
  // would not allow.
  auto gb = std::make_unique<SpanGuard>(b);
  {
    SpanGuard gc(c);
    EXPECT_EQ(Span::current(), c);
  }
  EXPECT_EQ(Span::current(), b);
  auto gc = std::make_unique<SpanGuard>(c);
  // A guard removes its own entry and not simply the top one. Popping the top would take c away
  // here and leave b entered.
  gb.reset();  // out of order: only b leaves
  EXPECT_EQ(Span::current(), c);
  gc.reset();
  EXPECT_EQ(Span::current(), a);
}

TEST(SpanTaskScope, RunsAUnitUnderItsSpanAndDropsWhatTheUnitLeftOpen) {
  const Span outer = Span::root("outer"), task = Span::root("task");
  SpanGuard entered(outer);
  // Declared outside the block so that the guard outlives the unit in which it was made.
  std::unique_ptr<SpanGuard> left_open;
  {
    SpanTaskScope unit(task);
    EXPECT_EQ(Span::current(), task);
    left_open = std::make_unique<SpanGuard>(Span("step"));  // as a coroutine suspended inside a guard
    EXPECT_EQ(Span::current().parent(), task);
  }
  // The scope has dropped "step" along with "task", although the guard of "step" still exists.
  // Otherwise the next unit on this thread would run under a span that is not its own.
  EXPECT_EQ(Span::current(), outer);
  {
    // Braces are needed: with parentheses, `unit(Span())` would declare a function and enter
    // nothing.
    SpanTaskScope unit{Span()};
    EXPECT_FALSE(Span::current()) << "a unit without a span sees none of the thread's";
  }
  EXPECT_EQ(Span::current(), outer);

  // The guard ends later on another thread (the coroutine moved): that thread's spans stay.
  std::thread([&] {
    const Span there = Span::root("there");
    SpanGuard g(there);
    // The entry of this guard was made on the other thread and has already been dropped there.
    // Ending it must therefore leave "there" entered here and "outer" entered on the first thread.
    left_open.reset();
    EXPECT_EQ(Span::current(), there);
  }).join();
  EXPECT_EQ(Span::current(), outer);
}

TEST(ScopedCapture, RecordsTheSpanOfEachEventExplicitOrInnermost) {
  ScopedCapture capture(Level::Trace);
  const Span request("request", {{"method", std::string("vm-list")}, {"uid", std::int64_t{7}}});
  const Span elsewhere = Span::root("callback", {{"reply_to", std::string("q\"1")}});
  NLOG_INFO("mod", "no span");
  // An empty span given explicitly means that the event has none, whatever is entered at that
  // point.
  NLOG_INFO_IN(Span(), "mod", "no span given");
  {
    SpanGuard in_request(request);
    NLOG_INFO("mod", "innermost");
    {
      SpanGuard in_db(Span("db", {{"table", std::string("vm")}}));
      NLOG_WITH(Level::Warn, "mod", ({{"rows", std::int64_t{0}}}), "nested");
      NLOG_WARN_IN(elsewhere, "mod", "explicit {}", 1);
      NLOG_WITH_IN(request, Level::Error, "mod", ({{"code", std::int64_t{-3}}}), "explicit outer");
    }
  }
  // An explicit span need not be entered, so it also serves code that runs after the guards have
  // ended.
  NLOG_DEBUG_IN(request, "mod", "explicit after the guards");

  const struct {
    const char* message;
    std::vector<std::string> scope;  // outermost first; the last one is the event's span
  } cases[] = {
      {"no span", {}},
      {"no span given", {}},
      {"innermost", {"request"}},
      {"nested", {"request", "db"}},
      {"explicit 1", {"callback"}},
      {"explicit outer", {"request"}},
      {"explicit after the guards", {"request"}},
  };
  // Each message is used once, so it identifies its event. "explicit outer" is logged inside "db"
  // yet has only "request" in its scope: the scope follows the given span's parents, not the
  // thread's guards.
  for (const auto& c : cases) {
    const auto events = capture.with_message(c.message);
    ASSERT_EQ(events.size(), 1u) << c.message;
    const CapturedEvent& ev = events[0];
    EXPECT_EQ(names_of(ev.span_scope), c.scope) << c.message;
    EXPECT_EQ(ev.span.has_value(), !c.scope.empty()) << c.message;
    if (ev.span) EXPECT_EQ(ev.span->name, c.scope.back()) << c.message;
  }
  // Copied out with auto, because with_message returns a temporary list and a reference into it
  // would dangle.
  const auto nested = capture.with_message("nested").at(0);
  ASSERT_TRUE(nested.span);
  EXPECT_EQ(value_as<std::string>(nested.span->field("table")), "vm");
  EXPECT_EQ(value_as<std::int64_t>(nested.span_scope.at(0).field("uid")), 7);
  EXPECT_EQ(value_as<std::int64_t>(nested.field("rows")), 0) << "the event's own fields stay apart";
  // The event's lookup yields a null pointer for a name it lacks, even though the span around it
  // has a field of that name.
  EXPECT_EQ(nested.field("table"), nullptr);
  const auto explicit_one = capture.with_message("explicit 1").at(0);
  ASSERT_TRUE(explicit_one.span);
  // The capture keeps the raw value; escaping the quote is left to the JSON formatter.
  EXPECT_EQ(value_as<std::string>(explicit_one.span->field("reply_to")), "q\"1");
}

}  // namespace
}  // namespace nivaro_observability
