#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.hpp"
#include "internal/domain/auth/context.hpp"
#include "internal/domain/errors/errors.hpp"
#include "internal/domain/models/models.hpp"

namespace zub::services {

// What the configuration request handlers need of the operator admin client.
class IVumoAPIService {
 public:
  virtual ~IVumoAPIService() = default;
  // Stores the given parts of an application's mobile configuration with the operator in
  // one call. Empty texts and absent files are parts the caller does not carry; a present
  // file may be empty.
  virtual std::expected<void, errors::Error> StoreAppIntegrityConfig(
      const auth::Context& ctx, const models::App& app, const std::string& androidPackageName,
      const std::string& iosPackageName, const std::optional<std::string>& androidCredential,
      const std::string& androidProjectID, const std::string& iosBundleID,
      const std::optional<std::string>& iosP12Certificate, const std::string& iosP12Password, bool iosProduction) = 0;
};

struct VumoAPIOptions {
  // PEM roots that verify the operator's certificate; empty means the system's roots.
  std::string rootCertificates;
  // Where the trace lines go (standard output in the console). The values in them carry the
  // log records' escapes, so that each trace line stays one line.
  std::FILE* trace = stdout;
};

// The console's client of the network operator's admin gRPC service. Each call opens its own
// TLS connection and closes it before returning, so concurrent calls share only read-only
// settings. The generated gRPC code stays inside the implementation file.
class VumoAPIService final : public IVumoAPIService {
 public:
  VumoAPIService(const config::Config& config, VumoAPIOptions options);
  ~VumoAPIService() override;

  std::expected<void, errors::Error> StoreAppIntegrityConfig(
      const auth::Context& ctx, const models::App& app, const std::string& androidPackageName,
      const std::string& iosPackageName, const std::optional<std::string>& androidCredential,
      const std::string& androidProjectID, const std::string& iosBundleID,
      const std::optional<std::string>& iosP12Certificate, const std::string& iosP12Password,
      bool iosProduction) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fails when the auth key setting is empty: every call would be refused by the operator.
std::expected<std::shared_ptr<VumoAPIService>, errors::Error> NewVumoAPIService(const config::Config& config,
                                                                                VumoAPIOptions options = {});

// The operator's admin endpoint ("host:port") for an application. `host` is the configured
// host of production applications on the production network (a ":port" suffix is kept, else
// 443 is added). "preview" and "staging" networks and applications whose environment is not
// exactly "production" get their own host: the network name and "sandbox" are inserted as
// labels after the first one ("admin.sandbox.preview.vumo.network"). A loopback or single-label
// host (a local stand-in) serves every endpoint unchanged.
std::string AdminEndpoint(std::string_view host, std::string_view vumoEnvironment, std::string_view appEnvironment);

// The 40-byte token over `content`: the expiry as 8 big-endian bytes, then
// HMAC-SHA256(key, expiry bytes || content).
std::string GenerateAdminToken(std::string_view authKey, std::uint64_t expiryUnixSeconds, std::string_view content);

}  // namespace zub::services
