// Credentials and presentations arrive from peers as JSON text. Reading and validating them
// (proofs, keys, addresses, timestamps) must refuse malformed text with an error, never
// crash; a record that was read writes back to text that reads to the same record (the
// subject's claims are unordered, so the text itself may list them in another order).
#include <cstdlib>
#include <string_view>

#include "credential/credential.hpp"
#include "credential/presentation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vumo::core::credential;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto credential = VerifiableCredential::from_json(text)) {
    (void)credential->validate();
    (void)credential->hash();
    (void)credential->subject_address();
    if (auto json = credential->to_json()) {
      auto again = VerifiableCredential::from_json(*json);
      if (!again || *again != *credential || again->canonical_json() != credential->canonical_json()) std::abort();
    }
  }
  if (auto presentation = VerifiablePresentation::from_json(text)) {
    (void)presentation->validate();
    (void)presentation->hash();
    for (const auto& credential : presentation->verifiable_credential) (void)credential.validate();
    if (auto json = presentation->to_json()) {
      auto again = VerifiablePresentation::from_json(*json);
      if (!again || *again != *presentation || again->hashed_bytes() != presentation->hashed_bytes()) std::abort();
    }
  }
  return 0;
}
