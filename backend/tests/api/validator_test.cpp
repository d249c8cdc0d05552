#include <gtest/gtest.h>

#include <string_view>

#include "internal/api/validator.hpp"

namespace {

TEST(CustomValidatorTest, OneLinePerFailedFieldOnItsFirstFailingRule) {
  const zub::api::CustomValidator validator;
  EXPECT_EQ(validator.Validate("AddUserRequest", {{"Email", "admin@example.com", "required,email"}}), std::nullopt);
  EXPECT_EQ(validator.Validate("AddUserRequest", {{"Email", "not-an-address", "required,email"}}).value(),
            "Key: 'AddUserRequest.Email' Error:Field validation for 'Email' failed on the 'email' tag");
  EXPECT_EQ(validator.Validate("AndroidIntegrityConfigRequest", {{"PackageName", "", "required"}}).value(),
            "Key: 'AndroidIntegrityConfigRequest.PackageName' Error:Field validation for 'PackageName' failed on the "
            "'required' tag");
  EXPECT_EQ(validator.Validate("CreateSDKRequest", {{"Name", "", "required"}, {"Code", "", "required"}, {"Other", "", ""}})
                .value(),
            "Key: 'CreateSDKRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag\n"
            "Key: 'CreateSDKRequest.Code' Error:Field validation for 'Code' failed on the 'required' tag");
  EXPECT_EQ(validator.Validate("SetupRequest", {{"AuthorEmail", "", "required,email"}}).value(),
            "Key: 'SetupRequest.AuthorEmail' Error:Field validation for 'AuthorEmail' failed on the 'required' tag");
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
  for (const std::string_view bad : {"a\0b@example.com"sv, "\0@example.com"sv, "a@exa\0mple.com"sv, "a\tb@example.com"sv,
                                     "a\x7f@example.com"sv, "a@example.com\n"sv}) {
    EXPECT_FALSE(zub::api::IsEmailAddress(bad)) << "control character accepted at " << bad.find_first_of("\0\t\n\x7f"sv);
  }
}

}  // namespace
