// Linked ahead of the interface's objects into a test build of libvumo.so, in place of the
// library's own limit: four conversation deliveries run at once, so that a test reaches the
// limit with a handful of conversations and sees what waits then.
#include <cstddef>

namespace vumo::interface {

std::size_t callback_delivery_limit() { return 4; }

}  // namespace vumo::interface
