// Downloaded objects and files are decrypted with a key a peer sent. The input is a key and a
// ciphertext: the first byte picks the form. 0: a 44-byte object key, then an object's
// ciphertext; 1: a 39-byte file key record, then an encrypted file's bytes (chunk framing).
// A bad key or ciphertext is refused with an error, and a refused file leaves no plaintext
// behind; what decrypts encrypts again to the same plaintext.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../process_directory.hpp"
#include "crypto/file_encryption.hpp"
#include "crypto/object_encryption.hpp"

namespace {

using namespace vumo::core::crypto::aead;
using Bytes = std::vector<std::uint8_t>;

const std::filesystem::path& scratch() { return fuzz_store::process_directory("vumo-object-fuzz"); }

Bytes read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void object(std::span<const std::uint8_t> input) {
  const auto key = input.first(std::min(input.size(), kObjectKeySize));
  const auto ciphertext = input.subspan(key.size());
  auto plaintext = decrypt_object(ciphertext, key);
  if (!plaintext) return;
  if (ciphertext.size() != plaintext->size() + 16) std::abort();
  Object again;
  again.data = *plaintext;
  auto sealed = encrypt_object(again);
  if (!sealed || !again.key) std::abort();
  auto opened = decrypt_object(*sealed, *again.key);
  if (!opened || *opened != *plaintext) std::abort();
}

void file(std::span<const std::uint8_t> input) {
  if (input.size() < kFileKeyRecordSize) return;
  const auto record = input.first<kFileKeyRecordSize>();
  const auto content = input.subspan(kFileKeyRecordSize);
  const auto source = scratch() / "download";
  const auto destination = scratch() / "plaintext";
  std::filesystem::remove(destination);
  std::ofstream(source, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  auto decrypted = decrypt_file(source.string(), destination.string(), record);
  if (!decrypted) {
    if (std::filesystem::exists(destination)) std::abort();
    return;
  }
  const Bytes plaintext = read_all(destination);
  const std::size_t chunks = plaintext.size() / kFileChunkSize + 1;
  if (content.size() != plaintext.size() + chunks * kFileTagSize) std::abort();
  const auto again = scratch() / "again";
  const auto back = scratch() / "back";
  std::filesystem::remove(again);
  std::filesystem::remove(back);
  auto key = encrypt_file(destination.string(), again.string());
  if (!key || !decrypt_file(again.string(), back.string(), *key) || read_all(back) != plaintext) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    object(rest);
  } else {
    file(rest);
  }
  return 0;
}
