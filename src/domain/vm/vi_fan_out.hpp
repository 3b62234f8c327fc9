// One VM agent method to several queues, for the frame's relay (frame/agent_call.hpp FanOut): each
// body built by build_vi_queue_request, all with the request's rpc_id and reply_to this instance's
// VM reply queue, sent by publish_to_vi_queue. The inventories of the vm and node areas send it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/agent_call.hpp"

namespace ndd::domain::vm {

struct ViQueueCommands {
  std::string method;
  std::vector<std::string> queues;
  bool pool_agnostic = false;
};

class ViFanOut final : public frame::FanOut {
 public:
  explicit ViFanOut(ViQueueCommands commands) : commands_(std::move(commands)) {}

  std::uint32_t targets() const noexcept override { return static_cast<std::uint32_t>(commands_.queues.size()); }
  // A queue that takes nothing fails the fan-out with the first failure (publish_to_vi_queue's).
  boost::asio::awaitable<Result<std::uint32_t, error::DispatcherError>> send(const frame::PortSource& source,
                                                                            const std::string& rpc_id) override;

 private:
  ViQueueCommands commands_;
};

}  // namespace ndd::domain::vm
