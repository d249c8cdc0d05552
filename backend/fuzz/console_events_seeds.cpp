// Writes the seeds of the console's message target into the directory given: the envelope of
// one sample content of every kind, and answers to the target's pending login (discovery
// responses, a credential presentation response that refuses), each behind the byte that
// picks the receiving account and the sender.
#include <string>

#include "message/codec.hpp"
#include "message/envelope.hpp"
#include "seed_files.hpp"
#include "test_support.hpp"

namespace {

using namespace vumo::core;
using namespace vumo::core::message;

void write(const std::filesystem::path& path, std::uint8_t pick, const Content& content) {
  proto::Message envelope;
  envelope.content_type = wire_content_type_of(content);
  envelope.content = proto::Content::encode(content);
  fuzz_seeds::write(path, envelope.encode(), pick);
}

}  // namespace

int main(int argc, char** argv) {
  const auto directory = fuzz_seeds::directory(argc, argv);
  if (!directory) return 2;
  int index = 0;
  for (const Content& content : testing::sample_contents()) {
    write(*directory / ("content-" + std::to_string(index++)), 0, content);
  }
  const Bytes login(20, 0xd1);
  write(*directory / "discovery-response", 0, DiscoveryResponse{ResponseHeader{Bytes(20, 1), 1750000000, login, 0, ""}});
  write(*directory / "discovery-response-sandbox", 2,
        DiscoveryResponse{ResponseHeader{Bytes(20, 2), 1750000000, login, 0, ""}});
  write(*directory / "presentation-not-acceptable", 1,
        CredentialPresentationResponse{ResponseHeader{Bytes(20, 3), 1750000000, login, 3, "Not Acceptable"}, {}});
  return 0;
}
