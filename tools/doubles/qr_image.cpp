#include "qr_image.hpp"

#include <ZXing/ReadBarcode.h>
#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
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
// A screenshot is a few million pixels; anything far larger is not one.
constexpr std::uint64_t kMaximumPixels = 64ULL << 20;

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

// The image as grey pixels on white: a transparent part counts as the page behind it.
Expected<std::vector<std::uint8_t>> grey_pixels(std::string_view png, int& width, int& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    png_image_free(&image);
    return std::unexpected("login code image: not a PNG image");
  }
  image.format = PNG_FORMAT_GA;
  if (static_cast<std::uint64_t>(image.width) * image.height > kMaximumPixels) {
    png_image_free(&image);
    return std::unexpected("login code image: too large for a screenshot");
  }
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::unexpected(std::string("login code image: the PNG image cannot be read: ") + image.message);
  }
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  std::vector<std::uint8_t> grey(pixels.size() / 2);
  for (std::size_t i = 0; i < grey.size(); ++i) {
    const unsigned value = pixels[2 * i], alpha = pixels[2 * i + 1];
    grey[i] = static_cast<std::uint8_t>((value * alpha + 255 * (255 - alpha)) / 255);
  }
  return grey;
}

// A screenshot holds the dialog's code at the page's size, which is rarely a whole number of
// pixels a module: edges snap to pixels, so modules come out one or two pixels wide and the
// general detector often finds no finder pattern. A screenshot is never turned, though, so the
// code is found here by its three finder patterns on a straight grid, its size read from the
// timing row, and every module taken at its centre into a clean picture the decoder reads.
namespace grid {

struct Finder {
  double x = 0, y = 0, module = 0;
  int hits = 1;
};

// Whether five runs (dark, light, dark, light, dark) are 1:1:3:1:1 as near as pixels allow.
bool finder_like(const int (&runs)[5]) {
  const double module = (runs[0] + runs[1] + runs[2] + runs[3] + runs[4]) / 7.0;
  for (const int i : {0, 1, 3, 4}) {
    if (runs[i] < 0.4 * module || runs[i] > 1.8 * module) return false;
  }
  return runs[2] >= 2.0 * module && runs[2] <= 4.2 * module;
}

class Picture {
 public:
  Picture(std::span<const std::uint8_t> grey, int width, int height) : width_(width), height_(height) {
    const auto [low, high] = std::ranges::minmax(grey);
    const int threshold = (low + high + 1) / 2;
    dark_.reserve(grey.size());
    for (const std::uint8_t value : grey) dark_.push_back(value < threshold);
  }
  int width() const { return width_; }
  int height() const { return height_; }
  bool dark(int x, int y) const {
    return x >= 0 && y >= 0 && x < width_ && y < height_ && dark_[static_cast<std::size_t>(y) * width_ + x];
  }
  bool dark_at(double x, double y) const { return dark(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y))); }

  // The finder patterns' centres: found along rows, confirmed down their centre column.
  std::vector<Finder> finders() const {
    std::vector<Finder> found;
    for (int y = 0; y < height_; ++y) {
      std::vector<std::pair<int, int>> runs;  // start, length
      for (int x = 0; x < width_;) {
        const bool colour = dark(x, y);
        const int start = x;
        while (x < width_ && dark(x, y) == colour) ++x;
        if (colour || !runs.empty()) runs.emplace_back(start, x - start);
      }
      for (std::size_t i = 0; i + 5 <= runs.size(); i += 2) {
        const int row[5] = {runs[i].second, runs[i + 1].second, runs[i + 2].second, runs[i + 3].second, runs[i + 4].second};
        if (!finder_like(row)) continue;
        const double x = runs[i + 2].first + runs[i + 2].second / 2.0;
        const auto column = down_the_column(static_cast<int>(x), y);
        if (!column) continue;
        const double module = (row[0] + row[1] + row[2] + row[3] + row[4] + column->second) / 14.0;
        add(found, {x, column->first, module});
      }
    }
    std::erase_if(found, [](const Finder& finder) { return finder.hits < 2; });
    return found;
  }

  // The vertical centre and length of the finder-like runs through (x, y), if they are.
  std::optional<std::pair<double, int>> down_the_column(int x, int y) const {
    if (!dark(x, y)) return std::nullopt;
    int top = y, bottom = y;
    while (dark(x, top - 1)) --top;
    while (dark(x, bottom + 1)) ++bottom;
    const auto run = [&](int from, int step, bool colour) {
      int length = 0;
      while (length < height_ && dark(x, from + step * length) == colour && from + step * length >= 0 &&
             from + step * length < height_) {
        ++length;
      }
      return length;
    };
    const int up_light = run(top - 1, -1, false), up_dark = run(top - 1 - up_light, -1, true);
    const int down_light = run(bottom + 1, 1, false), down_dark = run(bottom + 1 + down_light, 1, true);
    const int column[5] = {up_dark, up_light, bottom - top + 1, down_light, down_dark};
    if (!finder_like(column)) return std::nullopt;
    return std::pair{top + (bottom - top + 1) / 2.0, column[0] + column[1] + column[2] + column[3] + column[4]};
  }

  // The dark runs crossed from `from` to `to` in `steps` equal steps.
  int dark_runs(double x0, double y0, double x1, double y1) const {
    const int steps = static_cast<int>(std::ceil(std::max(std::abs(x1 - x0), std::abs(y1 - y0)))) + 1;
    int runs = 0;
    bool last = false;
    for (int i = 0; i <= steps; ++i) {
      const bool now = dark_at(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps);
      if (now && !last) ++runs;
      last = now;
    }
    return runs;
  }

 private:
  static void add(std::vector<Finder>& found, const Finder& one) {
    for (Finder& known : found) {
      if (std::abs(known.x - one.x) < 2 * known.module && std::abs(known.y - one.y) < 2 * known.module) {
        known.x = (known.x * known.hits + one.x) / (known.hits + 1);
        known.y = (known.y * known.hits + one.y) / (known.hits + 1);
        known.module = (known.module * known.hits + one.module) / (known.hits + 1);
        ++known.hits;
        return;
      }
    }
    found.push_back(one);
  }

  int width_, height_;
  std::vector<bool> dark_;
};

// The modules of a code whose finder patterns are centred at top left `a`, top right `b` and
// bottom left `c`, `size` modules a side, drawn four pixels a module inside a quiet zone.
std::vector<std::uint8_t> redrawn(const Picture& picture, const Finder& a, const Finder& b, const Finder& c, int size,
                                  int& side) {
  constexpr int kScale = 4, kQuiet = 4;
  side = (size + 2 * kQuiet) * kScale;
  std::vector<std::uint8_t> clean(static_cast<std::size_t>(side) * side, 255);
  const double span = size - 7;
  for (int row = 0; row < size; ++row) {
    for (int column = 0; column < size; ++column) {
      const double x = a.x + (column - 3) * (b.x - a.x) / span + (row - 3) * (c.x - a.x) / span;
      const double y = a.y + (row - 3) * (c.y - a.y) / span + (column - 3) * (b.y - a.y) / span;
      if (!picture.dark_at(x, y)) continue;
      for (int dy = 0; dy < kScale; ++dy) {
        for (int dx = 0; dx < kScale; ++dx) {
          clean[static_cast<std::size_t>((row + kQuiet) * kScale + dy) * side + (column + kQuiet) * kScale + dx] = 0;
        }
      }
    }
  }
  return clean;
}

ZXing::Result read(std::span<const std::uint8_t> grey, int width, int height) {
  const Picture picture(grey, width, height);
  const std::vector<Finder> finders = picture.finders();
  for (const Finder& a : finders) {
    for (const Finder& b : finders) {
      if (b.x <= a.x || std::abs(b.y - a.y) > 2 * a.module) continue;
      for (const Finder& c : finders) {
        if (c.y <= a.y || std::abs(c.x - a.x) > 2 * a.module) continue;
        if (std::abs((b.x - a.x) - (c.y - a.y)) > 4 * a.module) continue;
        // The timing row and column run between the finder patterns' inner edges, one module
        // of each finder's dark ring at either end: 2 + (size - 15) / 2 dark runs.
        const double ring = 3 * a.module;
        for (const int runs : {picture.dark_runs(a.x + ring, a.y + ring, b.x - ring, b.y + ring),
                               picture.dark_runs(a.x + ring, a.y + ring, c.x + ring, c.y - ring)}) {
          const int size = 2 * runs + 11;
          if (size < 21 || size > 177 || size % 4 != 1) continue;
          int side = 0;
          const std::vector<std::uint8_t> clean = redrawn(picture, a, b, c, size, side);
          ZXing::Result result = ZXing::ReadBarcode(ZXing::ImageView(clean.data(), side, side, ZXing::ImageFormat::Lum),
                                                    ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode).setIsPure(true));
          if (result.isValid()) return result;
        }
      }
    }
  }
  return {};
}

}  // namespace grid

// The code's text from the first QR code anywhere in the PNG image.
Expected<std::string> scan(std::string_view png) {
  int width = 0, height = 0;
  const auto grey = grey_pixels(png, width, height);
  if (!grey) return std::unexpected(grey.error());
  const auto payload = ReadQrCode(*grey, width, height);
  if (!payload) return std::unexpected(payload.error());
  return core::encoding::base64url_encode(*payload);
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

Expected<std::vector<std::uint8_t>> ReadQrCode(std::span<const std::uint8_t> grey, int width, int height) {
  if (width <= 0 || height <= 0 || grey.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return std::unexpected("login code image: the pixels do not fill the image");
  }
  const auto hints = ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode).setTryHarder(true);
  ZXing::Result result = ZXing::ReadBarcode(ZXing::ImageView(grey.data(), width, height, ZXing::ImageFormat::Lum), hints);
  // Modules of two pixels, as a screenshot of the dialog holds them, sometimes hide the finder
  // patterns from the detector; the same image twice as large (each pixel four) shows them,
  // as a camera brought closer would.
  if (!result.isValid() && static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 <= kMaximumPixels) {
    const int wide = 2 * width, high = 2 * height;
    std::vector<std::uint8_t> larger(static_cast<std::size_t>(wide) * static_cast<std::size_t>(high));
    for (int y = 0; y < high; ++y) {
      for (int x = 0; x < wide; ++x) {
        larger[static_cast<std::size_t>(y) * wide + x] = grey[static_cast<std::size_t>(y / 2) * width + x / 2];
      }
    }
    result = ZXing::ReadBarcode(ZXing::ImageView(larger.data(), wide, high, ZXing::ImageFormat::Lum), hints);
  }
  if (!result.isValid()) result = grid::read(grey, width, height);
  if (!result.isValid()) return std::unexpected("login code image: no QR code is readable in it");
  // The symbol's own bytes: a text conversion would change binary data.
  const ZXing::ByteArray& bytes = result.bytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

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
  return scan(read_all(directory / "code.png"));
}

Expected<std::string> LoginCodeFromSaved(std::string_view saved) {
  if (trimmed(saved).empty()) return std::unexpected("login code: nothing was given");
  if (is_text(saved)) return LoginCodeFromImage(saved);
  return scan(saved);
}

}  // namespace vumo::doubles
