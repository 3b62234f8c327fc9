#include "async_queue.hpp"

namespace nivaro_rabbitmq::detail {

asio::io_context& queue_context() {
  static auto* const context = new asio::io_context();  // never destroyed, see the header
  return *context;
}

}  // namespace nivaro_rabbitmq::detail
