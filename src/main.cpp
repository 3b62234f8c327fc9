#include <csignal>

#include "config/env.hpp"
#include "init/startup.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_observability/observability.hpp"

int main() {
  // The .env file goes into the process environment once, before any thread exists; later
  // configuration loads see its additions through the loader's overlay, never through setenv.
  ndd::config::apply_dotenv_at_startup();
  // A console reader that goes away must not kill the service.
  std::signal(SIGPIPE, SIG_IGN);

  int status = 0;
  {
    auto log_guard = nivaro_observability::init_observability("nivaro-center-dispatcher");
    auto outcome = ndd::init::run_startup();
    if (!outcome) {
      NLOG_ERROR("nivaro_dedezu_dispatcher", "fatal: {}", outcome.error().to_string());
      status = 1;
    }
  }  // the guard flushes the log outputs after the last line
  return status;
}
