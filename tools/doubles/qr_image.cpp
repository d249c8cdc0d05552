#include "qr_image.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "encoding/base64.hpp"

extern char** environ;

namespace vumo::doubles {

namespace {

constexpr std::string_view kSvgDataUrl = "data:image/svg+xml;base64,";

// Runs a program (looked up on PATH) with fixed arguments; its standard output goes to `out`.
bool run(const std::vector<std::string>& argv, const std::filesystem::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

Expected<std::string> LoginCodeFromImage(std::string_view shown) {
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r' || shown.back() == ' ')) shown.remove_suffix(1);
  if (!shown.starts_with(kSvgDataUrl)) return std::string(shown);
  const auto svg = core::encoding::base64_decode(shown.substr(kSvgDataUrl.size()));
  if (!svg) return std::unexpected("login code image: not base64");

  std::string pattern = (std::filesystem::temp_directory_path() / "vumo-login-qr-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("login code image: no temporary directory");
  const std::filesystem::path directory = pattern;
  const auto cleanup = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  };
  std::ofstream(directory / "code.svg", std::ios::binary)
      .write(reinterpret_cast<const char*>(svg->data()), static_cast<std::streamsize>(svg->size()));
  // Several pixels per module, on white, so that the scanner never guesses a module's edge.
  if (!run({"rsvg-convert", "-z", "4", "-b", "white", "-o", (directory / "code.png").string(),
            (directory / "code.svg").string()},
           directory / "render.out")) {
    cleanup();
    return std::unexpected("login code image: rsvg-convert cannot render it");
  }
  if (!run({"zbarimg", "--raw", "-q", "--oneshot", "-Sbinary", (directory / "code.png").string()},
           directory / "scan.out")) {
    cleanup();
    return std::unexpected("login code image: zbarimg finds no QR code in it");
  }
  const std::string payload = read_all(directory / "scan.out");
  cleanup();
  return core::encoding::base64url_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

}  // namespace vumo::doubles
