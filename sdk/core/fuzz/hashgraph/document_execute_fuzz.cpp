// Executes fuzzed operations on a document that already holds a valid genesis, both
// validated and loaded, so that the rules and the application meet real key nodes.
#include <vector>

#include "hashgraph/hashgraph.hpp"
#include "keypair/keypair.hpp"

namespace {

using namespace vumo::core;
using namespace vumo::core::hashgraph;

// The input is split into operations at each occurrence of this separator.
constexpr std::uint8_t kSeparator[] = {'#', 'O', 'P', '#'};

std::vector<Bytes> split(const std::uint8_t* data, std::size_t size) {
  std::vector<Bytes> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (i + 4 <= size && std::equal(kSeparator, kSeparator + 4, data + i)) {
      parts.emplace_back();
      i += 3;
      continue;
    }
    parts.back().push_back(data[i]);
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = split(data, size);
  for (bool validate : {true, false}) {
    Hashgraph graph;
    for (const auto& part : parts) {
      if (!graph.execute(part, validate)) break;
    }
    (void)graph.descriptions_at(0);
    (void)graph.descriptions_at(INT64_MAX);
    if (graph.identifier()) (void)graph.has_roles_at(*graph.identifier(), 16, 1000);
    if (graph.root()) (void)graph.root()->descendants();
  }
  auto loaded = Hashgraph::from_operations(parts);
  (void)loaded;
  return 0;
}
