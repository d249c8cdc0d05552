// Writes the seeds of the inbox target into the directory given: the peer's group messages
// in message bodies, its commit, a welcome for the account's spare key package and that key
// package, each in its body table behind the table-picking first byte.
#include <cstdio>
#include <fstream>
#include <string>

#include "inbox_fixture.hpp"

namespace {

using namespace inbox_fuzz;

void write(const std::filesystem::path& path, std::uint8_t table, const Bytes& body) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.put(static_cast<char>(table));
  out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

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
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED_DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  const Fixture f = build(std::filesystem::temp_directory_path() / "vumo-inbox-seeds");
  for (std::size_t i = 0; i < f.group_messages.size(); ++i) {
    write(directory / ("message-" + std::to_string(i)), 2, message_body(f.group_messages[i]));
  }
  flatbuffers::FlatBufferBuilder commit;
  commit.Finish(vumo::relay::CreateCommitBody(commit, commit.CreateVector(f.commit)));
  write(directory / "commit", 0, finished(commit));
  write(directory / "welcome", 1, vector_table(f.second_welcome, Bytes(33, 1), Bytes(32, 2), true));
  write(directory / "key-package", 3, vector_table(f.spare_key_package, Bytes(33, 1), Bytes{'p', 'u', 's', 'h'}, false));
  std::filesystem::remove_all(f.directory);
  return 0;
}
