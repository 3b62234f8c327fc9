#include "security_log/bounded_queue.hpp"

namespace ndd::security_log::detail {

boost::asio::io_context& queue_context() {
  static auto* const context = new boost::asio::io_context();  // never destroyed, see the header
  return *context;
}

}  // namespace ndd::security_log::detail
