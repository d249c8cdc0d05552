#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace zub::config {

// Parses dotenv text: KEY=VALUE lines, blank lines and '#' comments, an optional "export "
// prefix, single-quoted (literal) or double-quoted (with \n, \t, \", \\ escapes) values, and
// " #" comments after unquoted values; a leading UTF-8 byte-order mark is skipped. Of a key on
// several lines the last wins: scripts/run.sh appends a secret after a line that left it empty.
// Keys come back in upper case, as file keys are matched without regard to case. The error
// names the offending line.
std::expected<std::map<std::string, std::string>, std::string> ParseDotenv(std::string_view text);

}  // namespace zub::config
