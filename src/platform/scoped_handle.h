#pragma once

// One owner for a system handle of any kind: closed exactly once, when the owner goes or
// takes another. The kind's traits say which value means "none" and how one is closed:
//
//   struct FdTraits {
//     using Handle = int;
//     static constexpr Handle invalid() noexcept { return -1; }
//     static bool isValid(Handle h) noexcept { return h >= 0; }
//     static void close(Handle h) noexcept { ::close(h); }
//   };
//   using ScopedFd = ScopedHandle<FdTraits>;

#include <utility>

namespace quorvel::platform {

template <typename Traits>
class ScopedHandle {
 public:
  using Handle = typename Traits::Handle;

  ScopedHandle() noexcept = default;
  explicit ScopedHandle(Handle handle) noexcept : handle_(handle) {}
  ~ScopedHandle() { reset(); }

  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  Handle get() const noexcept { return handle_; }
  bool valid() const noexcept { return Traits::isValid(handle_); }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the handle up without closing it.
  [[nodiscard]] Handle release() noexcept { return std::exchange(handle_, Traits::invalid()); }
  // Closes the handle held, if any, and holds `handle` instead.
  void reset(Handle handle = Traits::invalid()) noexcept {
    Handle old = std::exchange(handle_, handle);
    if (Traits::isValid(old)) Traits::close(old);
  }

 private:
  Handle handle_ = Traits::invalid();
};

// Traits for the many kinds whose "none" is null and that one function closes.
template <typename T, auto Close>
struct NullIsNoneTraits {
  using Handle = T;
  static constexpr Handle invalid() noexcept { return nullptr; }
  static bool isValid(Handle h) noexcept { return h != nullptr; }
  static void close(Handle h) noexcept { Close(h); }
};

}  // namespace quorvel::platform
