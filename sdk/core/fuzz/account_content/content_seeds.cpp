// Writes the seeds of the account content target into the directory given: the plaintexts of
// group messages, behind the byte that picks where they come from, one for each way through
// the handler: responses to each stored task (an accepted pairing response carrying a
// presentation that validates, one carrying it twice, a rejected one, one whose operation
// does not decode, responses of the other task type's kind, to a task already done, to none)
// from the conversation's peer and from elsewhere, and chats, one with integrity entries.
#include <string>

#include "../../tests/credential/test_support.hpp"
#include "content_fixture.hpp"
#include "credential/presentation.hpp"
#include "seed_files.hpp"

namespace {

using namespace content_fuzz;

// A presentation of one credential, signed by its holder, as a pairing peer hands it over.
std::string presentation_json() {
  using namespace vumo::core::credential;
  using namespace vumo::core::credential::testing;
  const auto issuer = keypair::SigningKeyPair::generate();
  const auto holder = keypair::SigningKeyPair::generate();
  const auto holder_key = keypair::SigningKeyPair::generate();
  const auto held = issue(make_credential(ixom_of(issuer), ixom_of(holder), "EmailCredential"), issuer, 1750000000);
  Presentation unsigned_presentation;
  unsigned_presentation.context = {std::string(CREDENTIALS_CONTEXT_V2)};
  unsigned_presentation.type = {"VerifiablePresentation"};
  unsigned_presentation.holder = did_address_text(ixom_of(holder));
  unsigned_presentation.verifiable_credential = {held};
  auto presentation = unsigned_presentation.sign({{ixom_of(holder), holder_key}}, 1750000500);
  if (!presentation) std::abort();
  auto json = presentation->to_json();
  if (!json) std::abort();
  return *json;
}

}  // namespace

int main(int argc, char** argv) {
  const auto directory = fuzz_seeds::directory(argc, argv);
  if (!directory) return 2;
  const Fixture f = build_with_tasks(std::filesystem::temp_directory_path() / "vumo-content-seeds");
  // `origin`: the index into origins(f).
  const auto write = [&](const std::string& name, const message::Content& content,
                         std::vector<message::proto::Authorization> authorization = {}, std::uint8_t origin = 0) {
    fuzz_seeds::write(*directory / name, envelope_of(content, std::move(authorization)), origin);
  };
  using message::ResponseStatus;
  write("discovery-automatic", relay_bodies::discovery_response_to(kAutomaticDiscovery));
  write("discovery-manual", relay_bodies::discovery_response_to(kManualDiscovery));
  write("discovery-done", relay_bodies::discovery_response_to(kDoneDiscovery));
  write("discovery-no-task", relay_bodies::discovery_response_to(Bytes(20, 0x99)));
  auto accepted = relay_bodies::pairing_response_from(f.peer, kPairing, ResponseStatus::Accepted);
  accepted.presentations = {presentation_json()};
  write("pairing-accepted", accepted);
  write("pairing-accepted-from-stranger", accepted, {}, 1);
  write("pairing-accepted-other-group", accepted, {}, 2);
  auto twice = accepted;
  twice.presentations.push_back(twice.presentations.front());
  write("pairing-presentation-twice", twice);
  write("discovery-to-pairing-task", relay_bodies::discovery_response_to(kPairing));
  write("pairing-to-discovery-task",
        relay_bodies::pairing_response_from(f.peer, kManualDiscovery, ResponseStatus::Accepted));
  write("discovery-other-type", relay_bodies::discovery_response_to(kOtherType));
  write("discovery-automatic-from-stranger", relay_bodies::discovery_response_to(kAutomaticDiscovery), {}, 1);
  write("discovery-automatic-no-group", relay_bodies::discovery_response_to(kAutomaticDiscovery), {}, 3);
  write("pairing-created-without-request",
        relay_bodies::pairing_response_from(f.peer, kPairingWithoutRequest, ResponseStatus::Created));
  write("pairing-rejected", relay_bodies::pairing_response_from(f.peer, kPairing, ResponseStatus::BadRequest));
  write("pairing-bad-operation",
        relay_bodies::pairing_response_from(f.peer, kPairing, ResponseStatus::Accepted, false));
  write("chat", chat("hello"));
  write("chat-attested", chat("attested"),
        {{Bytes(33, 7), message::proto::Authorization::Kind::PlayIntegrity, Bytes{1, 2, 3}},
         {Bytes(5, 1), message::proto::Authorization::Kind::DeviceCheck, Bytes{4}}});
  std::filesystem::remove_all(f.directory);
  return 0;
}
