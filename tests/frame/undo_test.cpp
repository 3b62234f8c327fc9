// The frame's undo steps (RouteContext::on_failure): latest first when the handler fails, none when
// it succeeds or a step was dismissed, and in the services' task group when it is cancelled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "core/runtime/task_group.hpp"
#include "frame/caller.hpp"
#include "frame/route_context.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "services/services.hpp"

namespace {

namespace asio = boost::asio;
using ndd::error::DispatcherError;
using ndd::frame::MethodResult;
using ndd::frame::RouteContext;

using Handler = std::function<asio::awaitable<MethodResult>(RouteContext&)>;

struct Frame {
  const ndd::jsonrpc::JsonRpcRequest request = ndd::jsonrpc::JsonRpcRequest::create("undo-test");
  const ndd::frame::AuthenticatedCaller caller{.uid = 1};
  const ndd::auth::CallerGrants grants = ndd::auth::CallerGrants::empty();
  const ndd::amqp::MessageHeaders headers;
  const std::optional<std::string> reply_to;
};

asio::awaitable<MethodResult> settled(RouteContext& ctx, const Handler& handler) {
  co_return co_await ndd::frame::run_settled(ctx, handler(ctx));
}

asio::awaitable<void> run_settled(const Frame& f, ndd::services::Services& services, const Handler& handler,
                                  std::optional<std::chrono::milliseconds> cancel_after, MethodResult& out) {
  using namespace boost::asio::experimental::awaitable_operators;
  RouteContext ctx(f.request, f.caller, f.grants, f.headers, f.reply_to, services);
  if (!cancel_after) {
    out = co_await settled(ctx, handler);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *cancel_after);
  auto first = co_await (settled(ctx, handler) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) out = std::move(std::get<0>(first));
}

asio::awaitable<void> run_and_join(const Frame& f, ndd::services::Services& services, const Handler& handler,
                                   std::optional<std::chrono::milliseconds> cancel_after, MethodResult& out) {
  co_await run_settled(f, services, handler, cancel_after, out);
  co_await services.tasks->join(std::chrono::seconds(5));
}

// Runs `handler` in a frame of its own and settles it as the route rows do; the task group is
// joined before it returns. `cancel_after`: the handler is abandoned once it has run that long.
MethodResult run_in_frame(const Handler& handler, std::optional<std::chrono::milliseconds> cancel_after = {}) {
  asio::io_context io;
  ndd::services::Services services{.config = {},
                                   .cluster_options = {},
                                   .postgres = ndd::db::PgPool(nullptr),
                                   .security_postgres = ndd::db::PgPool(nullptr),
                                   .sqlite = ndd::db::sqlite::SqlitePool(nullptr),
                                   .influx = ndd::db::influx::InfluxClient("http://127.0.0.1:9", "telegraf"),
                                   .mailer = std::nullopt,
                                   .amqp = {},
                                   .export_area = {},
                                   .blocking = {},
                                   .tasks = std::make_shared<ndd::core::runtime::TaskGroup>(io.get_executor(),
                                                                                            "undo-test")};
  const Frame frame;
  MethodResult out = ndd::unexpected(DispatcherError::InternalError("cancelled"));
  asio::co_spawn(io, run_and_join(frame, services, handler, cancel_after, out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return out;
}

asio::awaitable<void> pause(std::chrono::milliseconds for_) {
  asio::steady_timer timer(co_await asio::this_coro::executor, for_);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(UndoStack, StepsRunLatestFirstOnlyWhenTheHandlerFails) {
  const struct Case {
    const char* name;
    bool fails;
    bool dismiss_second;
    std::vector<std::string> undone;
  } kCases[] = {
      {"a failure undoes, latest first", true, false, {"third", "second", "first"}},
      {"a dismissed step stays done", true, true, {"third", "first"}},
      {"a success undoes nothing", false, false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> undone;
    auto out = run_in_frame([&](RouteContext& ctx) -> asio::awaitable<MethodResult> {
      for (const char* step : {"first", "second", "third"}) {
        auto token = ctx.on_failure([&undone, step]() -> asio::awaitable<void> {
          // Each step suspends, as a database step does.
          co_await pause(std::chrono::milliseconds(1));
          undone.emplace_back(step);
        });
        if (c.dismiss_second && std::string_view(step) == "second") token.dismiss();
      }
      if (c.fails) co_return ndd::unexpected(DispatcherError::InternalError("refused"));
      co_return nlohmann::json::object();
    });
    EXPECT_EQ(out.has_value(), !c.fails);
    if (!out) EXPECT_EQ(out.error().to_string(), DispatcherError::InternalError("refused").to_string());
    EXPECT_EQ(undone, c.undone);
  }
}

// A handler abandoned while it waits (its request ended) still has its changes undone: the task
// group runs the steps after its frame is gone.
TEST(UndoStack, ACancelledHandlersStepsRunInTheTaskGroup) {
  std::vector<std::string> undone;
  auto out = run_in_frame(
      [&](RouteContext& ctx) -> asio::awaitable<MethodResult> {
        for (const char* step : {"first", "second"})
          ctx.on_failure([&undone, step]() -> asio::awaitable<void> {
            undone.emplace_back(step);
            co_return;
          });
        co_await pause(std::chrono::hours(1));
        co_return nlohmann::json::object();
      },
      std::chrono::milliseconds(20));
  EXPECT_FALSE(out);
  EXPECT_EQ(undone, (std::vector<std::string>{"second", "first"}));
}

}  // namespace
