// Writes the seeds of the inbox target into the directory given: the peer's group messages
// in message bodies, its commit, a welcome for the account's spare key package and that key
// package, each in its body table behind the table-picking first byte.
#include <string>

#include "inbox_fixture.hpp"
#include "seed_files.hpp"

namespace {

using namespace inbox_fuzz;

Bytes vector_table(const Bytes& first, const Bytes& second, const Bytes& third, bool welcome) {
  flatbuffers::FlatBufferBuilder builder;
  auto a = builder.CreateVector(first);
  auto b = builder.CreateVector(second);
  auto c = builder.CreateVector(third);
  if (welcome) {
    builder.Finish(vumo::relay::CreateWelcomeBody(builder, a, b, c));
  } else {
    builder.Finish(vumo::relay::CreateKeyPackageBody(builder, a, b, c));
  }
  return finished(builder);
}

}  // namespace

int main(int argc, char** argv) {
  const auto directory = fuzz_seeds::directory(argc, argv);
  if (!directory) return 2;
  const Fixture f = build(std::filesystem::temp_directory_path() / "vumo-inbox-seeds");
  for (std::size_t i = 0; i < f.group_messages.size(); ++i) {
    fuzz_seeds::write(*directory / ("message-" + std::to_string(i)), message_body(f.group_messages[i]), 2);
  }
  flatbuffers::FlatBufferBuilder commit;
  commit.Finish(vumo::relay::CreateCommitBody(commit, commit.CreateVector(f.commit)));
  fuzz_seeds::write(*directory / "commit", finished(commit), 0);
  fuzz_seeds::write(*directory / "welcome", vector_table(f.second_welcome, Bytes(33, 1), Bytes(32, 2), true), 1);
  fuzz_seeds::write(*directory / "key-package",
                    vector_table(f.spare_key_package, Bytes(33, 1), Bytes{'p', 'u', 's', 'h'}, false), 3);
  std::filesystem::remove_all(f.directory);
  return 0;
}
