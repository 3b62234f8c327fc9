// The message context as an entry builds it from what the broker delivers: every header kind a
// client or agent may send, properties present, empty or missing, and an empty body.
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "broker.hpp"
#include "amqp/message_context.hpp"
#include "road/consumers.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;
using ndd::amqp::MessageContext;
using ndd::amqp::MessageHeaders;
using rmq::FieldValue;

// One header table to publish and what from_delivery must make of it. The table is copied into
// Properties::headers as it stands, so std::nullopt leaves the property out of the message while
// an empty FieldTable sends it with nothing inside; the last two cases need that difference.
struct Case {
  const char* name;
  std::optional<rmq::FieldTable> headers;  // nothing: no header table at all
  MessageHeaders expected;
};

// Sets the AMQP type letter explicitly, so the same number can travel as different kinds: 1 is
// sent below as 's', 'I', 'l', 'u', 'i' and 'b', and only the first three are expected to set
// sync.
FieldValue typed(char type, FieldValue v) { return FieldValue::typed(type, std::move(v)); }

// Built once, on the first call, and then shared by the publishing and the checking half of the
// test. Both address a case by its index, so the order must not differ between them, which the
// static constant vector guarantees.
const std::vector<Case>& cases() {
  // The rows pin down an exact match. A flag is set by the text "1" or by a signed 16-, 32- or
  // 64-bit 1; "01", " 1", "true" and a boolean leave it false. A vhost number of those signed
  // kinds turns into its decimal text, so -5 gives "-5", while floats, byte arrays, time stamps
  // and tables count as no vhost at all. Unknown keys such as "other" are ignored.
  static const std::vector<Case> kCases = {
      {"sync as long string 1", rmq::FieldTable{{"sync", "1"}}, {.sync = true}},
      {"sync as short 1", rmq::FieldTable{{"sync", typed('s', 1)}}, {.sync = true}},
      {"sync as long 1", rmq::FieldTable{{"sync", typed('I', 1)}}, {.sync = true}},
      {"sync as long-long 1", rmq::FieldTable{{"sync", typed('l', 1)}}, {.sync = true}},
      {"sync true", rmq::FieldTable{{"sync", "true"}}, {}},
      {"sync yes", rmq::FieldTable{{"sync", "yes"}}, {}},
      {"sync 01", rmq::FieldTable{{"sync", "01"}}, {}},
      {"sync blank before", rmq::FieldTable{{"sync", " 1"}}, {}},
      {"sync blank after", rmq::FieldTable{{"sync", "1 "}}, {}},
      {"sync boolean true", rmq::FieldTable{{"sync", true}}, {}},
      {"sync unsigned short 1", rmq::FieldTable{{"sync", typed('u', 1)}}, {}},
      {"sync unsigned long 1", rmq::FieldTable{{"sync", typed('i', 1)}}, {}},
      {"sync 8-bit 1", rmq::FieldTable{{"sync", typed('b', 1)}}, {}},
      {"key of another case", rmq::FieldTable{{"Sync", "1"}, {"Internal", "1"}}, {}},
      {"internal alone", rmq::FieldTable{{"internal", "1"}}, {.internal = true}},
      {"vhost as long 42", rmq::FieldTable{{"vhost", typed('I', 42)}}, {.vhost = "42"}},
      {"vhost as short -5", rmq::FieldTable{{"vhost", typed('s', -5)}}, {.vhost = "-5"}},
      {"vhost as long-long", rmq::FieldTable{{"vhost", typed('l', -9000000000)}}, {.vhost = "-9000000000"}},
      {"vhost as float", rmq::FieldTable{{"vhost", typed('f', 1.5)}}, {}},
      {"vhost as double", rmq::FieldTable{{"vhost", 2.5}}, {}},
      {"vhost as byte array", rmq::FieldTable{{"vhost", typed('x', "mgmt_vhost")}}, {}},
      {"vhost as time stamp", rmq::FieldTable{{"vhost", typed('T', 1700000000)}}, {}},
      {"vhost as table", rmq::FieldTable{{"vhost", rmq::FieldTable{{"a", "b"}}}}, {}},
      {"every header",
       rmq::FieldTable{{"sync", "1"}, {"internal", "1"}, {"vhost", "mgmt_vhost"}, {"remote", "10.1.2.3"},
                       {"tx_id", "t-1"}, {"other", "x"}},
       {.vhost = "mgmt_vhost", .remote = "10.1.2.3", .tx_id = "t-1", .sync = true, .internal = true}},
      {"empty header table", rmq::FieldTable{}, {}},
      {"no header table", std::nullopt, {}},
  };
  return kCases;
}

// Flattens the headers into one line so that a failed EXPECT_EQ prints every field at once. A
// present value is quoted and a missing one is the bare word absent, which keeps an empty string
// ("") apart from no value.
std::string show(const MessageHeaders& h) {
  auto opt = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("absent"); };
  return "vhost=" + opt(h.vhost) + " remote=" + opt(h.remote) + " tx_id=" + opt(h.tx_id) +
         " sync=" + std::to_string(h.sync) + " internal=" + std::to_string(h.internal);
}

// Consumes `count` deliveries of `queue`, at most 5 s.
asio::awaitable<std::vector<rmq::Delivery>> consume(const std::string& vhost, const std::string& queue,
                                                    std::size_t count) {
  using namespace asio::experimental::awaitable_operators;
  // Failures here are thrown, because gtest's ASSERT macros contain a plain return statement and a
  // coroutine may not have one.
  auto ch = co_await rmq::RabbitPools::get_channel(vhost);
  if (!ch) throw std::runtime_error(ch.error().to_string());
  // With no_ack the broker treats a message as settled once it is sent, so nothing has to be
  // acknowledged before the channel is closed below.
  auto rx = co_await rmq::create_consumer(*ch, {.queue = queue, .no_ack = true});
  if (!rx) throw std::runtime_error(rx.error().to_string());
  std::vector<rmq::Delivery> out;
  // Created once, outside the loop: the 5 s cover all deliveries together. A timer created for
  // each delivery would allow 5 s times `count`.
  asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(5));
  while (out.size() < count) {
    // Whichever side finishes first wins and the other is cancelled; index 0 is the delivery and
    // index 1 the timer. Cancelling the wait does not move the timer's expiry, so the next turn
    // waits for the same deadline.
    auto next = co_await (rx->next() || deadline.async_wait(asio::use_awaitable));
    // The index is tested first because std::get<0> throws when the timer won. An empty delivery
    // ends the loop as well. Either way the result is shorter than `count` and no error is raised,
    // so callers must check the size.
    if (next.index() == 1 || !std::get<0>(next)) break;
    out.push_back(std::move(*std::get<0>(next)));
  }
  (void)co_await ch->close();
  co_return out;
}

class MessageContextFromDelivery : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so without a broker each test
  // reports this one line and does not run into its timeouts.
  void SetUp() override { ASSERT_EQ(core_test::broker_ready(), "") << "the local broker is needed"; }
};

// Publishes one message per case with the case's index as its body, then looks the case up by that
// body. The comparison therefore does not depend on the order in which the deliveries arrive.
TEST_F(MessageContextFromDelivery, ReadsEveryHeaderKindAsTheBrokerDeliversIt) {
  auto got = nivaro_test::run([&]() -> asio::awaitable<std::vector<rmq::Delivery>> {
    auto queue = co_await core_test::private_queue("mgmt_vhost", "ctx");
    for (std::size_t i = 0; i < cases().size(); ++i) {
      rmq::Properties p;
      p.headers = cases()[i].headers;
      co_await core_test::publish_to("mgmt_vhost", queue, std::move(p), std::to_string(i));
    }
    // Consuming starts only after the last publish; until then the messages wait in the queue,
    // which had to be declared before the first one was sent.
    co_return co_await consume("mgmt_vhost", queue, cases().size());
  });
  // Must be fatal: with a delivery missing, the loop below would pass over the absent case without
  // a word.
  ASSERT_EQ(got.size(), cases().size());
  for (const auto& d : got) {
    // Both std::stoul and at() throw on a body that is no valid index, so a stray message fails
    // the test and is not matched to a wrong case.
    const auto& c = cases().at(std::stoul(d.body));
    auto ctx = MessageContext::from_delivery(d.properties, d.deliver, d.body);
    EXPECT_EQ(show(ctx.headers), show(c.expected)) << c.name;
  }
}

// Each row is sent and must come back unchanged. The second row proves that an empty property
// stays an empty string, the third that a property never set stays absent and that an empty body
// is still delivered.
TEST_F(MessageContextFromDelivery, KeepsPropertiesBodyAndRoutingKeyAsDelivered) {
  struct Sent {
    std::optional<std::string> reply_to, correlation_id, content_type;
    std::string body;
  };
  const std::vector<Sent> sent = {
      {"client.q", "c-1", "application/json", R"({"id":"x"})"},
      {"", "", "", "empty properties"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  // Declared outside the coroutine because the name is needed again after the run, as the routing
  // key every delivery is expected to show.
  std::string queue;
  auto got = nivaro_test::run([&]() -> asio::awaitable<std::vector<rmq::Delivery>> {
    queue = co_await core_test::private_queue("mgmt_vhost", "ctx");
    for (const auto& s : sent) {
      rmq::Properties p;
      p.reply_to = s.reply_to;
      p.correlation_id = s.correlation_id;
      p.content_type = s.content_type;
      co_await core_test::publish_to("mgmt_vhost", queue, std::move(p), s.body);
    }
    co_return co_await consume("mgmt_vhost", queue, sent.size());
  });
  ASSERT_EQ(got.size(), sent.size());
  // Matched by position, as the bodies are themselves under test and cannot carry an index. This
  // relies on the messages arriving in the order in which they were published.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto ctx = MessageContext::from_delivery(got[i].properties, got[i].deliver, got[i].body);
    EXPECT_EQ(ctx.reply_to, sent[i].reply_to) << i;
    EXPECT_EQ(ctx.correlation_id, sent[i].correlation_id) << i;
    EXPECT_EQ(ctx.content_type, sent[i].content_type) << i;
    EXPECT_EQ(std::string(ctx.body.begin(), ctx.body.end()), sent[i].body) << i;
    EXPECT_EQ(ctx.routing_key, queue) << i;
  }
}

// The agents' own headers ("hostname", "nodeID", "nodeId", ...) as text and as a 32-bit integer,
// whatever kind the agent sent them as.
TEST_F(MessageContextFromDelivery, ReadsAnAgentsHeadersAsTextAndAs32BitIntegers) {
  // One value sent as the "nodeID" header and what each of the two readers must return for it;
  // std::nullopt means that the reader finds nothing usable.
  struct HeaderCase {
    const char* name;
    FieldValue value;
    std::optional<std::string> text;
    std::optional<std::int32_t> i32;
  };
  // Text and integers follow different rules for the 32-bit reader. Text is range checked:
  // "2147483648" is one more than the largest 32-bit integer and gives none, as does " 4" with its
  // blank. A long-long is cut to its low 32 bits: 4294967297 is 2^32 + 1 and gives 1. Doubles,
  // booleans, byte arrays and the unsigned 'i' give neither text nor number.
  const std::vector<HeaderCase> hc = {
      {"long string", typed('S', "node-7"), "node-7", std::nullopt},
      {"long string of digits", typed('S', "42"), "42", 42},
      {"long string with sign", typed('S', "-3"), "-3", -3},
      {"long string with blank", typed('S', " 4"), " 4", std::nullopt},
      {"long string out of range", typed('S', "2147483648"), "2147483648", std::nullopt},
      {"short", typed('s', -7), "-7", -7},
      {"long", typed('I', 7), "7", 7},
      {"long-long", typed('l', 4294967297), "4294967297", 1},
      {"long-long negative", typed('l', -1), "-1", -1},
      {"double", 7.0, std::nullopt, std::nullopt},
      {"boolean", true, std::nullopt, std::nullopt},
      {"byte array", typed('x', "7"), std::nullopt, std::nullopt},
      {"unsigned long", typed('i', 7), std::nullopt, std::nullopt},
  };
  auto got = nivaro_test::run([&]() -> asio::awaitable<std::vector<rmq::Delivery>> {
    auto queue = co_await core_test::private_queue("mgmt_vhost", "ctx");
    for (std::size_t i = 0; i < hc.size(); ++i) {
      rmq::Properties p;
      // The single header is named "nodeID", so the lookups of "nodeid" and "hostname" further
      // down must both come back empty for every kind of value.
      p.headers = rmq::FieldTable{{"nodeID", hc[i].value}};
      co_await core_test::publish_to("mgmt_vhost", queue, std::move(p), std::to_string(i));
    }
    co_return co_await consume("mgmt_vhost", queue, hc.size());
  });
  ASSERT_EQ(got.size(), hc.size());
  for (const auto& d : got) {
    const auto& c = hc.at(std::stoul(d.body));
    auto ctx = MessageContext::from_delivery(d.properties, d.deliver, d.body);
    EXPECT_EQ(ctx.header_text("nodeID"), c.text) << c.name;
    EXPECT_EQ(ctx.header_i32("nodeID"), c.i32) << c.name;
    EXPECT_EQ(ctx.header_text("nodeid"), std::nullopt) << "names are compared exactly";
    EXPECT_EQ(ctx.header_text("hostname"), std::nullopt) << "a missing header is none";
  }
}

// The broker refuses a user_id other than the publishing connection's user, so one that arrives
// names the sender.
TEST_F(MessageContextFromDelivery, KeepsTheValidatedUserId) {
  const char* user = std::getenv("AMQP_MGMT_DISPATCHER_USER");
  // Has to stop the test before the next line, since building a std::string from a null pointer is
  // undefined behaviour.
  ASSERT_NE(user, nullptr) << "AMQP_MGMT_DISPATCHER_USER";
  // The second message carries no user_id and must arrive without one: an absent sender stays
  // absent and is not filled in from the connection.
  const std::vector<std::optional<std::string>> sent = {std::string(user), std::nullopt};
  auto got = nivaro_test::run([&]() -> asio::awaitable<std::vector<rmq::Delivery>> {
    auto queue = co_await core_test::private_queue("mgmt_vhost", "ctx");
    for (const auto& u : sent) {
      rmq::Properties p;
      p.user_id = u;
      co_await core_test::publish_to("mgmt_vhost", queue, std::move(p), "x");
    }
    co_return co_await consume("mgmt_vhost", queue, sent.size());
  });
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(MessageContext::from_delivery(got[i].properties, got[i].deliver, got[i].body).user_id, sent[i]) << i;
}

}  // namespace

namespace {

// The span each delivery task runs in names the delivery by its correlation id; a node-side or
// edge reply without one gets none (its entry drops it), the node-side timer is "timer" and its
// events "event".
TEST(DeliverySpans, CallbackSpansNameTheEntryAndTheRequest) {
  // A callback name and an optional correlation id, with the rpc_id the resulting span must carry.
  struct SpanCase {
    const char* callback;
    std::optional<std::string> correlation;
    const char* rpc_id;  // null: no span
  };
  // A missing correlation id is treated in two ways: stor_reply still gets a span, named
  // "unknown", whereas ns_reply and edge_reply get none. For ns_timer and ns_event the id is
  // present but must be ignored, so "r-4" yields "timer" and "r-5" yields "event".
  const SpanCase cases[] = {
      {"vi_reply", "r-1", "r-1"},       {"stor_reply", std::nullopt, "unknown"},
      {"san_reply", "r-2", "r-2"},      {"ns_reply", std::nullopt, nullptr},
      {"edge_reply", std::nullopt, nullptr}, {"edge_reply", "r-3", "r-3"},
      {"ns_timer", "r-4", "timer"},     {"ns_event", "r-5", "event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.callback) + " " + c.correlation.value_or("<none>"));
    // Only the correlation id is filled in; the rest of the delivery stays at its defaults, so no
    // broker is needed and this test does without the fixture.
    rmq::Delivery d;
    d.properties.correlation_id = c.correlation;
    const auto span = ndd::road::callback_span(c.callback, d);
    if (!c.rpc_id) {
      EXPECT_FALSE(span);
      continue;
    }
    ASSERT_TRUE(span);
    EXPECT_EQ(span.name(), "callback");
    // The span must be a root: each delivery starts a trace of its own.
    EXPECT_FALSE(span.parent());
    EXPECT_EQ(span.field("rpc_id"), nivaro_observability::FieldValue(std::string(c.rpc_id)));
    EXPECT_EQ(span.field("callback"), nivaro_observability::FieldValue(std::string(c.callback)));
  }
}

}  // namespace
