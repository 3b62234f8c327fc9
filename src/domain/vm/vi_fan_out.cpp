/*
 * Publishes one prepared VM agent method to its list of queues and returns the count or the error
 * that the publish reports.
 */
#include "domain/vm/vi_fan_out.hpp"

#include "amqp/reply_queues.hpp"
#include "publish/vm.hpp"
#include "services/services.hpp"

namespace ndd::domain::vm {

boost::asio::awaitable<Result<std::uint32_t, error::DispatcherError>> ViFanOut::send(const frame::PortSource& source,
                                                                                    const std::string& rpc_id) {
  // The method and queue list are moved out, so one object serves one send, and targets() has to
  // be read before it.
  auto sent = co_await publish::publish_to_vi_queue(source.services(), rpc_id,
                                                    amqp::reply_queue(source.services().config, amqp::ReplyPool::Vm),
                                                    std::move(commands_.method), std::move(commands_.queues),
                                                    commands_.pool_agnostic, source.deadline());
  if (!sent) co_return unexpected(std::move(sent.error().error));
  co_return *sent;
}

}  // namespace ndd::domain::vm
