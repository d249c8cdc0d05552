#include "qr_image.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// A temporary directory of one's own, removed with everything in it when this goes.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vumo-login-qr-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  bool made() const { return !path_.empty(); }
  std::filesystem::path operator/(const char* name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The code's text from the first QR code zbarimg finds anywhere in the image file.
Expected<std::string> scan(const ScratchDirectory& directory, const std::filesystem::path& image) {
  if (!run({"zbarimg", "--raw", "-q", "--oneshot", "-Sbinary", image.string()}, directory / "scan.out")) {
    return std::unexpected("login code image: zbarimg finds no QR code in it");
  }
  const std::string payload = read_all(directory / "scan.out");
  return core::encoding::base64url_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r' || text.front() == ' ')) text.remove_prefix(1);
  return text;
}

// A code's text and an image's address are printable ASCII; every image format begins otherwise.
bool is_text(std::string_view bytes) {
  return std::ranges::all_of(bytes, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte < 0x7f) || byte == '\n' || byte == '\r' || byte == '\t';
  });
}

}  // namespace

Expected<std::string> LoginCodeFromImage(std::string_view shown) {
  shown = trimmed(shown);
  if (!shown.starts_with(kSvgDataUrl)) return std::string(shown);
  const auto svg = core::encoding::base64_decode(shown.substr(kSvgDataUrl.size()));
  if (!svg) return std::unexpected("login code image: not base64");

  const ScratchDirectory directory;
  if (!directory.made()) return std::unexpected("login code image: no temporary directory");
  write_file(directory / "code.svg", std::string_view(reinterpret_cast<const char*>(svg->data()), svg->size()));
  // Several pixels per module, on white, so that the scanner never guesses a module's edge.
  if (!run({"rsvg-convert", "-z", "4", "-b", "white", "-o", (directory / "code.png").string(),
            (directory / "code.svg").string()},
           directory / "render.out")) {
    return std::unexpected("login code image: rsvg-convert cannot render it");
  }
  return scan(directory, directory / "code.png");
}

Expected<std::string> LoginCodeFromSaved(std::string_view saved) {
  if (trimmed(saved).empty()) return std::unexpected("login code: nothing was given");
  if (is_text(saved)) return LoginCodeFromImage(saved);
  const ScratchDirectory directory;
  if (!directory.made()) return std::unexpected("login code image: no temporary directory");
  write_file(directory / "saved", saved);
  return scan(directory, directory / "saved");
}

}  // namespace vumo::doubles
