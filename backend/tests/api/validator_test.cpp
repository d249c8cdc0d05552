/*
 * Checks the exact wording the request validator gives for failed fields, and which addresses its
 * e-mail check accepts. Validate takes a request name and a list of field name, value and
 * comma-separated rules, and returns no value when every field passes.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "internal/api/validator.hpp"

namespace {

TEST(CustomValidatorTest, ThePhraseOfEachFailedFieldOnItsFirstFailingRule) {
  const zub::api::CustomValidator validator;
  EXPECT_EQ(validator.Validate("AddUserRequest", {{"Email", "admin@example.com", "required,email"}}), std::nullopt);
  EXPECT_EQ(validator.Validate("AddUserRequest", {{"Email", "not-an-address", "required,email"}}).value(),
            "email must be an e-mail address");
  // The message lowers the first letter of the field name: PackageName becomes packageName.
  EXPECT_EQ(validator.Validate("AndroidIntegrityConfigRequest", {{"PackageName", "", "required"}}).value(),
            "packageName is required");
  // Failures are joined with "; " in field order. The empty Name is reported once, for required,
  // and Other has no rules to break.
  EXPECT_EQ(validator.Validate("CreateSDKRequest", {{"Name", "", "required,name"}, {"Code", "", "required"}, {"Other", "", ""}})
                .value(),
            "name is required; code is required");
  EXPECT_EQ(validator.Validate("SetupRequest", {{"AuthorEmail", "", "required,email"}}).value(), "authorEmail is required");
  // An optional name may be absent, but not blank.
  EXPECT_EQ(validator.Validate("SetupRequest", {{"AppName", "", "name"}}), std::nullopt);
  EXPECT_EQ(validator.Validate("SetupRequest", {{"AppName", " ", "name"}}).value(), "appName must not be blank");
}

TEST(CustomValidatorTest, EmailForm) {
  for (const char* good : {"a@b.co", "first.last+tag@sub.example.org", "o'hara@example.ie", "x_y@ex-ample.com"}) {
    EXPECT_TRUE(zub::api::IsEmailAddress(good)) << good;
  }
  for (const char* bad : {"", "@example.com", "a@", "a@localhost", "a..b@example.com", ".a@example.com", "a@-x.com",
                          "a@x-.com", "a b@example.com", "a@exa mple.com", "a@example..com", "a@@example.com"}) {
    EXPECT_FALSE(zub::api::IsEmailAddress(bad)) << bad;
  }
  using namespace std::string_view_literals;
  // The sv literals carry their length, so a NUL inside an address reaches the check. Through
  // const char* the text would end at the NUL.
  for (const std::string_view bad : {"a\0b@example.com"sv, "\0@example.com"sv, "a@exa\0mple.com"sv, "a\tb@example.com"sv,
                                     "a\x7f@example.com"sv, "a@example.com\n"sv}) {
    EXPECT_FALSE(zub::api::IsEmailAddress(bad)) << "control character accepted at " << bad.find_first_of("\0\t\n\x7f"sv);
  }
}

}  // namespace
