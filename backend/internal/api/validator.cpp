#include "internal/api/validator.hpp"

#include <cctype>
#include <cstring>

namespace zub::api {

namespace {

bool atom_character(unsigned char c) {
  // strchr finds a NUL as the list's own terminator, so NUL is ruled out first.
  return c != 0 && (std::isalnum(c) || c >= 0x80 || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

bool label_character(unsigned char c) { return std::isalnum(c) || c >= 0x80 || c == '-'; }

// Dot-separated non-empty parts, each made only of characters accepted by `accepts`.
template <class Accepts>
bool dotted(std::string_view text, Accepts accepts, std::size_t minimum_parts) {
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (unsigned char c : part) {
      if (!accepts(c)) return false;
    }
    if (!accepts.edges(part)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts >= minimum_parts;
}

struct AtomRule {
  bool operator()(unsigned char c) const { return atom_character(c); }
  bool edges(std::string_view) const { return true; }
};

struct LabelRule {
  bool operator()(unsigned char c) const { return label_character(c); }
  bool edges(std::string_view label) const { return label.front() != '-' && label.back() != '-' && label.size() <= 63; }
};

}  // namespace

bool IsEmailAddress(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || text.size() > 254) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  return local.size() <= 64 && dotted(local, AtomRule{}, 1) && dotted(domain, LabelRule{}, 2);
}

std::optional<std::string> CustomValidator::Validate(std::string_view record,
                                                     const std::vector<server::ValidatedField>& fields) const {
  std::string failures;
  for (const server::ValidatedField& field : fields) {
    std::string_view rules = field.rules;
    while (!rules.empty()) {
      const std::size_t comma = rules.find(',');
      const std::string_view rule = rules.substr(0, comma);
      rules = comma == std::string_view::npos ? std::string_view{} : rules.substr(comma + 1);
      const bool passed = rule == "required" ? !field.value.empty() : rule == "email" ? IsEmailAddress(field.value) : true;
      if (passed) continue;
      if (!failures.empty()) failures += "\n";
      failures += "Key: '" + std::string(record) + "." + std::string(field.name) + "' Error:Field validation for '" +
                  std::string(field.name) + "' failed on the '" + std::string(rule) + "' tag";
      break;
    }
  }
  if (failures.empty()) return std::nullopt;
  return failures;
}

}  // namespace zub::api
