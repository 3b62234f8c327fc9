// Precompiled for every test executable.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_print.hpp"

// The dispatcher's headers that most suites include, with the instantiations they make (the
// carried error values, statement parameters, the pool's transaction).
#include "core/uuid.hpp"
#include "db/entities/common.hpp"
#include "db/pool.hpp"
#include "error/dispatcher_error.hpp"

// Resolving == on JSON values is slow (json converts implicitly to nearly any type), and the
// suites compare JSON everywhere; resolved once here for the comparisons they make most.
namespace nivaro_test_pch {
inline void json_comparisons(const nlohmann::json& j, const std::optional<nlohmann::json>& o) {
  EXPECT_EQ(j, j);
  EXPECT_EQ(j, 1);
  EXPECT_EQ(j, std::string());
  EXPECT_EQ(j, true);
  EXPECT_EQ(o, o);
}
}  // namespace nivaro_test_pch
