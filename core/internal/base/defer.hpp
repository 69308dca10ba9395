// A scope guard: runs a callable when the scope it was made in ends, however
// it ends, unless cancelled first. For clean-ups that no owning type fits
// (a temporary file to unlink, a folder to remove); a descriptor is a
// UniqueFd instead.
//
//   std::string tmp = ...;
//   Defer remove([&] { ::unlink(tmp.c_str()); });
//   ...
//   remove.Cancel();  // the file was renamed into place: keep it
#pragma once

#include <type_traits>
#include <utility>

namespace qor {

template <class F>
class [[nodiscard]] Defer {
  static_assert(std::is_invocable_v<F&>, "Defer needs a callable without arguments");

 public:
  explicit Defer(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
  // Moving hands the duty over: only the target runs the callable.
  Defer(Defer&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : f_(std::move(other.f_)), armed_(std::exchange(other.armed_, false)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  Defer& operator=(Defer&&) = delete;
  ~Defer() {
    if (armed_) f_();
  }

  // The callable will not run.
  void Cancel() noexcept { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

template <class F>
Defer(F) -> Defer<F>;

}  // namespace qor
