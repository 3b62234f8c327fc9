// A VM's live memory figures from a real InfluxDB 1.x (a database of the test's own), the
// failures that give absent figures, and the set of VM ids.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/entities/vm/metrics.hpp"
#include "db/influx/client.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/env.hpp"

namespace vm_test {
namespace {

using namespace ndd::db::entities::vm;
using ndd::db::Tx;
using ndd::db::influx::InfluxClient;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

// The id is matched by a regular expression anchored at both ends, since a bare 1 would also match
// 10 or 100. Both statements travel in one query text, and their order fixes which result is
// which.
TEST(VmLiveMetrics, QueryText) {
  EXPECT_EQ(build_vm_live_metrics_query(-7),
            R"(SELECT last("vmemoryuse") AS "vmem" FROM "bhyve_cpu" WHERE ("vm_id" =~ /^-7$/) AND (time > (now() - 25s));)"
            R"(SELECT last("pages") AS "pages", last("actual") AS "actual" FROM "virtio_balloon" WHERE ("vm_id" =~ /^-7$/) AND (time > (now() - 25s)))");
}

TEST(VmLiveMetrics, ValuesTheAnswerHolds) {
  using nlohmann::json;
  // One statement's result with one row: [time, values...].
  auto result = [](int statement, json row) {
    // Mirrors the nesting of an InfluxDB 1.x answer: a result holds series, a series holds rows,
    // and a row starts with its time, so the figures begin at index 1.
    return json{{"statement_id", statement},
                {"series", json::array({json{{"values", json::array({std::move(row)})}}})}};
  };
  // Statement 0 carries the memory figure and statement 1 the two balloon figures, in the order of
  // the query.
  auto answer = [&](json vmem, json pages, json actual) {
    return json{{"results", json::array({result(0, json::array({"t", vmem})),
                                         result(1, json::array({"t", pages, actual}))})}};
  };
  struct Case {
    const char* name;
    nlohmann::json answer;
    VmLiveMetrics expected;
  };
  // Balloon figures are counted in pages and returned as bytes, 4096 to a page: 3 gives 12288 and
  // -1 gives -4096. A figure that is not a whole number, exceeds int64 or would overflow when
  // multiplied becomes absent, without affecting the other figures.
  const Case cases[] = {
      {"integers", answer(2048, 3, 0), {2048.0, 12288, 0}},
      {"negative pages", answer(1.5, -1, 2), {1.5, -4096, 8192}},
      {"fractional pages", answer(1.5, 1.5, nullptr), {1.5, std::nullopt, std::nullopt}},
      {"pages above int64", answer("x", json(18446744073709551615ull), 1), {std::nullopt, std::nullopt, 4096}},
      {"bytes overflow", answer(1, 4611686018427387904LL, 1), {1.0, std::nullopt, 4096}},
      {"no series", json{{"results", json::array({json{{"statement_id", 0}}, json{{"statement_id", 1}}})}}, {}},
      {"memory only", json{{"results", json::array({result(0, json::array({"t", 7})), json{{"statement_id", 1}}})}},
       {7.0, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_vm_live_metrics(c.answer), c.expected) << c.name;
}

// Answers one HTTP request with a fixed body.
class OneShotHttp {
 public:
  explicit OneShotHttp(std::string body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero from the initialisation, so the system picks a free one, which
    // getsockname reads back. Parallel runs therefore do not compete for a fixed port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The socket is already listening when the thread starts, so a client may connect before
    // accept is reached and simply waits in the queue.
    thread_ = std::thread([this, body = std::move(body)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Reads up to the blank line that ends the request headers, or until the peer closes. One
      // read may bring just a part of them.
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      auto reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                               "Connection: close\r\n\r\n{}", body.size(), body);
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~OneShotHttp() {
    // The join comes before the close because the thread still uses fd_. It also waits for accept
    // to return, so a test has to send its one request before the object goes out of scope.
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(VmLiveMetrics, FailuresGiveAbsentFiguresAndADebugLine) {
  ScopedCapture cap(Level::Debug);
  InfluxClient unreachable("http://127.0.0.1:1", "telegraf");
  unreachable.with_timeout(std::chrono::seconds(5));
  // The call has no error result: a failed query comes back as empty figures, and the debug line
  // is the one trace of the reason.
  EXPECT_EQ(nivaro_test::run(fetch_vm_live_metrics(unreachable, 7)), VmLiveMetrics{});
  int query_errors = 0;
  for (const auto& e : cap.events()) {
    if (e.message.starts_with("InfluxDB query error for vm_id=7: ")) {
      ++query_errors;
      EXPECT_EQ(e.level, Level::Debug);
      EXPECT_EQ(e.target, kLogTarget);
    }
  }
  EXPECT_EQ(query_errors, 1);

  // The reply is a valid HTTP 200, so the query itself succeeds and the failure arises in parsing,
  // which has a log line of its own.
  OneShotHttp server("this is not JSON");
  InfluxClient garbled(server.url(), "telegraf");
  garbled.with_timeout(std::chrono::seconds(5));
  EXPECT_EQ(nivaro_test::run(fetch_vm_live_metrics(garbled, 8)), VmLiveMetrics{});
  int parse_errors = 0;
  for (const auto& e : cap.events()) {
    if (e.message.starts_with("InfluxDB response parse error for vm_id=8: ")) ++parse_errors;
  }
  EXPECT_EQ(parse_errors, 1);
}

TEST(VmLiveMetrics, ReadsTheLastFiguresOfExactlyThatVm) {
  NIVARO_REQUIRE_ENV(url, "INFLUX_URL");
  const auto user = nivaro_test::env_or_empty("INFLUX_USER");
  const auto password = nivaro_test::env_or_empty("INFLUX_PASSWORD");
  const auto database = nivaro_test::unique_name("nivaro_vm_metrics");
  InfluxClient admin(url, nivaro_test::env_or_empty("INFLUX_DATABASE"));
  admin.with_auth(user, password).with_timeout(std::chrono::seconds(10));
  // InfluxDB 1.x expects statements that change the server, such as this one and the drop at the
  // end, to be sent by POST.
  auto created = nivaro_test::run(admin.query(fmt::format("CREATE DATABASE \"{}\"", database), {.post = true}));
  ASSERT_TRUE(created) << created.error().message;

  InfluxClient client(url, database);
  client.with_auth(user, password).with_timeout(std::chrono::seconds(10));
  // No time stamps: the server's now, inside the 25 second window.
  auto written = nivaro_test::run(client.write(
      "bhyve_cpu,vm_id=1 vmemoryuse=1.5\n"
      "bhyve_cpu,vm_id=10 vmemoryuse=10\n"
      "bhyve_cpu,vm_id=12 vmemoryuse=12\n"
      "bhyve_cpu,vm_id=2 vmemoryuse=2048\n"
      "virtio_balloon,vm_id=1 pages=3i,actual=0i\n"
      "virtio_balloon,vm_id=100 pages=100i,actual=100i\n"
      "virtio_balloon,vm_id=3 pages=-1i,actual=5i\n"));
  ASSERT_TRUE(written) << written.error().message;
  // An old point is outside the window.
  written = nivaro_test::run(client.write("bhyve_cpu,vm_id=4 vmemoryuse=4 1600000000", "s"));
  ASSERT_TRUE(written) << written.error().message;

  // VM 1 must get its own 1.5 and 3 * 4096 = 12288, not the figures of 10, 12 or 100. VM 3 has
  // balloon points alone, 5 * 4096 = 20480, VM 4 has just the old point and VM 5 has none.
  const std::pair<std::int32_t, VmLiveMetrics> cases[] = {
      {1, {1.5, 12288, 0}},
      {2, {2048.0, std::nullopt, std::nullopt}},
      {3, {std::nullopt, -4096, 20480}},
      {4, {}},
      {5, {}},
  };
  for (const auto& [vm, expected] : cases) {
    EXPECT_EQ(nivaro_test::run(fetch_vm_live_metrics(client, vm)), expected) << "vm " << vm;
  }
  auto dropped = nivaro_test::run(admin.query(fmt::format("DROP DATABASE \"{}\"", database), {.post = true}));
  EXPECT_TRUE(dropped) << dropped.error().message;
}

// There is no SetUp of its own here, so the test can look at the table before any VM has been
// created.
class VmIds : public VmStoreTest {};

TEST_F(VmIds, AllIdsAsASet) {
  auto none = in_tx([](Tx& tx) { return fetch_all_vm_ids(tx); });
  ASSERT_TRUE(none) << none.error().text();
  // No VMs is a successful empty set, not an error.
  EXPECT_TRUE(none->empty());
  seed_base();
  create_vm({.id = 1000});
  create_vm({.id = 1002});
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fetch_all_vm_ids(tx); })), (std::unordered_set<std::int32_t>{1000, 1002}));
}

}  // namespace
}  // namespace vm_test
