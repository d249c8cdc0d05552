#pragma once

#include <optional>
#include <string>

namespace vumo::devnet {

// The certificate chain and private key a devnet service presents when it speaks TLS.
struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

}  // namespace vumo::devnet
