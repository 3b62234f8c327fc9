// A mutex that remembers a holder that failed while it held it ("poisoned"): an exception that
// leaves the guarded section may have left the data half-changed, and each table decides whether
// it goes on with such data or refuses it from then on. The poisoned state is never cleared.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>

namespace ndd::stores {

// The text a poisoned lock reports after its table's own prefix.
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class PoisonGuarded {
 public:
  // Holds the lock; marks it poisoned when it is dropped while an exception leaves its scope.
  class Locked {
   public:
    explicit Locked(PoisonGuarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Locked() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    Locked(Locked&&) noexcept = default;
    Locked& operator=(Locked&&) = delete;

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Whether a holder had failed before this one took the lock.
    bool poisoned() const { return owner_->poisoned_.load(); }

   private:
    PoisonGuarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Locked lock() { return Locked(*this); }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// The same with a reader-writer lock: readers share it, a failing writer poisons it.
template <class T>
class PoisonSharedGuarded {
 public:
  class Exclusive {
   public:
    explicit Exclusive(PoisonSharedGuarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Exclusive() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    Exclusive(Exclusive&&) noexcept = default;
    Exclusive& operator=(Exclusive&&) = delete;

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    bool poisoned() const { return owner_->poisoned_.load(); }

   private:
    PoisonSharedGuarded* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_;
  };

  class Shared {
   public:
    explicit Shared(const PoisonSharedGuarded& owner) : owner_(&owner), lock_(owner.mutex_) {}
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }
    bool poisoned() const { return owner_->poisoned_.load(); }

   private:
    const PoisonSharedGuarded* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  Exclusive write() { return Exclusive(*this); }
  Shared read() const { return Shared(*this); }
  bool poisoned() const { return poisoned_.load(); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace ndd::stores
