/*
 * Looks files up in one flat list by full name, so each lookup is a linear scan and a directory is
 * just a prefix that some name starts with. Views made by Sub keep pointing at the same list and
 * differ only in their root prefix, so the list must outlive them. Stat and Read check the name
 * first, then join it to the root.
 */
#include "internal/static/static.hpp"

namespace zub::static_files {

FileTree::FileTree(const std::vector<File>& files, std::string root) : files_(&files), root_(std::move(root)) {}

FileTree FileTree::Sub(std::string_view directory) const { return FileTree(*files_, root_ + std::string(directory) + "/"); }

bool FileTree::ValidName(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view element = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "a/" and "a//b" both yield an empty element here, and ".." could otherwise name something
    // outside the view.
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string FileTree::full_name(std::string_view name) const {
  return name == "." ? root_ : root_ + std::string(name);
}

FileTree::Kind FileTree::Stat(std::string_view name) const {
  if (!ValidName(name)) return Kind::Missing;
  const std::string full = full_name(name);
  // The closing slash keeps "build" from matching "builder/x"; an empty root stays empty and so
  // matches any file.
  const std::string as_directory = full.empty() || full.back() == '/' ? full : full + "/";
  for (const File& file : *files_) {
    if (file.name == full) return Kind::File;
    if (file.name.starts_with(as_directory)) return Kind::Directory;
  }
  return Kind::Missing;
}

std::optional<std::string_view> FileTree::Read(std::string_view name) const {
  if (!ValidName(name)) return std::nullopt;
  const std::string full = full_name(name);
  for (const File& file : *files_) {
    if (file.name == full) return file.data;
  }
  return std::nullopt;
}

const FileTree& BuildFiles() {
  static const FileTree tree(EmbeddedFiles());
  return tree;
}

}  // namespace zub::static_files
