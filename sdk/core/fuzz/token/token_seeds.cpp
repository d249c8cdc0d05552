// Writes the seed corpus of the token fuzz target into the directory given: one token of
// every type the core issues.
#include <cstdio>
#include <fstream>
#include <string>

#include "keypair/keypair.hpp"
#include "token/token.hpp"

namespace {

// Writes the token bytes with no leading pick byte, because the target decodes its whole input as
// a token. The stream creates or empties the file but not its directory, which must already exist.
void write(const std::string& path, const vumo::core::token::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vumo::core;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED_DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string directory = argv[1];
  const auto issuer = keypair::SigningKeyPair::generate();
  const auto bearer = keypair::SigningKeyPair::generate();
  const auto recipient = keypair::ExchangeKeyPair::generate();
  const token::Bytes payload(40, 0x21);
  // The two times are 3600 seconds apart; the subscription token below is given only the first.
  auto bearer_token = token::issue_bearer_token(issuer, bearer.public_key, 1750000000, 1750003600);
  auto subscription = token::issue_subscription_token(issuer, bearer.public_key, 1750000000);
  auto push = token::issue_push_token(issuer, bearer.public_key, recipient.public_key, bearer.public_key, 1750000000,
                                      1750003600, true, payload);
  // All three results are checked before the first write, so a token that fails to issue ends the
  // program with 1 and no seed written, and the dereferences below always have a value.
  if (!bearer_token || !subscription || !push) return 1;
  write(directory + "/bearer", *bearer_token);
  write(directory + "/subscription", *subscription);
  write(directory + "/push", *push);
  return 0;
}
