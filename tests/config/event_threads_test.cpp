#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "config/event_threads.hpp"

namespace {

using ndd::config::event_threads_from;

TEST(EventThreads, ACountFromOneUpOrTheDefaultForTheHost) {
  struct Case {
    std::optional<std::string_view> value;
    unsigned cpus;
    std::size_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 15, 4}, {std::nullopt, 2, 2},  {std::nullopt, 0, 1},  // hardware_concurrency may say 0
      {"1", 15, 1},          {" 8 ", 15, 8},        {"32", 2, 32},         {"256", 4, 256},
      {"", 15, 4},           {"0", 15, 4},          {"-2", 15, 4},         {"257", 15, 4},
      {"4x", 15, 4},         {"four", 3, 3},        {"99999999999999999999", 15, 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(event_threads_from(c.value, c.cpus), c.expected)
        << (c.value ? std::string(*c.value) : std::string("<unset>")) << " on " << c.cpus << " CPUs";
}

}  // namespace
