// A process-wide holder that is filled once: a second store keeps the first value, and readers
// see either nothing or the final value.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace ndd::core {

template <class T>
class SetOnce {
 public:
  // False (and `value` dropped) when the holder was filled before.
  bool store(T value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  // A copy of the stored value (the handles kept here are cheap shared references).
  std::optional<T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Empties the holder and hands its value over; a later store fills it again.
  std::optional<T> take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

}  // namespace ndd::core
