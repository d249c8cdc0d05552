/*
 * Builds errors that pair a text with a list of identity numbers. A newly named error draws its
 * number from a process-wide counter, while wrapping or adding detail copies the source's list, so
 * matching works whatever the text becomes.
 */
#include "internal/domain/errors/errors.hpp"

#include <algorithm>
#include <atomic>

namespace zub::errors {

namespace {
// Atomic, so errors built on several threads at once still get distinct numbers.
std::atomic<std::uint64_t> next_identity{1};
}

Error::Error(std::string text) : text_(std::move(text)), identities_{next_identity.fetch_add(1)} {}

Error::Error(std::string text, std::vector<std::uint64_t> identities)
    : text_(std::move(text)), identities_(std::move(identities)) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  return Error(std::string(context) + ": " + cause.text_, cause.identities_);
}

Error Error::WithDetail(const Error& named, std::string_view detail) {
  return Error(named.text_ + std::string(detail), named.identities_);
}

bool Error::Is(const Error& target) const {
  // A target's first identity is its own; the rest are what it wraps.
  return !target.identities_.empty() && std::ranges::find(identities_, target.identities_.front()) != identities_.end();
}

}  // namespace zub::errors
