#pragma once

// Backup keys kept with the network's rpc service: the create runs on an account's runtime,
// the restore on a runtime of its own, without any account.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <vector>

#include "account/operation.hpp"
#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "crypto/object_encryption.hpp"
#include "transport/object/object_store.hpp"
#include "transport/rpc/rpc.hpp"

namespace vumo::core::account {

struct BackupRestoreResult {
  std::vector<std::uint8_t> encryption_key;
  std::vector<credential::VerifiableCredential> credentials;  // in the order received
};

// Copies the presentation and both objects (the caller's stay unchanged) and starts the
// restore on `runtime`: both objects are encrypted and uploaded, then the service is asked,
// with an attestation from `integrity` over the exact request it is sent, for the key and
// credentials the presentation's holder backed up. Without an integrity provider it fails
// before anything is uploaded; a provider that fails ends the restore before the request.
void backup_key_restore_spawn(const boost::asio::any_io_executor& runtime,
                              std::shared_ptr<transport::rpc::Rpc> rpc,
                              std::shared_ptr<const transport::object::ObjectStore> object,
                              const credential::VerifiablePresentation& presentation,
                              const crypto::aead::Object& first, const crypto::aead::Object& second,
                              transport::rpc::IntegrityProvider integrity,
                              Completion<BackupRestoreResult> completion);

}  // namespace vumo::core::account
