# Writes a C++ source holding every file under ROOT as bytes, named PREFIX/<relative path>.
# Run with: cmake -DROOT=<dir> -DPREFIX=<name prefix> -DOUTPUT=<file.cpp> -P embed_files.cmake
file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)
set(arrays "")
set(entries "")
set(index 0)
foreach(relative IN LISTS files)
  file(READ "${ROOT}/${relative}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char file_${index}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"${PREFIX}/${relative}\", std::string_view(reinterpret_cast<const char*>(file_${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated at build time from ${ROOT}; do not edit.
#include \"internal/static/static.hpp\"

namespace zub::static_files {
namespace {
${arrays}}  // namespace

const std::vector<File>& EmbeddedFiles() {
  static const std::vector<File> files = {
${entries}  };
  return files;
}

}  // namespace zub::static_files
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
