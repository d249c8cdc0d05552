// Writes the seeds of the rpc answer target into the directory given: for every method, the
// answer a service gives (a signed credential in JSON for a backup restore), and a failure.
#include <string>

#include "credential/credential.hpp"
#include "seed_files.hpp"
#include "test_support.hpp"
#include "transport/rpc/api.pb.h"

namespace {

// Builds one seed as the target reads it: the method byte first, then the serialised Response. The
// target takes that byte modulo 7 to choose the call, so the numbers passed below must stay in
// step with the cases of its switch.
void write(const std::filesystem::path& path, std::uint8_t method, std::int32_t status, const std::string& content) {
  ::rpc::Response response;
  response.mutable_header()->set_version(1);
  response.mutable_header()->set_status(status);
  // Of the statuses used here, 200, 201 and 204 leave the message unset; 429 sets it.
  if (status > 204) response.mutable_header()->set_message("failed");
  response.set_content(content);
  fuzz_seeds::write(path, response.SerializeAsString(), method);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vumo::core;
  using namespace vumo::core::credential::testing;
  const auto directory = fuzz_seeds::directory(argc, argv);
  if (!directory) return 2;
  ::rpc::IdentityResolveResponse resolved;
  // The log holds one 64-byte filler entry, which gives the target an operation to pass to
  // from_operations.
  resolved.add_log(std::string(64, '\1'));
  write(*directory / "identity-resolve", 0, 200, resolved.SerializeAsString());
  // The empty content stands for a call whose answer is awaited as void, so only the header
  // matters.
  write(*directory / "identity-execute", 1, 201, {});
  ::rpc::RegisterResponse registered;
  registered.set_identity_token(std::string(96, '\2'));
  write(*directory / "register", 2, 200, registered.SerializeAsString());
  ::rpc::DocumentScanResponse scanned;
  scanned.set_document_type("passport");
  auto* field = scanned.add_fields();
  field->set_key("given_name");
  field->set_value("Ada");
  write(*directory / "document-scan", 3, 200, scanned.SerializeAsString());
  write(*directory / "backup-create", 4, 204, {});
  const auto issuer = keypair::SigningKeyPair::generate();
  const auto holder = keypair::SigningKeyPair::generate();
  // The key pairs are generated anew, so this seed's bytes differ from run to run.
  const auto credential =
      issue(make_credential(ixom_of(issuer), ixom_of(holder), "EmailCredential"), issuer, 1750000000);
  ::rpc::BackupRestoreResponse restored;
  restored.set_encryption_key(std::string(32, '\3'));
  // The target hands each entry to from_json, so the credential is stored as JSON text.
  restored.add_credentials(*credential.to_json());
  write(*directory / "backup-restore", 5, 200, restored.SerializeAsString());
  write(*directory / "push-notify-failed", 6, 429, {});
  return 0;
}
