// For tests that check our declarations of a C library's calls against its
// own header: Theirs<T> turns a type of ours into the library's, so that
//   static_assert(std::is_same_v<Theirs<decltype(Api::slot)>, decltype(&c_function)>);
// fails to compile when a parameter, the result or the variadic tail differ.
// A test names its own opaque types' counterparts with QOR_THEIRS.
#pragma once

#include <cstddef>
#include <type_traits>

namespace qor::abi {

template <class T>
struct TheirsOf {
  using type = T;
};
template <class T>
using Theirs = typename TheirsOf<T>::type;

template <class T>
struct TheirsOf<T*> {
  using type = Theirs<T>*;
};
template <class T>
struct TheirsOf<const T> {
  using type = const Theirs<T>;
};
template <class R, class... A>
struct TheirsOf<R(A...)> {
  using type = Theirs<R>(Theirs<A>...);
};
template <class R, class... A>
struct TheirsOf<R(A..., ...)> {
  using type = Theirs<R>(Theirs<A>..., ...);
};

}  // namespace qor::abi

// Declares that our type `ours` stands for the library's `theirs`.
#define QOR_THEIRS(ours, theirs)    \
  template <>                       \
  struct qor::abi::TheirsOf<ours> { \
    using type = theirs;            \
  }

// The slot's type, mapped, is the declared type of the library's function.
#define QOR_SAME_CALL(Api, slot, function)                                                    \
  static_assert(std::is_same_v<::qor::abi::Theirs<decltype(Api::slot)>, decltype(&function)>, \
                #function)

// Field by field: a structure of another shape would be read out of place.
#define QOR_SAME_FIELD(ours, theirs, ours_field, theirs_field)                              \
  static_assert(offsetof(ours, ours_field) == offsetof(theirs, theirs_field), #ours_field); \
  static_assert(sizeof(ours::ours_field) == sizeof(theirs::theirs_field), #ours_field)
