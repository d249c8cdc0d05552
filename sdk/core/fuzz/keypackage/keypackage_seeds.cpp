// Writes the seeds of the key package target into the directory given: key packages made by
// the account's store code for the peer and for the second peer, each behind the byte that
// picks the sender (the peer's own package from the peer, and one handed in by the wrong one).
#include <cstdlib>
#include <filesystem>
#include <string>

#include "keypackage/keypackage_fixture.hpp"
#include "e2e/e2e.hpp"
#include "seed_files.hpp"
#include "storage/connection.hpp"
#include "storage/identity_queries.hpp"
#include "storage/transaction.hpp"

namespace {

using namespace keypackage_fuzz;
using namespace vumo::core;

Bytes key_package_of(const std::filesystem::path& store, const SigningKeyPair& maker) {
  auto connection = storage::Connection::open(store.string(), store_key());
  if (!connection) std::abort();
  auto made = storage::Transaction::run(*connection, [&](storage::Connection& c) -> Result<Bytes> {
    if (auto stored = storage::query::keypair_signing_create(c, maker, 128, static_cast<std::int64_t>(mls_fuzz::fixed_now)); !stored) {
      return fail(stored.error());
    }
    auto package = crypto::e2e::mls_key_package_create(c, maker);
    if (!package) return fail(package.error());
    return package->key_package;
  });
  if (!made) std::abort();
  storage::Connection::close(std::move(*connection));
  return *made;
}

}  // namespace

int main(int argc, char** argv) {
  const auto directory = fuzz_seeds::directory(argc, argv);
  if (!directory) return 2;
  freeze_clock();
  const auto scratch = std::filesystem::temp_directory_path() / ("vumo-keypackage-seeds-" + std::to_string(::getpid()));
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch);
  const Bytes own_package = key_package_of(scratch / "peer.db", peer());
  const Bytes foreign_package = key_package_of(scratch / "other.db", other());
  std::filesystem::remove_all(scratch);
  fuzz_seeds::write(*directory / "peer", own_package, 0);
  fuzz_seeds::write(*directory / "not-the-sender", foreign_package, 0);
  fuzz_seeds::write(*directory / "other", foreign_package, 1);
  return 0;
}
