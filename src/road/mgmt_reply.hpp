// The management reply channel: the one AMQP channel of mgmt_vhost on which every client reply
// goes out, the signal that tells the consumer supervisor to rebuild it when a publish on it
// fails, and the two procedures that publish a reply and an error reply on it.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "error/dispatcher_error.hpp"

namespace nivaro_rabbitmq {
class Channel;
}

namespace ndd::road {

// The slot of the channel (empty at first, set and cleared by the consumer supervisor only) and
// its failure signal. Borrowers share the channel: emptying or replacing the slot never takes it
// away from a publish in progress; it closes when its last holder lets go.
class MgmtReplyChannel {
 public:
  using SharedChannel = std::shared_ptr<nivaro_rabbitmq::Channel>;

  // The failure signal lives on `executor`.
  explicit MgmtReplyChannel(boost::asio::any_io_executor executor);
  ~MgmtReplyChannel();
  MgmtReplyChannel(const MgmtReplyChannel&) = delete;
  MgmtReplyChannel& operator=(const MgmtReplyChannel&) = delete;

  // The channel held now, or AmqpError "mgmt reply channel not initialized".
  Result<SharedChannel, error::DispatcherError> mgmt_reply_channel() const;
  // Replaces the held channel (releasing the slot's reference to the previous one).
  void set_mgmt_reply_channel(nivaro_rabbitmq::Channel channel);
  void clear_mgmt_reply_channel();

  // Raises the failure signal; never waits. One raise nobody waits for is remembered, further
  // ones add nothing.
  void raise_failed();
  // Completes at the next raise, or at once when one is remembered (which it consumes).
  // Cancellable.
  boost::asio::awaitable<void> wait_failed();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Publishes a finished reply body to `reply_to` through the default exchange, with `rpc_id` as the
// correlation id, content type "application/json" and delivery mode 2. Errors: the slot's error
// (nothing published, no signal), or AmqpError "Failed to publish reply: {}", which also raises the
// failure signal. Logs nothing and never retries.
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_client_reply(MgmtReplyChannel& replies,
                                                                                 std::string body,
                                                                                 std::string reply_to,
                                                                                 std::string rpc_id);

// Publishes a login reply to `reply_to` through the default exchange with content type
// "application/json" and delivery mode 2, and no correlation id (login clients match by the id
// in the body). Errors as publish_client_reply's, as the client's text.
boost::asio::awaitable<Result<void, std::string>> publish_login_reply(MgmtReplyChannel& replies, std::string body,
                                                                     std::string reply_to);

// Turns `error` into the JSON-RPC error reply of request `id` (a database error masked) and
// publishes it with publish_client_reply. SerializationError when the reply cannot be written.
boost::asio::awaitable<Result<void, error::DispatcherError>> send_error_reply(MgmtReplyChannel& replies,
                                                                             error::DispatcherError error,
                                                                             std::string reply_to,
                                                                             std::string rpc_id, core::Uuid id);

}  // namespace ndd::road
