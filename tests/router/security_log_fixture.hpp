// A security log writing to the router fixture's security database for the span of one test, so
// that the events a method records can be read back from security.security_event_log.
#pragma once

#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "core/runtime/blocking_pool.hpp"
#include "security_log/security_log.hpp"
#include "services/services.hpp"
#include "support/run.hpp"

namespace router_test {

class ScopedSecurityLog {
 public:
  // Installs the log in `services`; the events are written once stop() returned.
  explicit ScopedSecurityLog(ndd::services::Services& services) : services_(services) {
    ndd::security_log::SecurityLogDeps deps;
    deps.executor = threads_.get_executor();
    deps.pool = services.security_postgres;
    deps.mail_pool = ndd::core::runtime::make_blocking_pool(1);
    deps.file_pool = ndd::core::runtime::make_blocking_pool(1);
    log_ = ndd::security_log::SecurityLog::create(std::move(deps));
    started_ = static_cast<bool>(log_->set_security_event_sender(log_->spawn_security_event_writer()));
    services.security_log = log_;
  }
  ScopedSecurityLog(const ScopedSecurityLog&) = delete;
  ScopedSecurityLog& operator=(const ScopedSecurityLog&) = delete;
  ~ScopedSecurityLog() { stop(); }

  bool started() const noexcept { return started_; }

  // Writes what was emitted and takes the log out of the services.
  void stop() {
    if (!log_) return;
    nivaro_test::run(log_->shutdown());
    services_.security_log.reset();
    log_.reset();
    threads_.join();
  }

 private:
  ndd::services::Services& services_;
  boost::asio::thread_pool threads_{2};
  std::shared_ptr<ndd::security_log::SecurityLog> log_;
  bool started_ = false;
};

}  // namespace router_test
