#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The package is "static"; the namespace cannot be, as that is a keyword.
namespace zub::static_files {

struct File {
  std::string_view name;  // slash-separated, relative, e.g. "frontend/build/index.html"
  std::string_view data;
};

// The embedded files as generated at build time.
const std::vector<File>& EmbeddedFiles();

// A read-only tree of files; directories exist implicitly as prefixes of file names.
class FileTree {
 public:
  enum class Kind { Missing, File, Directory };

  explicit FileTree(const std::vector<File>& files, std::string root = {});

  // The subtree under `directory` ("frontend/build").
  FileTree Sub(std::string_view directory) const;

  // A valid name is relative and slash-separated with no empty, "." or ".." element and no
  // trailing slash; "." names the tree's root. Anything else is Missing.
  static bool ValidName(std::string_view name);
  Kind Stat(std::string_view name) const;
  std::optional<std::string_view> Read(std::string_view name) const;

 private:
  std::string full_name(std::string_view name) const;
  const std::vector<File>* files_;
  std::string root_;  // "" or "dir/"
};

// The embedded tree; its folder "frontend/build" is the web root.
const FileTree& BuildFiles();

}  // namespace zub::static_files
