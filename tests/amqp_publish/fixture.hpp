// What the publisher suites share: the AMQP pools of the local broker registered once under the
// virtual hosts' keys, the exchanges the agents bind to, and a services context that names them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "services/services.hpp"
#include "support/agent_sim.hpp"

namespace publish_test {

// The reply-queue prefix of the suite's services context.
inline constexpr const char* kPrefix = "pubtest_";

// Registers the pools (once per process) and declares the exchanges and queues the publishers
// use, as the start-up topology does. Empty on success, else the reason.
const std::string& broker_ready();

// A services context whose AMQP keys are the registered pools; nothing else in it is opened.
ndd::services::Services services();

// An agent queue of the test's own (auto-deleted), bound as given, recording what arrives.
std::unique_ptr<nivaro_test::AgentSim> tap(const std::string& vhost,
                                           std::vector<std::pair<std::string, std::string>> bindings);
// A consumer on an existing queue (the image distributor's "dispatch").
std::unique_ptr<nivaro_test::AgentSim> tap_existing(const std::string& vhost, const std::string& queue);

// The messages of `tap` whose correlation id is `id`, once `count` arrived or after `bound`.
std::vector<nivaro_test::AgentMessage> received(const nivaro_test::AgentSim& tap, const std::string& id,
                                                std::size_t count = 1,
                                                std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace publish_test
