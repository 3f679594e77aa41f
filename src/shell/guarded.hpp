#pragma once
// A value behind its own mutex that remembers when a holder failed while holding it.
// A holder fails when an exception leaves its scope with the lock held; from then on the lock is
// broken and every later attempt to take it is itself an internal fault (BrokenLock).
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace quillmar {

// An internal fault: the lock's earlier holder failed while holding it.
class BrokenLock : public std::logic_error {
 public:
  explicit BrokenLock(const char* what) : std::logic_error(what) {}
};

template <typename T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->broken_ = true;
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner) : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int exceptions_at_entry_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the lock is free. Throws BrokenLock (releasing the mutex again) when it is broken.
  [[nodiscard]] Lock lock() {
    mutex_.lock();
    if (broken_) {
      mutex_.unlock();
      throw BrokenLock("lock poisoned: an earlier holder failed while holding it");
    }
    return Lock(this);
  }

  bool is_broken() {
    std::lock_guard hold(mutex_);
    return broken_;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  T value_{};
};

}  // namespace quillmar
