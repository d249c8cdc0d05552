// Writes the seed corpus of the credential fuzz target into the directory given: a signed
// credential and a presentation signed by its holder and by the subject of a credential it
// carries, both as JSON text that validates.
#include <cstdio>
#include <fstream>
#include <string>

#include "credential/presentation.hpp"
#include "test_support.hpp"

namespace {

void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vumo::core;
  using namespace vumo::core::credential;
  using namespace vumo::core::credential::testing;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED_DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string directory = argv[1];
  const auto issuer = keypair::SigningKeyPair::generate();
  const auto holder_identity = keypair::SigningKeyPair::generate();
  const auto holder_key = keypair::SigningKeyPair::generate();
  const auto subject = keypair::SigningKeyPair::generate();

  const auto own = issue(make_credential(ixom_of(issuer), ixom_of(holder_identity), "EmailCredential"), issuer,
                         1750000000);
  const auto foreign = issue(make_credential(ixom_of(issuer), Address::key(subject.public_key), "PhoneCredential"),
                             issuer, 1750000000);
  Presentation unsigned_presentation;
  unsigned_presentation.context = {std::string(CREDENTIALS_CONTEXT_V2)};
  unsigned_presentation.type = {"VerifiablePresentation"};
  unsigned_presentation.holder = did_address_text(ixom_of(holder_identity));
  unsigned_presentation.verifiable_credential = {own, foreign};
  auto presentation = unsigned_presentation.sign(
      {{ixom_of(holder_identity), holder_key}, {Address::key(subject.public_key), subject}}, 1750000500);
  auto credential_json = own.to_json();
  if (!presentation || !credential_json) return 1;
  auto presentation_json = presentation->to_json();
  if (!presentation_json) return 1;
  write(directory + "/credential.json", *credential_json);
  write(directory + "/presentation.json", *presentation_json);
  return 0;
}
