/*
 * Holds the AMQP channel for client replies in a slot under a reader-writer lock and publishes
 * replies through it. Each publish procedure takes its own shared reference from the slot first,
 * so the lock is free again before the network wait begins. A failed publish raises a signal that
 * wait_failed delivers, while an empty slot is only reported to the caller. send_error_reply
 * builds its text and then goes through publish_client_reply, so it follows the same failure path.
 */
#include "road/mgmt_reply.hpp"

#include <mutex>
#include <shared_mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "publish/client/reply.hpp"
#include "publish/message.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_rabbitmq/channel.hpp"

namespace ndd::road {

using error::DispatcherError;

struct MgmtReplyChannel::State {
  explicit State(boost::asio::any_io_executor ex) : failed(std::move(ex), 1) {}

  // Guards the slot pointer only; the failure signal is a concurrent channel and is used without
  // this lock.
  mutable std::shared_mutex mu;
  SharedChannel channel;
  // Capacity one: the remembered raise.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> failed;
};

MgmtReplyChannel::MgmtReplyChannel(boost::asio::any_io_executor executor)
    : state_(std::make_unique<State>(std::move(executor))) {}

// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
MgmtReplyChannel::~MgmtReplyChannel() = default;

Result<MgmtReplyChannel::SharedChannel, DispatcherError> MgmtReplyChannel::mgmt_reply_channel() const {
  std::shared_lock lock(state_->mu);
  if (!state_->channel) return unexpected(DispatcherError::AmqpError("mgmt reply channel not initialized"));
  // The pointer is copied under the shared lock, so the caller's reference stays good after a
  // later set or clear.
  return state_->channel;
}

void MgmtReplyChannel::set_mgmt_reply_channel(nivaro_rabbitmq::Channel channel) {
  auto fresh = std::make_shared<nivaro_rabbitmq::Channel>(std::move(channel));
  // Declared outside the locked block so that the old reference is dropped after the lock is
  // released. If it is the last one, the channel is destroyed without holding up readers of the
  // slot.
  SharedChannel previous;
  {
    std::unique_lock lock(state_->mu);
    previous = std::exchange(state_->channel, std::move(fresh));
  }
}

void MgmtReplyChannel::clear_mgmt_reply_channel() {
  SharedChannel previous;
  {
    std::unique_lock lock(state_->mu);
    previous = std::move(state_->channel);
    state_->channel.reset();
  }
}

// With the buffer full, try_send returns false and the signal already stored stands for both
// raises: three failures with no waiter wake one wait, not three.
void MgmtReplyChannel::raise_failed() { (void)state_->failed.try_send(boost::system::error_code{}); }

boost::asio::awaitable<void> MgmtReplyChannel::wait_failed() {
  co_await state_->failed.async_receive(boost::asio::use_awaitable);
}

boost::asio::awaitable<Result<void, DispatcherError>> publish_client_reply(MgmtReplyChannel& replies,
                                                                          std::string body, std::string reply_to,
                                                                          std::string rpc_id) {
  // This local reference keeps the channel alive across the suspension below, even if the slot is
  // emptied meanwhile.
  auto channel = replies.mgmt_reply_channel();
  if (!channel) co_return unexpected(std::move(channel.error()));
  auto sent = co_await publish::client::publish_reply(**channel, "", std::move(reply_to), std::move(rpc_id),
                                                   std::move(body));
  if (!sent) replies.raise_failed();
  co_return sent;
}

boost::asio::awaitable<Result<void, std::string>> publish_login_reply(MgmtReplyChannel& replies, std::string body,
                                                                     std::string reply_to) {
  auto channel = replies.mgmt_reply_channel();
  if (!channel) co_return unexpected(channel.error().to_string());
  nivaro_rabbitmq::Properties properties;
  properties.content_type = std::string(publish::kContentType);
  properties.delivery_mode = publish::kPersistent;
  // An empty exchange name is AMQP's default exchange, which routes by queue name, so reply_to
  // serves as the routing key.
  auto sent = co_await (*channel)->publish("", std::move(reply_to), std::move(properties), std::move(body), false);
  if (!sent) {
    replies.raise_failed();
    co_return unexpected(fmt::format("Failed to publish reply: {}", sent.error()));
  }
  co_return Result<void, std::string>{};
}

boost::asio::awaitable<Result<void, DispatcherError>> send_error_reply(MgmtReplyChannel& replies,
                                                                      DispatcherError error, std::string reply_to,
                                                                      std::string rpc_id, core::Uuid id) {
  auto response = jsonrpc::JsonRpcResponse::error(error.to_jsonrpc_response(id));
  std::string body;
  body.reserve(128);
  // An exception from the writer becomes an error value here, before anything is published or
  // signalled.
  try {
    response.write_json(body);
  } catch (const std::exception& e) {
    co_return unexpected(DispatcherError::SerializationError(e.what()));
  }
  co_return co_await publish_client_reply(replies, std::move(body), std::move(reply_to), std::move(rpc_id));
}

}  // namespace ndd::road
