// Writes the seed corpora of the MLS fuzz targets into the directory given, one subdirectory
// per target: the fixture's messages (welcome, commit, application messages, key package),
// its application messages and one sealed plaintext for decryption, its welcome and the
// group info inside it for joining.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "mls_fixture.hpp"

namespace {

void write(const std::filesystem::path& path, const mls_fuzz::Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

mls_fuzz::Bytes tagged(std::uint8_t mode, const mls_fuzz::Bytes& bytes) {
  mls_fuzz::Bytes out{mode};
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mls_fuzz;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED_DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  const Fixture& f = fixture();
  write(directory / "message" / "welcome", f.welcome);
  write(directory / "message" / "commit", f.commit);
  write(directory / "message" / "key-package", encode(MlsMessage{protocol_version_mls10, f.bob_bundle.key_package}));
  for (std::size_t i = 0; i < f.application_messages.size(); ++i) {
    write(directory / "message" / ("application-" + std::to_string(i)), f.application_messages[i]);
    write(directory / "decrypt" / ("application-" + std::to_string(i)), tagged(0, f.application_messages[i]));
  }
  write(directory / "decrypt" / "plaintext", tagged(1, f.alice_plaintext));
  write(directory / "join" / "welcome", tagged(0, f.welcome));
  write(directory / "join" / "group-info", tagged(1, f.group_info));
  write(directory / "join" / "group-info-signed", tagged(2, f.group_info));
  return 0;
}
