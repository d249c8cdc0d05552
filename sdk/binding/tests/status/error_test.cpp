/*
 * Checks the two forms of the binding's error, one built from a status code with that code's fixed
 * text and one built from free text, and how check() turns a status into an Outcome.
 */
#include <gtest/gtest.h>

#include "status/error.hpp"

namespace vumo::binding {
namespace {

TEST(StatusError, CarriesTheCodeAndItsFixedTextOnly) {
  const status::Error error = status::New(4);
  EXPECT_EQ(error.Message(), "Account has not been configured");
  EXPECT_EQ(error.Status(), 4u);
  EXPECT_TRUE(error.IsStatus());

  const Outcome ok = check(STATUS_OK);
  EXPECT_TRUE(ok.has_value());
  const Outcome failed = check(210);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Status(), 210u);
  EXPECT_EQ(failed.error().Message(), "Value not found");
}

TEST(StatusError, PlainErrorsAreNoStatus) {
  const status::Error error = status::Error::Plain("account already configured");
  EXPECT_EQ(error.Message(), "account already configured");
  EXPECT_FALSE(error.IsStatus());
  // A plain error reports status 0, so IsStatus() is what tells it from a coded one.
  EXPECT_EQ(error.Status(), 0u);
}

}  // namespace
}  // namespace vumo::binding
