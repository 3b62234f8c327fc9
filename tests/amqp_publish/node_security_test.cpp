// The node's operating-system and integrity events as they enter the security event log: what a
// stored row holds of the event's type, result, parameters and node address.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "publish/node_security.hpp"
#include "security_log/security_log.hpp"
#include "security_log/fixture.hpp"
#include "support/run.hpp"

namespace {

namespace pub = ndd::publish;
namespace sec = ndd::security_log;
using namespace std::chrono_literals;
using nivaro_test::run;
using nlohmann::json;

// Emits one event per case through the log's background writer, then compares the stored rows with
// the cases by position.
TEST(NodeSecurityEvent, EnteredInTheSecurityLog) {
  seclog_test::LogHarness h("pub_node_security");
  auto log = h.make();
  // The sender has to be in place before the first event is emitted, since the events reach the
  // table through the writer.
  ASSERT_TRUE(log->set_security_event_sender(log->spawn_security_event_writer()));

  constexpr std::array<std::string_view, 2> kSsh = {"username", "source_ip"};
  constexpr std::array<std::string_view, 2> kShutdown = {"reason", "boot_time"};
  constexpr std::array<std::string_view, 4> kIntegrity = {"path", "expected", "actual", "manifest"};
  struct Case {
    sec::SecurityEventType type;
    const char* result;
    // The parameters that may enter the details. The first case's "tries" isn't among them and is
    // dropped, while node_address is kept without being listed.
    std::span<const std::string_view> keys;
    json params;
    std::optional<std::string> remote;  // as stored
    // Absent when there are no parameters at all. A null parameter, such as "actual", is left out.
    std::optional<json> details;
  };
  const Case cases[] = {
      {sec::SecurityEventType::OsSshLoginFailure, "failure", kSsh,
       {{"username", "root"}, {"source_ip", "192.0.2.9"}, {"node_address", "10.0.0.5"}, {"tries", 3}}, "10.0.0.5/32",
       json{{"node_address", "10.0.0.5"}, {"source_ip", "192.0.2.9"}, {"username", "root"}}},
      {sec::SecurityEventType::OsShutdownUnclean, "failure", kShutdown, nullptr, std::nullopt, std::nullopt},
      {sec::SecurityEventType::IntegrityFileViolation, "failure", kIntegrity,
       {{"path", "/etc/passwd"}, {"expected", "ab"}, {"actual", nullptr}, {"manifest", {{"v", 2}}}, {"node_address", 7}},
       std::nullopt, json{{"expected", "ab"}, {"manifest", {{"v", 2}}}, {"path", "/etc/passwd"}}},
      {sec::SecurityEventType::OsBoot, "success", kShutdown, {{"node_address", "fd00::5"}}, "fd00::5/128",
       json{{"node_address", "fd00::5"}}},
  };
  for (const auto& c : cases) pub::emit_node_security_event(*log, c.type, c.result, c.keys, c.params);
  // The writer works on its own, so the rows are read only after it has been flushed.
  ASSERT_TRUE(run(log->flush_writer(10s)));

  const auto rows = h.rows();
  // Fatal, because the loop uses the row index to look into `cases`.
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& c = cases[i];
    const auto& row = rows[i];
    SCOPED_TRACE(sec::as_str(c.type));
    EXPECT_EQ(row.event_type, sec::as_str(c.type));
    EXPECT_EQ(row.result, c.result);
    EXPECT_EQ(row.remote_ip ? std::optional(row.remote_ip->to_string()) : std::nullopt, c.remote);
    EXPECT_EQ(row.details, c.details);
    // These events come from a node, so no user, object or request may be attached to them.
    EXPECT_FALSE(row.user_id || row.username || row.object_type || row.object_id || row.object_name || row.request_id);
  }
  EXPECT_TRUE(h.chain_intact());
}

}  // namespace
