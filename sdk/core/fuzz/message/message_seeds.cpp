// Writes the seed corpus of the message fuzz target into the directory given: for one
// well-filled content of every kind, its envelope and its bytes behind the kind-picking
// first byte, so that the search starts inside every kind's schema.
#include <cstdio>
#include <fstream>
#include <string>

#include "message/codec.hpp"
#include "message/envelope.hpp"
#include "test_support.hpp"

namespace {

using namespace vumo::core::message;

void write(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED_DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string directory = argv[1];
  int index = 0;
  for (const Content& content : testing::sample_contents()) {
    proto::Message envelope;
    envelope.content_type = wire_content_type_of(content);
    envelope.content = proto::Content::encode(content);
    envelope.authorization = {proto::Authorization{Bytes(33, 7), proto::Authorization::Kind::PlayIntegrity, {1, 2}}};
    envelope.flags = 1;
    write(directory + "/envelope-" + std::to_string(index), envelope.encode());

    Bytes picked{static_cast<std::uint8_t>(kind_code_of(content.kind()) - 2)};
    picked.insert(picked.end(), envelope.content.begin(), envelope.content.end());
    write(directory + "/content-" + std::to_string(index), picked);
    ++index;
  }
  return 0;
}
