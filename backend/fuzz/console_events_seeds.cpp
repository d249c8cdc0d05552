// Writes the seeds of the console's message target into the directory given: the envelope of
// one sample content of every kind; answers to the target's pending login (discovery
// responses, a credential presentation response that refuses); introductions as an app sends
// them, with presentations held and signed by the sending peer (a name, and aliases naming
// the administrator's production identity, to either account); and signing responses to the
// target's open setup run, approving and declining the operation it asked for. Each sits
// behind the byte that picks the receiving account and the sender (console_peers.hpp). Peer 1
// also introduces itself with aliases its production identity proves (both of its identities
// are on the target's network): after answering the pending login, to the production
// account, in one input of two envelopes; and to the sandbox account. Five introductions are
// refused, each for one field over its bound (a name's length, a name's control character, a
// blank name, an alias, an image).
#include <string>
#include <vector>

#include "../../sdk/core/tests/credential/test_support.hpp"
#include "console_grant.hpp"
#include "console_peers.hpp"
#include "credential/presentation.hpp"
#include "crypto/primitives.hpp"
#include "message/codec.hpp"
#include "message/envelope.hpp"
#include "seed_files.hpp"
#include "test_support.hpp"

namespace {

using namespace vumo::core;
using namespace vumo::core::message;

// The first byte: bit 0 the sender (peer 0 or 1), bit 1 the sandbox account.
std::uint8_t pick(unsigned sender, bool sandbox) { return static_cast<std::uint8_t>(sender | (sandbox ? 2 : 0)); }

Bytes envelopeOf(const Content& content) {
  proto::Message envelope;
  envelope.content_type = wire_content_type_of(content);
  envelope.content = proto::Content::encode(content);
  return envelope.encode();
}

void write(const std::filesystem::path& path, std::uint8_t pick, const Content& content) {
  fuzz_seeds::write(path, envelopeOf(content), pick);
}

// Several envelopes in one input, in order, each behind its length in two bytes (big-endian).
void writeInOrder(const std::filesystem::path& path, std::uint8_t pick, const std::vector<Content>& contents) {
  Bytes framed;
  for (const Content& content : contents) {
    const Bytes envelope = envelopeOf(content);
    if (envelope.size() > 0xffff) std::abort();
    framed.push_back(static_cast<std::uint8_t>(envelope.size() >> 8));
    framed.push_back(static_cast<std::uint8_t>(envelope.size() & 0xff));
    framed.insert(framed.end(), envelope.begin(), envelope.end());
  }
  fuzz_seeds::write(path, framed, static_cast<std::uint8_t>(pick | 4));
}

// A presentation of `kind` that the sender holds and signs, with one credential about the
// sender carrying `claims`, issued by `issuer`'s key.
std::string presentation(const keypair::SigningKeyPair& sender, const std::string& kind,
                         const std::vector<std::pair<std::string, std::string>>& claims,
                         const keypair::SigningKeyPair& issuer) {
  using namespace credential;
  const Address holder = Address::key(sender.public_key);
  Credential made = vumo::core::credential::testing::make_credential(Address::key(issuer.public_key), holder, kind + "Credential");
  for (const auto& [name, value] : claims) made.credential_subject[name] = JsonValue(value);
  Presentation unsigned_presentation;
  unsigned_presentation.context = {std::string(CREDENTIALS_CONTEXT_V2)};
  unsigned_presentation.type = {"VerifiablePresentation", kind + "Presentation"};
  unsigned_presentation.holder = did_address_text(holder);
  unsigned_presentation.verifiable_credential = {vumo::core::credential::testing::issue(made, issuer, 1750000000)};
  auto signed_presentation = unsigned_presentation.sign({{holder, sender}}, 1750000100);
  if (!signed_presentation) std::abort();
  auto text = signed_presentation->to_json();
  if (!text) std::abort();
  return *text;
}

}  // namespace

int main(int argc, char** argv) {
  const auto directory = fuzz_seeds::directory(argc, argv);
  if (!directory) return 2;
  int index = 0;
  for (const Content& content : testing::sample_contents()) {
    write(*directory / ("content-" + std::to_string(index++)), 0, content);
  }
  const Bytes login(20, console_fuzz::kLoginRequestByte);
  write(*directory / "discovery-response", 0, DiscoveryResponse{ResponseHeader{Bytes(20, 1), 1750000000, login, 0, ""}});
  write(*directory / "discovery-response-sandbox", 2,
        DiscoveryResponse{ResponseHeader{Bytes(20, 2), 1750000000, login, 0, ""}});
  write(*directory / "presentation-not-acceptable", 1,
        CredentialPresentationResponse{ResponseHeader{Bytes(20, 3), 1750000000, login, 3, "Not Acceptable"}, {}});

  // Introductions: peer 1 introduces itself by name to the production account, and by its
  // aliases (the administrator's production identity, its own sandbox one) to either.
  const auto peer = keypair::SigningKeyPair::from_seed(console_fuzz::peer_seed(1));
  const std::string self = "did:ixom:" + keypair::address_to_hex(peer.public_key);
  const std::string named = presentation(peer, "Custom", {{"displayName", "Example App"}}, peer);
  const std::string aliases =
      presentation(peer, "Aliases",
                   {{"productionAddress", "did:ixom:" + console_fuzz::kAdministratorDocument}, {"sandboxAddress", self}},
                   peer);
  write(*directory / "introduction-production", pick(1, false),
        Introduction{Header{Bytes(20, 5), 1750000000}, peer.public_key, {named, aliases}, {}, {}});
  write(*directory / "introduction-sandbox", pick(1, true),
        Introduction{Header{Bytes(20, 6), 1750000000}, peer.public_key, {named, aliases}, {}, {}});

  // The aliases proven: issued and signed by peer 1's production identity, naming its sandbox
  // identity; both identities hold the peer's key.
  const auto production = keypair::SigningKeyPair::from_seed(console_fuzz::identity_seed(false));
  const auto sandbox = keypair::SigningKeyPair::from_seed(console_fuzz::identity_seed(true));
  const std::string proven =
      presentation(peer, "Aliases",
                   {{"productionAddress", "did:ixom:" + keypair::address_to_hex(production.public_key)},
                    {"sandboxAddress", "did:ixom:" + keypair::address_to_hex(sandbox.public_key)}},
                   production);
  writeInOrder(*directory / "login-then-introduction", pick(1, false),
               {DiscoveryResponse{ResponseHeader{Bytes(20, 9), 1750000000, login, 0, ""}},
                Introduction{Header{Bytes(20, 10), 1750000000}, production.public_key, {named, proven}, {}, {}}});
  write(*directory / "introduction-sandbox-proven", pick(1, true),
        Introduction{Header{Bytes(20, 11), 1750000000}, sandbox.public_key, {named, proven}, {}, {}});

  // Introductions refused whole, one for each field a peer may not bring: a name over its
  // length, a name with a control character, a blank name, aliases that are not an address,
  // and an image over its bound (the object the target keeps on its network), sent with the
  // proven aliases so that only the image stands in its way.
  const auto refused = [&](const std::string& file, const std::string& name, const std::string& aliasesText,
                           std::vector<Object> assets) {
    write(*directory / file, pick(1, false),
          Introduction{Header{Bytes(20, 12), 1750000000}, production.public_key,
                       {presentation(peer, "Custom", {{"displayName", name}}, peer), aliasesText}, std::move(assets), {}});
  };
  refused("introduction-refused-name-length", std::string(256, 'n'), proven, {});
  refused("introduction-refused-name-control", "Example\x1b[2JApp", proven, {});
  refused("introduction-refused-name-blank", "   ", proven, {});
  refused("introduction-refused-alias", "Example App",
          presentation(peer, "Aliases", {{"productionAddress", "did:ixom:not-an-address"}, {"sandboxAddress", self}}, peer),
          {});
  const auto image = crypto::sha3_256(console_fuzz::oversized_image_object());
  refused("introduction-refused-image", "Example App", proven,
          {Object{Bytes(image.begin(), image.end()), Bytes(44, 0x33), "image/jpeg"}});

  // Signing responses to the open setup run, with the operation it asked for.
  const auto grant = console_fuzz::grant_operation();
  const Bytes setup(20, console_fuzz::kSetupRequestByte);
  const SigningPayload payload{SigningIdentityDocumentOperation{grant.document, grant.signed_operation}};
  write(*directory / "signing-approved", pick(0, false),
        SigningResponse{ResponseHeader{Bytes(20, 7), 1750000000, setup, 1, ""}, {}, {}, {payload}, {}});
  write(*directory / "signing-declined", pick(0, true),
        SigningResponse{ResponseHeader{Bytes(20, 8), 1750000000, setup, 6, "Forbidden"}, {}, {}, {payload}, {}});
  return 0;
}
