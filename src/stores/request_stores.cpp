#include "stores/request_stores.hpp"

#include "nivaro_observability/log.hpp"

namespace ndd::stores {

namespace {
constexpr std::string_view kPortsLogTarget = "nivaro_dedezu_dispatcher::dispatcher::stores::snd_rcv_ports";
}  // namespace

RequestStores::RequestStores(StoreClock clock)
    : clock_(clock),
      sqlite_(std::make_shared<SqliteContext>(clock)),
      pd_guard_(clock),
      console_tokens_(clock),
      recovery_retry_(clock),
      check_unsupported_nodes_(clock),
      check_results_(clock) {}

Result<void, error::DispatcherError> RequestStores::set_sqlite_connection(db::sqlite::SqlitePool pool) {
  return sqlite_->set_sqlite_connection(std::move(pool));
}

boost::asio::awaitable<Result<std::size_t, error::DispatcherError>> RequestStores::init_snd_rcv_ports(
    const core::types::ClusterOptions& options) {
  auto ports = std::make_shared<SndRcvPorts>(clock_, options.sndrcv_port_min, options.sndrcv_port_max);
  if (!snd_rcv_ports_.store(ports)) co_return std::size_t{0};
  NLOG_WITH(
      nivaro_observability::Level::Info, kPortsLogTarget,
      ({{"port_min", std::int64_t{options.sndrcv_port_min}}, {"port_max", std::int64_t{options.sndrcv_port_max}}}),
      "initialized send-receive port pool");
  // The reservations live only in memory; the open commands that hold a port say which.
  auto open = co_await vi().snd_rcv_reservations();
  if (!open) co_return unexpected(std::move(open.error()));
  auto restored = ports->restore(*open);
  if (!restored) co_return unexpected(std::move(restored.error()));
  if (*restored > 0) {
    NLOG_WITH(nivaro_observability::Level::Info, kPortsLogTarget, ({{"restored", std::int64_t(*restored)}}),
              "restored send-receive port reservations of open commands");
  }
  co_return *restored;
}

Result<std::shared_ptr<SndRcvPorts>, error::DispatcherError> RequestStores::snd_rcv_ports() const {
  if (auto p = snd_rcv_ports_.load()) return std::move(*p);
  return unexpected(error::DispatcherError::InternalError("SndRcvPorts not initialized"));
}

void RequestStores::init_callback_waiters() { callback_waiters_.store(std::make_shared<CallbackWaiters>(clock_)); }

Result<std::shared_ptr<CallbackWaiters>, error::DispatcherError> RequestStores::callback_waiters() const {
  if (auto w = callback_waiters_.load()) return std::move(*w);
  return unexpected(error::DispatcherError::InternalError("CallbackWaiters not initialized"));
}

void RequestStores::sweep_expired() {
  pd_guard_.sweep();
  recovery_retry_.cleanup();
  console_tokens_.cleanup();
  check_results_.sweep();
  if (auto waiters = callback_waiters_.load()) (*waiters)->evict_stale();
}

}  // namespace ndd::stores
