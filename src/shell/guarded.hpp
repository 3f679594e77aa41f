#pragma once
// A value behind its own mutex that remembers when a holder failed while holding it.
// A holder fails when an exception leaves its scope with the lock held; from then on the lock is
// broken and every later attempt to take it is itself an internal fault (BrokenLock).
// A scalar value is also published for readers that must not wait for a holder (peek).
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace quillmar {

// An internal fault: the lock's earlier holder failed while holding it.
class BrokenLock : public std::logic_error {
 public:
  explicit BrokenLock(const char* what) : std::logic_error(what) {}
};

template <typename T>
class Guarded {
  static constexpr bool kPeekable = std::is_scalar_v<T>;
  struct NoCopy {};

 public:
  class Lock {
   public:
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->broken_ = true;
      publish();
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Makes the value as it stands now visible to peek() before the lock is released.
    void publish() const {
      if constexpr (kPeekable) owner_->published_.store(owner_->value_);
    }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner) : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int exceptions_at_entry_;
  };

  Guarded() { publish_initial(); }
  explicit Guarded(T value) : value_(std::move(value)) { publish_initial(); }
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

  bool is_broken() const { return broken_.load(); }

  // The value as a holder last published it (at every release, or earlier by Lock::publish),
  // without waiting for the one holding it now. Throws BrokenLock when the lock is broken.
  T peek() const requires kPeekable {
    if (broken_.load()) throw BrokenLock("lock poisoned: an earlier holder failed while holding it");
    return published_.load();
  }

 private:
  void publish_initial() {
    if constexpr (kPeekable) published_.store(value_);
  }

  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_{};
  [[no_unique_address]] std::conditional_t<kPeekable, std::atomic<T>, NoCopy> published_{};
};

}  // namespace quillmar
