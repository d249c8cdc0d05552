#pragma once

#include <memory>

namespace vumo::interface::testing {

template <class T, void (*Destroy)(T*)>
struct HandleDestroyer {
  void operator()(T* handle) const { Destroy(handle); }
};

// A handle of the flat interface that is destroyed through its own _destroy when it goes.
template <class T, void (*Destroy)(T*)>
using Owned = std::unique_ptr<T, HandleDestroyer<T, Destroy>>;

}  // namespace vumo::interface::testing
