#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <curl/curl.h>

#include "config/env.hpp"
#include "config/event_threads.hpp"
#include "init/startup.hpp"
#include "services/services.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_observability/observability.hpp"

int main() {
  // The .env file goes into the process environment once, before any thread exists; later
  // configuration loads see its additions through the loader's overlay, never through setenv.
  ndd::config::apply_dotenv_at_startup();
  // A console reader that goes away must not kill the service.
  std::signal(SIGPIPE, SIG_IGN);
  // libcurl (InfluxDB, SMTP) is set up once, before any thread exists; its users never do it.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "fatal: libcurl could not be initialised\n");
    return 1;
  }

  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 2;
  }

  int status = 0;
  {
    auto log_guard = nivaro_observability::init_observability("nivaro-center-dispatcher");
    auto work = boost::asio::make_work_guard(*runtime);
    boost::asio::co_spawn(*runtime, ndd::init::run_startup(),
                          [&](std::exception_ptr failure, ndd::Result<void, ndd::init::StartupError> outcome) {
                            if (failure) std::rethrow_exception(failure);  // a broken invariant: the fault hook reports it
                            if (!outcome) {
                              const std::string text = outcome.error().to_string();
                              NLOG_ERROR("nivaro_dedezu_dispatcher", "fatal: {}", text);
                              // With the JSON format the log goes to files only: whoever started the
                              // binary still sees why it stopped.
                              if (!nivaro_observability::logs_to_console()) std::fprintf(stderr, "fatal: %s\n", text.c_str());
                              status = 1;
                            }
                            work.reset();
                            runtime->stop();
                          });
    // The event loop's threads (DISPATCHER_EVENT_THREADS, four by default); the main thread
    // drives the start-up body as one of them.
    const std::size_t loop_threads = ndd::config::event_threads();
    NLOG_INFO("nivaro_dedezu_dispatcher", "Event loop threads: {}", loop_threads);
    const std::size_t workers = loop_threads - 1;
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([&] { runtime->run(); });
    runtime->run();
    runtime->stop();
    threads.clear();
    // The context's last reference goes now, while the loop its parts were made on still exists.
    ndd::services::release_installed_services().reset();
  }  // the guard flushes the log outputs after the last line
  return status;
}
