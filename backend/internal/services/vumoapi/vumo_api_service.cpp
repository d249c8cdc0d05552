/*
 * Sends an application's Android and iOS integrity and push settings to the operator's admin
 * service over gRPC with TLS. NewVumoAPIService checks the settings and loads root certificates;
 * StoreAppIntegrityConfig then picks the endpoint for the application's environment, builds and
 * serialises the message, signs those bytes with a short-lived token and makes one call. Failure
 * can come from the local checks, from the gRPC status or from the status in the response header,
 * and each has to be passed for success. Progress is written to the trace stream along the way,
 * with secrets shown as lengths at most.
 */
#include "internal/services/vumoapi/vumo_api_service.hpp"

#include <grpcpp/grpcpp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>

#include "internal/domain/models/time_text.hpp"
#include "internal/encoding/encoding.hpp"
#include "internal/logging/logging.hpp"
#include "internal/proto/admin.grpc.pb.h"

namespace zub::services {

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(30);
// Counted from this machine's clock, so a clock running far behind the operator's yields tokens
// that have already expired on arrival.
constexpr std::uint64_t kTokenLifetimeSeconds = 60;

std::string now_text() { return models::format_rfc3339(std::chrono::floor<std::chrono::seconds>(models::now())); }

const char* bool_text(bool value) { return value ? "true" : "false"; }

// A value inside a trace line. Administrators type the package names, project and bundle ids
// and the operator writes its own error texts; escaped as the console's log records escape, a
// line break in one cannot end the trace line and start what looks like a record of its own.
std::string value_text(std::string_view value) { return logging::EscapeLineText(value); }

// The names of gRPC status codes as the operator's tooling prints them.
const char* code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      // The spelling differs from the C++ constant: one "l" here.
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    // Numbers outside the listed codes read the same as UNKNOWN.
    default:
      return "Unknown";
  }
}

bool is_loopback_or_single_label(std::string_view host) {
  if (host == "localhost" || host.find('.') == std::string_view::npos || host.starts_with('[')) return true;
  // A character test, not a parse: digits and dots in whatever arrangement are taken for an
  // address.
  for (const char c : host) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  }
  return true;  // an IPv4 literal
}

}  // namespace

// Environment labels go after the first label of the host. "api.host.test:8443" with "preview" and
// a non-production application gives "api.sandbox.preview.host.test:8443"; with "preview" and
// production it gives "api.preview.host.test:8443".
std::string AdminEndpoint(std::string_view host, std::string_view vumoEnvironment, std::string_view appEnvironment) {
  std::string name(host);
  std::string port = "443";
  // A ":port" suffix, but not the colons inside a bracketed IPv6 literal.
  if (const std::size_t colon = name.rfind(':');
      colon != std::string::npos && name.find(']', colon) == std::string::npos) {
    port = name.substr(colon + 1);
    name.resize(colon);
  }
  if (!is_loopback_or_single_label(name)) {
    std::string labels;
    // Whatever is not exactly the production environment goes to the sandbox host, so an unknown
    // value does not reach production.
    if (appEnvironment != models::environment::production) labels += "sandbox.";
    if (vumoEnvironment == "preview" || vumoEnvironment == "staging") labels += std::string(vumoEnvironment) + ".";
    // The name has a dot here, since names without one were ruled out above, so find cannot return
    // npos.
    name.insert(name.find('.') + 1, labels);
  }
  return name + ":" + port;
}

// Builds 40 raw bytes: the expiry as 8 bytes, then the 32-byte HMAC-SHA256 of that expiry followed
// by the content. The token thus fits just this content and this expiry.
std::string GenerateAdminToken(std::string_view authKey, std::uint64_t expiryUnixSeconds, std::string_view content) {
  std::string token(40, '\0');
  // Most significant byte first: the shift runs from 56 down to 0, so an expiry of 258 ends in the
  // bytes 1 and 2 after six zeros.
  for (int i = 0; i < 8; ++i) token[i] = static_cast<char>((expiryUnixSeconds >> (8 * (7 - i))) & 0xff);
  std::string message = token.substr(0, 8);
  message.append(content);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  const bool ok =
      HMAC(EVP_sha256(), authKey.data(), static_cast<int>(authKey.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length) != nullptr;
  // Without a digest the token cannot authorise anything; the operator refuses it.
  if (ok && length == 32) std::copy_n(digest.begin(), 32, token.begin() + 8);
  return token;
}

// Kept out of the header behind `impl_`. Its methods are const and work on settings fixed at
// construction.
struct VumoAPIService::Impl {
  config::Config config;
  std::string authKey;  // the setting's bytes as they are: the operator shares the same text
  VumoAPIOptions options;

  // Takes the line by value to append the newline, so line and newline go out in one write. The
  // flush makes it visible even if the process ends during the call that follows.
  void trace(std::string line) const {
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), options.trace);
    std::fflush(options.trace);
  }
  // "[<now>] <text>"
  void traceNow(const std::string& text) const { trace("[" + now_text() + "] " + text); }

  // Push credential and certificate appear as lengths only and the P12 password not at all; a
  // field added here must keep to that if it is secret. Texts typed by administrators go through
  // value_text.
  void traceDetails(const admin::ApplicationConfig& config) const {
    trace("  Android Integrity: PackageName=" + value_text(config.android_integrity_config().package_name()));
    trace("  Android Push: ProjectId=" + value_text(config.android_push_config().project_id()) +
          ", Credential length=" + std::to_string(config.android_push_config().credential().size()));
    trace("  iOS Integrity: PackageName=" + value_text(config.ios_integrity_config().package_name()));
    trace("  iOS Push: BundleId=" + value_text(config.ios_push_config().bundle_id()) +
          ", P12 length=" + std::to_string(config.ios_push_config().p12_certificate().size()) +
          ", Production=" + bool_text(config.ios_push_config().production()));
  }

  std::string generateToken(std::string_view content) const {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return GenerateAdminToken(authKey, static_cast<std::uint64_t>(seconds) + kTokenLifetimeSeconds, content);
  }

  // Empty root certificates make gRPC use its default roots. The channel connects lazily, so an
  // unreachable host shows up in the status of the call, not here.
  std::shared_ptr<grpc::Channel> getGRPCClient(const std::string& endpoint) const {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = options.rootCertificates;
    auto credentials = grpc::SslCredentials(tls);
    if (!credentials) return nullptr;
    return grpc::CreateChannel(endpoint, credentials);
  }
};

// Expects `options.trace` to be set, as trace() writes to it without a test; NewVumoAPIService
// fills it in.
VumoAPIService::VumoAPIService(const config::Config& config, VumoAPIOptions options)
    : impl_(std::make_unique<Impl>(Impl{config, config.VumoAPIAuthKey, std::move(options)})) {}

// Defined here because destroying the unique_ptr needs the complete Impl type.
VumoAPIService::~VumoAPIService() = default;

std::expected<std::shared_ptr<VumoAPIService>, errors::Error> NewVumoAPIService(const config::Config& config,
                                                                                VumoAPIOptions options) {
  if (config.VumoAPIAuthKey.empty()) {
    return std::unexpected(errors::Error("ZUB_VUMO_API_AUTH_KEY is required to authorise operator admin calls"));
  }
  if (config.VumoAPIHost.empty()) {
    return std::unexpected(errors::Error("ZUB_VUMO_API_HOST is empty: the operator admin service cannot be reached"));
  }
  // Roots passed in the options win, and the file is then not read.
  if (options.rootCertificates.empty() && !config.VumoAPICAFile.empty()) {
    std::ifstream file(config.VumoAPICAFile, std::ios::binary);
    std::ostringstream roots;
    roots << file.rdbuf();
    // A file that cannot be opened fails the stream test; an empty one, or one in another format,
    // fails the search for the marker. The certificate itself is not parsed here.
    if (!file || roots.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return std::unexpected(
          errors::Error("ZUB_VUMO_API_CA_FILE: no PEM certificate can be read from " + config.VumoAPICAFile));
    }
    options.rootCertificates = roots.str();
  }
  if (options.trace == nullptr) options.trace = stdout;
  return std::make_shared<VumoAPIService>(config, std::move(options));
}

std::expected<void, errors::Error> VumoAPIService::StoreAppIntegrityConfig(
    const auth::Context& /*ctx*/, const models::App& app, const std::string& androidPackageName,
    const std::string& iosPackageName, const std::optional<std::string>& androidCredential,
    const std::string& androidProjectID, const std::string& iosBundleID,
    const std::optional<std::string>& iosP12Certificate, const std::string& iosP12Password, bool iosProduction) {
  const Impl& self = *impl_;
  const std::string appID = app.ID.to_string();
  self.traceNow("Attempting to store App Config for app " + value_text(appID));
  // Chosen on each call, because applications of different environments go to different hosts
  // through the same service.
  const std::string endpoint = AdminEndpoint(self.config.VumoAPIHost, self.config.VumoEnvironment, app.Environment);
  self.traceNow("gRPC connection: " + value_text(endpoint) + ", secure: true");

  if (app.DocumentAddress.empty()) {
    errors::Error error("app " + appID + " is missing document address");
    self.traceNow("ERROR: " + value_text(error.text()));
    return std::unexpected(error);
  }
  self.traceNow("Raw document address: " + value_text(app.DocumentAddress));
  const auto address = encoding::HexDecode(app.DocumentAddress);
  if (!address) {
    const std::string& cause = address.error();
    self.traceNow("ERROR: Failed to decode document address: " + value_text(cause));
    return std::unexpected(errors::Error("failed to decode document address: " + cause));
  }
  self.traceNow("Successfully decoded address, length: " + std::to_string(address->size()) + " bytes");

  admin::ApplicationConfigStoreRequest storeRequest;
  // The message carries the decoded bytes, not the hex text.
  storeRequest.set_application_address(std::string(address->begin(), address->end()));
  storeRequest.set_application_presentation("");
  admin::ApplicationConfig* config = storeRequest.mutable_application_config();
  // All four parts are present even when empty: the operator tells "not carried" by emptiness.
  config->mutable_android_integrity_config();
  config->mutable_android_push_config();
  config->mutable_ios_integrity_config();
  config->mutable_ios_push_config();
  // One Android value is enough to fill both Android parts, with the others sent empty: a project
  // ID alone goes out with an empty package name and an empty credential.
  if (!androidPackageName.empty() || androidCredential.has_value() || !androidProjectID.empty()) {
    config->mutable_android_integrity_config()->set_package_name(androidPackageName);
    config->mutable_android_push_config()->set_credential(androidCredential.value_or(std::string()));
    config->mutable_android_push_config()->set_project_id(androidProjectID);
  }
  // `iosProduction` is not part of the test: without another iOS value the flag is not sent.
  if (!iosPackageName.empty() || !iosBundleID.empty() || !iosP12Password.empty() || iosP12Certificate.has_value()) {
    config->mutable_ios_integrity_config()->set_package_name(iosPackageName);
    admin::IosPushConfig* push = config->mutable_ios_push_config();
    push->set_bundle_id(iosBundleID);
    push->set_p12_certificate(iosP12Certificate.value_or(std::string()));
    push->set_p12_password(iosP12Password);
    push->set_production(iosProduction);
  }

  // An unserialisable request must not go out with empty content: the operator would store
  // nothing and the console would record the parts as stored.
  std::string content;
  // Serialised once, and this same string is both signed and sent. Serialising again for either
  // use could yield different bytes, and the token would no longer match.
  if (!storeRequest.SerializeToString(&content)) {
    self.trace("Error marshaling proto message: serialisation failed");
    return std::unexpected(errors::Error("failed to marshal App Config request"));
  }

  self.traceNow("Request content: Address length=" + std::to_string(address->size()) + " bytes");
  self.traceNow("Auth key length: " + std::to_string(self.authKey.size()) + " bytes");
  self.traceNow("COMPLETE CONFIG DETAILS:");
  self.traceDetails(*config);

  admin::Request request;
  request.mutable_header()->set_version(admin::V1);
  request.mutable_authorization()->set_token(self.generateToken(content));
  request.set_content(content);

  self.traceNow("Making gRPC call to ApplicationConfigStore...");
  const auto channel = self.getGRPCClient(endpoint);
  if (!channel) {
    return std::unexpected(errors::Error(
        "failed to create gRPC client: failed to connect to Vumo API: cannot build TLS credentials for " + endpoint));
  }
  auto stub = admin::Admin::NewStub(channel);
  grpc::ClientContext call;
  // An absolute point in time covering connection and reply. Without a deadline, a gRPC call can
  // wait indefinitely on a silent peer.
  call.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  admin::Response response;
  const grpc::Status status = stub->ApplicationConfigStore(&call, request, &response);
  // Covers failures of the call itself, such as a refused connection or an expired deadline. The
  // operator's own verdict is in the response header, read below.
  if (!status.ok()) {
    const std::string cause =
        std::string("rpc error: code = ") + code_name(status.error_code()) + " desc = " + status.error_message();
    self.traceNow("ERROR storing App Config: " + value_text(cause));
    return std::unexpected(errors::Error("failed to store App Config: " + cause));
  }

  // Without a header the operator said nothing about the outcome: not a success.
  if (!response.has_header()) {
    self.traceNow("API ERROR storing App Config: response without header");
    return std::unexpected(errors::Error("API error: response without header"));
  }
  const int code = static_cast<int>(response.header().status());
  // Compared as numbers: a status up to and including StatusNoContent counts as stored, a higher
  // one as a refusal.
  if (code <= admin::StatusNoContent) {
    self.traceNow("Successfully stored App Config for app " + value_text(appID));
    return {};
  }
  const std::string& message = response.header().message();
  const std::string codeText = std::to_string(code);
  // The trace gets the escaped message, while the returned error carries the operator's text
  // unchanged, so a caller that logs it must escape it.
  self.traceNow("API ERROR storing App Config: " + value_text(message) + " (status code: " + codeText + ")");
  self.traceNow("DETAILED ERROR: Status=" + codeText + ", Message=" + value_text(message));
  self.traceNow("CONFIG DETAILS:");
  self.traceDetails(*config);
  return std::unexpected(errors::Error("API error: " + message + " (status code: " + codeText + ")"));
}

}  // namespace zub::services
