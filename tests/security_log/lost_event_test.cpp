// An emitter with nowhere to send its security events: the event is lost, and the emitter says
// so at error level under its own target, once however many it loses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/security/emit.hpp"
#include "nivaro_observability/testing.hpp"
#include "security_log/emit.hpp"

namespace {

using ndd::core::security::SecurityEvent;
using ndd::core::security::SecurityEventType;
using nivaro_observability::Level;

SecurityEvent event_of(SecurityEventType type) {
  SecurityEvent e;
  e.event_type = type;
  return e;
}

std::vector<std::string> errors_under(const nivaro_observability::testing::ScopedCapture& capture,
                                      std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : capture.events())
    if (e.level == Level::Error && e.target == target) out.push_back(e.message);
  return out;
}

TEST(LostSecurityEvents, EachEmitterSaysSoOnce) {
  nivaro_observability::testing::ScopedCapture capture(Level::Warn);
  // Targets of this test alone: the first loss of an emitter is reported once per process.
  const std::string sink_less = "nivaro_dedezu_dispatcher::tests::lost_event::sink_less";
  const std::string log_less = "nivaro_dedezu_dispatcher::tests::lost_event::log_less";
  const std::string served = "nivaro_dedezu_dispatcher::tests::lost_event::served";

  const ndd::core::security::SecurityEventSink none;
  for (int i = 0; i < 3; ++i)
    ndd::core::security::emit_or_report(none, event_of(SecurityEventType::VmStarted), sink_less);
  ndd::security_log::emit_or_report(nullptr, event_of(SecurityEventType::DiskReplaceTimedOut), log_less);
  ndd::security_log::emit_or_report(nullptr, event_of(SecurityEventType::VmStarted), log_less);

  std::vector<SecurityEvent> got;
  const ndd::core::security::SecurityEventSink sink = [&](SecurityEvent e) { got.push_back(std::move(e)); };
  ndd::core::security::emit_or_report(sink, event_of(SecurityEventType::VmStopped), served);

  const auto first = errors_under(capture, sink_less);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("vm.started"), std::string::npos) << first[0];
  const auto second = errors_under(capture, log_less);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].find("disk.replace_timed_out"), std::string::npos) << second[0];
  EXPECT_TRUE(errors_under(capture, served).empty());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event_type, SecurityEventType::VmStopped);
}

}  // namespace
