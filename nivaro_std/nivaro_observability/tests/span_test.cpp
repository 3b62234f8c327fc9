// Spans on a thread: which span an event carries, how guards nest and leave, and what a unit of
// work run under a task scope leaves behind.
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "nivaro_observability/log.hpp"
#include "nivaro_observability/testing.hpp"

namespace nivaro_observability {
namespace {

using testing::CapturedEvent;
using testing::CapturedSpan;
using testing::ScopedCapture;
using testing::value_as;

std::vector<std::string> names_of(const std::vector<CapturedSpan>& scope) {
  std::vector<std::string> names;
  for (const auto& s : scope) names.push_back(s.name);
  return names;
}

TEST(Span, IsMadeInsideTheSpanEnteredOnItsThreadUnlessMadeAsRoot) {
  EXPECT_FALSE(Span::current());
  const Span none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.name(), "");
  EXPECT_TRUE(none.fields().empty());
  EXPECT_FALSE(none.parent());

  const Span request("request", {{"method", std::string("vm-list")}, {"uid", std::int64_t{7}}});
  EXPECT_FALSE(request.parent()) << "made outside any span";
  EXPECT_EQ(value_as<std::int64_t>(request.field("uid")), 7);
  EXPECT_EQ(request.field("vm_id"), nullptr);
  {
    SpanGuard entered(request);
    EXPECT_EQ(Span::current(), request);
    const Span db("db");
    EXPECT_EQ(db.parent(), request);
    EXPECT_FALSE(Span::root("callback").parent());
    const Span other = Span::root("other");
    EXPECT_EQ(Span::child_of(other, "x").parent(), other);
    EXPECT_EQ(Span(std::string("fields"), std::vector<Field>{{"n", true}}).parent(), request);
  }
  EXPECT_FALSE(Span::current());
  EXPECT_NE(Span::root("request"), Span::root("request")) << "spans are equal only to their copies";
}

TEST(Span, KeepsItsDataAndParentsAfterEverythingThatMadeItIsGone) {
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

TEST(SpanGuard, NestsAndLeavesWhateverTheOrderOfTheGuards) {
  const Span a = Span::root("a"), b = Span::root("b"), c = Span::root("c");
  SpanGuard ga(a);
  auto gb = std::make_unique<SpanGuard>(b);
  {
    SpanGuard gc(c);
    EXPECT_EQ(Span::current(), c);
  }
  EXPECT_EQ(Span::current(), b);
  auto gc = std::make_unique<SpanGuard>(c);
  gb.reset();  // out of order: only b leaves
  EXPECT_EQ(Span::current(), c);
  gc.reset();
  EXPECT_EQ(Span::current(), a);
}

TEST(SpanTaskScope, RunsAUnitUnderItsSpanAndDropsWhatTheUnitLeftOpen) {
  const Span outer = Span::root("outer"), task = Span::root("task");
  SpanGuard entered(outer);
  std::unique_ptr<SpanGuard> left_open;
  {
    SpanTaskScope unit(task);
    EXPECT_EQ(Span::current(), task);
    left_open = std::make_unique<SpanGuard>(Span("step"));  // as a coroutine suspended inside a guard
    EXPECT_EQ(Span::current().parent(), task);
  }
  EXPECT_EQ(Span::current(), outer);
  {
    SpanTaskScope unit{Span()};
    EXPECT_FALSE(Span::current()) << "a unit without a span sees none of the thread's";
  }
  EXPECT_EQ(Span::current(), outer);

  // The guard ends later on another thread (the coroutine moved): that thread's spans stay.
  std::thread([&] {
    const Span there = Span::root("there");
    SpanGuard g(there);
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
  for (const auto& c : cases) {
    const auto events = capture.with_message(c.message);
    ASSERT_EQ(events.size(), 1u) << c.message;
    const CapturedEvent& ev = events[0];
    EXPECT_EQ(names_of(ev.span_scope), c.scope) << c.message;
    EXPECT_EQ(ev.span.has_value(), !c.scope.empty()) << c.message;
    if (ev.span) EXPECT_EQ(ev.span->name, c.scope.back()) << c.message;
  }
  const auto nested = capture.with_message("nested").at(0);
  ASSERT_TRUE(nested.span);
  EXPECT_EQ(value_as<std::string>(nested.span->field("table")), "vm");
  EXPECT_EQ(value_as<std::int64_t>(nested.span_scope.at(0).field("uid")), 7);
  EXPECT_EQ(value_as<std::int64_t>(nested.field("rows")), 0) << "the event's own fields stay apart";
  EXPECT_EQ(nested.field("table"), nullptr);
  const auto explicit_one = capture.with_message("explicit 1").at(0);
  ASSERT_TRUE(explicit_one.span);
  EXPECT_EQ(value_as<std::string>(explicit_one.span->field("reply_to")), "q\"1");
}

}  // namespace
}  // namespace nivaro_observability
