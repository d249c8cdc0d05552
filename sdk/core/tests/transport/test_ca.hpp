/*
 * Builds a two-certificate chain in memory and returns it as PEM text. make_test_ca creates both
 * P-256 keys, self-signs the authority, then signs the server certificate with the authority's
 * key, so the authority has to exist first. Both certificates go through detail::issue, and
 * detail::pem_of turns the OpenSSL objects into strings. Failures to create keys, build an
 * extension or sign throw std::runtime_error.
 */
#pragma once

// A certificate authority made when a test starts, and a server certificate it issues for
// localhost and 127.0.0.1, so that the TLS paths run against a chain nobody else trusts and no
// key material lives in the repository.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace vumo::testing {

// The authority's private key is left out and freed when make_test_ca returns, so no further
// certificate can be issued from this chain.
struct TestCa {
  std::string ca_certificate_pem;      // what clients trust
  std::string server_certificate_pem;  // presented by the server (CN and SAN localhost, 127.0.0.1)
  std::string server_private_key_pem;
};

namespace detail {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// BIO_get_mem_data returns a pointer into the BIO's own buffer, so the text is copied into a
// string before the BIO is freed.
inline std::string pem_of(auto write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  write(bio.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// A null issuer makes the certificate self-signed: its own name and extensions context stand in
// for the issuer's, and the caller must pass the subject's own key as issuer_key.
inline Certificate issue(EVP_PKEY* subject_key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                         long serial, std::initializer_list<std::pair<int, const char*>> extensions) {
  Certificate cert(X509_new(), X509_free);
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates a small clock difference between the two sides of a
  // connection.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The key identifier extensions read from this context: "hash" digests the subject's public key,
  // which is why the key is set earlier, and "keyid" copies the issuer's identifier.
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) throw std::runtime_error("cannot build certificate extension");
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign certificate");
  return cert;
}

}  // namespace detail

inline TestCa make_test_ca() {
  detail::Key ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  detail::Key server_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  if (!ca_key || !server_key) throw std::runtime_error("cannot create keys");
  auto ca = detail::issue(ca_key.get(), "vumo test ca", nullptr, ca_key.get(), 1,
                          {{NID_basic_constraints, "critical,CA:TRUE"},
                           {NID_key_usage, "critical,keyCertSign,cRLSign"},
                           {NID_subject_key_identifier, "hash"}});
  // "keyid:always" fails unless the issuer has a subject key identifier, so the authority's third
  // extension is needed here.
  auto server = detail::issue(server_key.get(), "localhost", ca.get(), ca_key.get(), 2,
                              {{NID_basic_constraints, "critical,CA:FALSE"},
                               {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                               {NID_key_usage, "critical,digitalSignature"},
                               {NID_ext_key_usage, "serverAuth"},
                               {NID_authority_key_identifier, "keyid:always"}});
  TestCa out;
  out.ca_certificate_pem = detail::pem_of([&](BIO* bio) { PEM_write_bio_X509(bio, ca.get()); });
  out.server_certificate_pem = detail::pem_of([&](BIO* bio) { PEM_write_bio_X509(bio, server.get()); });
  // The null cipher writes the key unencrypted, so a server can load it without a passphrase.
  out.server_private_key_pem = detail::pem_of(
      [&](BIO* bio) { PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

}  // namespace vumo::testing
