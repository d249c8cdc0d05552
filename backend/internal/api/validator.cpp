/*
 * Checks each field of a request record against its comma-separated rules and joins the failures
 * into one text, or returns nothing when the record passes. Validate walks the fields and calls
 * IsEmailAddress or NameFailure where a rule needs more than an emptiness test. An address is
 * split at its "@", and dotted checks both halves, with a small rule type deciding which
 * characters and part edges it accepts.
 */
#include "internal/api/validator.hpp"

#include <cctype>
#include <cstring>
#include <string>

namespace zub::api {

namespace {

// Bytes from 0x80 up pass undecoded, so UTF-8 letters are accepted here and in labels.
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
    // Catches empty text, a leading or trailing dot and "a..b". It must come before edges, which
    // reads front() and back().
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

// The record's field as the request names it: "AuthorEmail" is sent as "authorEmail".
std::string json_key(std::string_view field) {
  std::string key(field);
  if (!key.empty()) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  return key;
}

}  // namespace

bool IsEmailAddress(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || text.size() > 254) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  // The domain needs two parts: "a@localhost" fails.
  return local.size() <= 64 && dotted(local, AtomRule{}, 1) && dotted(domain, LabelRule{}, 2);
}

std::optional<std::string> CustomValidator::Validate(std::string_view,
                                                     const std::vector<server::ValidatedField>& fields) const {
  std::string failures;
  for (const server::ValidatedField& field : fields) {
    std::string_view rules = field.rules;
    while (!rules.empty()) {
      const std::size_t comma = rules.find(',');
      const std::string_view rule = rules.substr(0, comma);
      // After the last rule the rest is emptied explicitly, since npos + 1 wraps to 0 and would
      // yield the same rule forever.
      rules = comma == std::string_view::npos ? std::string_view{} : rules.substr(comma + 1);
      std::optional<std::string> failure;
      if (rule == "required") {
        if (field.value.empty()) failure = "is required";
      } else if (rule == "email") {
        // Unlike "name", this rule fails on empty text.
        if (!IsEmailAddress(field.value)) failure = "must be an e-mail address";
      } else if (rule == "name") {
        // An absent name is the "required" rule's business; an optional one may be empty.
        if (!field.value.empty()) failure = NameFailure(field.value);
      }
      if (!failure) continue;
      if (!failures.empty()) failures += "; ";
      failures += json_key(field.name) + " " + *failure;
      // Later rules are skipped: "required,email" on an empty field reports only "is required".
      break;
    }
  }
  if (failures.empty()) return std::nullopt;
  return failures;
}

}  // namespace zub::api
