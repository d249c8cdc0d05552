// Writes the seeds of the object decryption target into the directory given: objects and
// files of several sizes encrypted by the real encryptors, each behind its key.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/file_encryption.hpp"
#include "crypto/object_encryption.hpp"
#include "seed_files.hpp"

namespace {

using namespace vumo::core::crypto::aead;
using Bytes = std::vector<std::uint8_t>;

Bytes read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  const auto directory = fuzz_seeds::directory(argc, argv);
  if (!directory) return 2;
  const auto scratch = std::filesystem::temp_directory_path() / "vumo-object-seeds";
  std::filesystem::create_directories(scratch);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100}}) {
    Object object;
    object.data = Bytes(size, 0x61);
    auto sealed = encrypt_object(object);
    if (!sealed) return 1;
    Bytes seed = *object.key;
    seed.insert(seed.end(), sealed->begin(), sealed->end());
    fuzz_seeds::write(*directory / ("object-" + std::to_string(size)), seed, 0);
  }
  // Empty, short, exactly one chunk and one chunk and a bit: the last chunk's flag matters.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, kFileChunkSize, kFileChunkSize + 3}) {
    const auto plain = scratch / "plain";
    const auto sealed = scratch / "sealed";
    std::filesystem::remove(sealed);
    fuzz_seeds::write(plain, Bytes(size, 0x62));
    auto key = encrypt_file(plain.string(), sealed.string());
    if (!key) return 1;
    Bytes seed(key->begin(), key->end());
    const Bytes content = read_all(sealed);
    seed.insert(seed.end(), content.begin(), content.end());
    fuzz_seeds::write(*directory / ("file-" + std::to_string(size)), seed, 1);
  }
  std::filesystem::remove_all(scratch);
  return 0;
}
