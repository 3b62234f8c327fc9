// The clocks of the request stores, injectable so that expiry and time stamps can be driven by a
// test instead of by the passing of time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace ndd::stores {

struct StoreClock {
  // Ages, time-to-live and cool-downs of the in-memory tables.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  // The `ts` columns the SQLite stores write from the process clock.
  std::function<std::chrono::system_clock::time_point()> system = [] { return std::chrono::system_clock::now(); };

  std::chrono::steady_clock::time_point now() const { return monotonic(); }
  // Whole Unix seconds (UTC).
  std::int64_t unix_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(system().time_since_epoch()).count();
  }
  // Unix milliseconds (UTC).
  std::int64_t unix_millis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(system().time_since_epoch()).count();
  }
};

}  // namespace ndd::stores
