#pragma once

// What the programs that write fuzz seeds share: their one argument, the seed directory, and
// the writing of one seed, optionally behind the first byte that picks the target's form.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

namespace fuzz_seeds {

// The directory named by the only argument, created if need be; nothing (after a usage line)
// for any other command line.
inline std::optional<std::filesystem::path> directory(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED_DIRECTORY\n", argv[0]);
    return std::nullopt;
  }
  std::filesystem::create_directories(argv[1]);
  return std::filesystem::path(argv[1]);
}

template <class Bytes>
void write(const std::filesystem::path& path, const Bytes& bytes, std::optional<std::uint8_t> pick = std::nullopt) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (pick) out.put(static_cast<char>(*pick));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace fuzz_seeds
