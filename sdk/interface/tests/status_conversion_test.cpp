/*
 * Checks that each core failure kind converts to the status code whose name and message belong to
 * it. The expected name is derived from the kind's own name by a word-splitting rule, unless the
 * exception table overrides it, and is then looked up in the shared status rows. The conversion
 * must also be one-to-one, and the codes it leaves over must be exactly the ones listed for the
 * interface itself. Further tests pin some numbers by hand, vary the data an error carries and
 * pass kinds outside the enumeration.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error/sdk_error.hpp"
#include "status/conversion.hpp"
#include "status_table.hpp"
#include "vumo.h"

namespace vumo::interface::testing {
namespace {

using core::SdkError;
using core::SdkErrorKind;

// The naming rule of the conversion: a word starts at each capital that begins a new word; a
// run of capitals is one word (its last capital starting the next word when a lower-case
// letter follows); digits stay with the word before them.
std::string status_name_by_rule(std::string_view variant) {
  std::string out = "STATUS";
  std::size_t i = 0;
  while (i < variant.size()) {
    // Example: in "CryptoAEADDecryptFailed" the word at 6 starts with the capitals "AEADD", so end
    // reaches 11. A lower-case "e" follows, end steps back to 10, and the word is "AEAD", leaving
    // "Decrypt" for the next pass.
    std::size_t end = i;
    while (end < variant.size() && std::isupper(static_cast<unsigned char>(variant[end]))) ++end;
    // A single capital is excluded here because it opens an ordinary word such as "Decrypt". A run
    // that ends the name, such as "NOOP", also goes to the else branch, where there are no
    // lower-case letters to add.
    if (end - i > 1 && end < variant.size() && std::islower(static_cast<unsigned char>(variant[end]))) {
      --end;  // the last capital begins the following word
    } else {
      while (end < variant.size() && std::islower(static_cast<unsigned char>(variant[end]))) ++end;
    }
    while (end < variant.size() && std::isdigit(static_cast<unsigned char>(variant[end]))) ++end;
    // Names must hold only letters and digits: another character would leave end equal to i, and
    // the loop would not advance.
    out += '_';
    for (std::size_t k = i; k < end; ++k) out += static_cast<char>(std::toupper(static_cast<unsigned char>(variant[k])));
    i = end;
  }
  return out;
}

// The variants whose code departs from the rule.
const std::map<SdkErrorKind, std::string> kExceptions = {
    {SdkErrorKind::MessageDocumentAddressMissing, "STATUS_DOCUMENT_MESSAGE_ADDRESS_MISSING"},
    {SdkErrorKind::HTTPResponseForbidden, "STATUS_HTTP_RESPONSE_STATUS_FORBIDDEN"},
    {SdkErrorKind::HTTPResponseInternalServerError, "STATUS_HTTP_STATUS_INTERNAL_SERVER_ERROR"},
    {SdkErrorKind::HTTPResponseNotAcceptable, "STATUS_HTTP_STATUS_NOT_ACCEPTABLE"},
    {SdkErrorKind::HTTPResponsePayloadTooLarge, "STATUS_HTTP_STATUS_PAYLOAD_TOO_LARGE"},
    {SdkErrorKind::HTTPResponseServiceUnavailable, "STATUS_HTTP_STATUS_SERVICE_UNAVAILABLE"},
    {SdkErrorKind::StorageNotADB, "STATUS_STORAGE_NOT_A_DB"},
    {SdkErrorKind::WebsocketConnectionClosed, "STATUS_WEBSOCKET_CLOSED"},
};

// Tests the helper on its own, so that a mistake in the rule is not taken for one in the
// conversion. "IOError" covers the step back inside a run, "NOOP" a run at the end, and "Utf8" the
// digit that stays with its word.
TEST(StatusConversionTest, RuleSpotChecks) {
  EXPECT_EQ(status_name_by_rule("CryptoAEADDecryptFailed"), "STATUS_CRYPTO_AEAD_DECRYPT_FAILED");
  EXPECT_EQ(status_name_by_rule("HashgraphModifyNOOP"), "STATUS_HASHGRAPH_MODIFY_NOOP");
  EXPECT_EQ(status_name_by_rule("StorageTextUtf8Invalid"), "STATUS_STORAGE_TEXT_UTF8_INVALID");
  EXPECT_EQ(status_name_by_rule("StorageIOError"), "STATUS_STORAGE_IO_ERROR");
}

TEST(StatusConversionTest, EveryVariantConvertsToTheCodeOfItsNameAndText) {
  std::map<std::string, const StatusRow*> rows_by_name;
  for (const auto& row : kStatusRows) rows_by_name.emplace(row.name, &row);

  std::set<vumo_status> produced;
  // The cast relies on the kinds being numbered from 0 to the count minus one without gaps.
  for (std::size_t position = 0; position < core::sdk_error_kind_count; ++position) {
    const auto kind = static_cast<SdkErrorKind>(position);
    const SdkError error = kind;
    const std::string variant(core::sdk_error_kind_name(kind));
    SCOPED_TRACE(variant);

    // The table wins over the rule. For StorageNotADB the rule would give STATUS_STORAGE_NOT_ADB,
    // while the code is named STATUS_STORAGE_NOT_A_DB.
    const auto exception = kExceptions.find(kind);
    const std::string wanted = exception != kExceptions.end() ? exception->second : status_name_by_rule(variant);
    const auto row = rows_by_name.find(wanted);
    // This has to be an assertion that stops the test, because row is dereferenced below.
    ASSERT_NE(row, rows_by_name.end()) << "no code named " << wanted;

    const vumo_status status = error_to_status(error);
    EXPECT_EQ(status, row->second->code) << wanted;
    // The caller reads the same words the core writes for the failure.
    EXPECT_STREQ(vumo_status_message(status), error.text().c_str());
    // The insertion reports false when an earlier variant already gave this code.
    EXPECT_TRUE(produced.insert(status).second) << "two variants share code " << status;
  }
  EXPECT_EQ(produced.size(), core::sdk_error_kind_count);

  // The codes no variant reaches are exactly the interface's own, so a core failure never
  // reads as success.
  std::set<vumo_status> unreached;
  for (int code = 0; code < VUMO_STATUS_COUNT; ++code) {
    if (!produced.contains(code)) unreached.insert(code);
  }
  // A new code that no core kind produces has to be added to this set, or the test fails.
  EXPECT_EQ(unreached, (std::set<vumo_status>{STATUS_OK, STATUS_UNKNOWN, STATUS_ACCOUNT_CALLBACKS_REQUIRED,
                                              STATUS_INPUT_BUFFER_INSUFFICIENT, STATUS_OUTPUT_BUFFER_INSUFFICIENT,
                                              STATUS_PARAMETER_INVALID_UTF8, STATUS_VALUE_NOT_FOUND}));
}

// The numbers are written out instead of taken from the constants, so a renumbering that keeps
// header and table in step with each other still fails here.
TEST(StatusConversionTest, NamedCases) {
  struct Case {
    SdkErrorKind kind;
    int code;
  };
  const Case cases[] = {
      {SdkErrorKind::AccountAlreadyConfigured, 2},        {SdkErrorKind::AccountNotConfigured, 4},
      {SdkErrorKind::CredentialProofCreatedMissing, 14},  {SdkErrorKind::PresentationProofCreatedMissing, 135},
      {SdkErrorKind::CredentialIssuerNotFound, 12},       {SdkErrorKind::CredentialRegistryIssuerNotFound, 21},
      {SdkErrorKind::StoragePermissions, 186},            {SdkErrorKind::StorageReadOnly, 189},
      {SdkErrorKind::HTTPResponseForbidden, 91},          {SdkErrorKind::CryptoAEADDecryptFailed, 35},
      {SdkErrorKind::HashgraphModifyNOOP, 64},            {SdkErrorKind::StorageTextUtf8Invalid, 193},
      {SdkErrorKind::KeyPairSignMissingSingingKey, 106},  {SdkErrorKind::HTTPRequestConnectionTimeout, 82},
      {SdkErrorKind::MessageDocumentAddressMissing, 40},  {SdkErrorKind::HTTPResponseBadRequest, 87},
      {SdkErrorKind::HTTPResponseBodyInvalid, 88},        {SdkErrorKind::HTTPResponseServiceUnavailable, 97},
      {SdkErrorKind::StorageNotADB, 184},                 {SdkErrorKind::WebsocketConnectionClosed, 212},
      {SdkErrorKind::WebsocketProtocolInboxClosed, 221},  {SdkErrorKind::WebsocketWriteBufferError, 238},
  };
  for (const auto& c : cases) EXPECT_EQ(error_to_status(c.kind), c.code) << core::sdk_error_kind_name(c.kind);
}

// The first error carries nothing, the second 33 bytes and the pair 2 and 3; the status has to be
// the same for both.
TEST(StatusConversionTest, InboxClosedConvertsWhateverItCarries) {
  EXPECT_EQ(error_to_status(SdkError::websocket_protocol_inbox_closed({}, {})), STATUS_WEBSOCKET_PROTOCOL_INBOX_CLOSED);
  auto carrying = SdkError::websocket_protocol_inbox_closed(std::vector<std::uint8_t>(33, 1), {2, 3});
  EXPECT_EQ(error_to_status(std::move(carrying)), STATUS_WEBSOCKET_PROTOCOL_INBOX_CLOSED);
  EXPECT_STREQ(vumo_status_message(STATUS_WEBSOCKET_PROTOCOL_INBOX_CLOSED),
               "Websocket protocol inbox closed or does not exist");
}

TEST(StatusConversionTest, AForgedVariantNeverReadsAsSuccess) {
  // The count is the smallest value outside the kinds, so it catches a bound that is off by one;
  // 0xffff lies far beyond.
  EXPECT_EQ(error_to_status(static_cast<SdkErrorKind>(core::sdk_error_kind_count)), STATUS_UNKNOWN);
  EXPECT_EQ(error_to_status(static_cast<SdkErrorKind>(0xffff)), STATUS_UNKNOWN);
}

}  // namespace
}  // namespace vumo::interface::testing
