#pragma once

// Inputs the binding's tests share: a chat content, which only the C interface builds, and an
// unsigned genesis operation.

#include <gtest/gtest.h>

#include <chrono>

#include <vumo.h>

#include "identity/operation.hpp"
#include "identity/role.hpp"
#include "message/content.hpp"
#include "signing/public_key.hpp"

namespace vumo::binding::testing {

inline message::Content chatContent(const char* text) {
  vumo_message_content_chat_builder* builder = vumo_message_content_chat_builder_init();
  vumo_message_content_chat_builder_message(builder, text);
  vumo_message_content* made = nullptr;
  EXPECT_EQ(vumo_message_content_chat_builder_finish(builder, &made), STATUS_OK);
  vumo_message_content_chat_builder_destroy(builder);
  return message::newContent(made);
}

// A genesis operation granting the key to its own document, named as its signer but unsigned.
inline identity::Operation grantOperation(const signing::PublicKey& key) {
  auto made = identity::NewOperation()
                  .Identifier(key)
                  .Sequence(0)
                  .Timestamp(TimePoint(std::chrono::seconds(1750000000)))
                  .GrantEmbedded(&key, identity::RoleInvocation | identity::RoleMessaging)
                  .SignWith(key)
                  .Finish();
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

}  // namespace vumo::binding::testing
