/*
 * Checks identifier text, time formatting and parsing, the defaults set before a record is stored,
 * and the JSON the models produce. Time-dependent cases fix the process's zone through a scoped
 * guard, because the expected texts carry that zone's offset. The last test compares two ways of
 * writing JSON, using the nlohmann result as the reference.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/domain/models/json.hpp"
#include "internal/domain/models/models.hpp"
#include "internal/domain/models/time_text.hpp"

namespace {

using namespace zub::models;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Pins the process's zone for one test and puts the old one back.
class LocalZone {
 public:
  // The zone is changed for the whole process, so nothing else may be reading local time while a
  // guard lives.
  explicit LocalZone(const char* zone) {
    // The value is copied because the setenv call below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library reread TZ; without it, conversions could keep using the previous zone.
    tzset();
  }
  ~LocalZone() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was unset, which differs from TZ set to an empty string; the destructor unsets
  // the variable only in the first case.
  std::optional<std::string> saved_;
};

// The two parts are added: at(1704164645, 500000000) is half a second after 03:04:05 UTC on 2
// January 2024.
Time at(std::int64_t unix_seconds, std::int64_t nanos = 0) { return Time{seconds{unix_seconds} + nanoseconds{nanos}}; }

TEST(Uuid, TextFormAndRandomVersion4) {
  auto id = Uuid::parse("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_string(), "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
  EXPECT_TRUE(Uuid{}.is_nil());
  EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
  // In order: empty, no dashes, a non-hex last digit, an underscore in place of a dash, and one
  // digit too many.
  for (const char* bad : {"", "0f1e2d3c4b5a49688776a5b4c3d2e1f0", "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1fg",
                          "0f1e2d3c-4b5a-4968-8776_a5b4c3d2e1f0", "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f00"}) {
    EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto fresh = Uuid::random();
    ASSERT_TRUE(fresh.has_value());
    const std::string text = fresh->to_string();
    // Index 14 follows eight digits, a dash, four digits and a dash, so it holds the version;
    // index 19 opens the next group, whose top bits 10 limit it to 8, 9, a or b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    EXPECT_EQ(Uuid::parse(text), *fresh);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(TimeText, StoredFormInTheLocalZone) {
  struct Case {
    const char* zone;
    Time time;
    const char* stored;
    const char* json;
  };
  // POSIX zone strings count westward, so XST-2 is two hours ahead of UTC and turns 03:04:05 into
  // 05:04:05+02:00, while XST+5:30 moves it back to 21:34:05 the day before. Fractions lose
  // trailing zeros, and only the JSON form shortens a zero offset to Z.
  const std::vector<Case> cases = {
      {"UTC0", at(1704164645), "2024-01-02 03:04:05+00:00", "2024-01-02T03:04:05Z"},
      {"UTC0", at(1704164645, 500000000), "2024-01-02 03:04:05.5+00:00", "2024-01-02T03:04:05.5Z"},
      {"UTC0", at(1704164645, 123456789), "2024-01-02 03:04:05.123456789+00:00", "2024-01-02T03:04:05.123456789Z"},
      {"UTC0", at(1704164645, 1000), "2024-01-02 03:04:05.000001+00:00", "2024-01-02T03:04:05.000001Z"},
      {"XST-2", at(1704164645, 120000000), "2024-01-02 05:04:05.12+02:00", "2024-01-02T05:04:05.12+02:00"},
      {"XST+5:30", at(1704164645), "2024-01-01 21:34:05-05:30", "2024-01-01T21:34:05-05:30"},
  };
  for (const auto& c : cases) {
    LocalZone zone(c.zone);
    EXPECT_EQ(format_database_time(c.time), c.stored) << c.zone;
    EXPECT_EQ(format_rfc3339(c.time), c.json) << c.zone;
    // A failed parse yields an empty optional, which never equals a time, so this checks both
    // success and the full nanosecond value.
    EXPECT_EQ(parse_database_time(c.stored), c.time) << c.stored;
    EXPECT_EQ(parse_rfc3339(c.json), c.time) << c.json;
  }
}

TEST(TimeText, UnreadableTextsAreRefused) {
  // Beyond missing parts, these cover month 13, a point with no digits, ten fractional digits
  // where nine is the limit, an offset without its colon, and a trailing space.
  for (const char* bad : {"", "2024-01-02", "2024-01-02 03:04:05", "2024-13-02 03:04:05+00:00",
                          "2024-01-02 03:04:05.+00:00", "2024-01-02 03:04:05.1234567891+00:00",
                          "2024-01-02 03:04:05+0000", "2024-01-02 03:04:05+00:00 "}) {
    EXPECT_FALSE(parse_database_time(bad).has_value()) << bad;
  }
}

TEST(BeforeCreate, StatusEnvironmentAndIdentifier) {
  App app;
  // The status set here is replaced by the starting one, whereas an environment is filled in only
  // when it is empty, as the organisation below shows by keeping production.
  app.Status = "active";
  ASSERT_TRUE(BeforeCreate(app).has_value());
  EXPECT_FALSE(app.ID.is_nil());
  EXPECT_EQ(app.Status, "pending");
  EXPECT_EQ(app.Environment, "sandbox");

  Organisation organisation;
  organisation.Environment = "production";
  organisation.Status = "failed";
  const Uuid given = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  // An identifier already set must survive; only a nil one is replaced.
  organisation.ID = given;
  ASSERT_TRUE(BeforeCreate(organisation).has_value());
  EXPECT_EQ(organisation.ID, given);
  EXPECT_EQ(organisation.Status, "pending");
  EXPECT_EQ(organisation.Environment, "production");

  zub::models::Setup setup;
  setup.Status = "completed";
  ASSERT_TRUE(BeforeCreate(setup).has_value());
  EXPECT_EQ(setup.Status, "pending");
  // Unlike App, Setup and SDK get no default environment, so the field stays empty.
  EXPECT_EQ(setup.Environment, "");

  SDK sdk;
  sdk.Status = "paired";
  ASSERT_TRUE(BeforeCreate(sdk).has_value());
  EXPECT_EQ(sdk.Status, "created");
  EXPECT_EQ(sdk.Environment, "");

  AppConfig config;
  ASSERT_TRUE(BeforeCreate(config).has_value());
  EXPECT_FALSE(config.ID.is_nil());
}

TEST(Json, KeysOfTheRestApi) {
  LocalZone zone("UTC0");
  User user;
  user.ID = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  user.Email = "admin@example.org";
  // Filled on purpose, so that the missing keys below prove the fields are left out even when they
  // hold data.
  user.EncryptedEmail = {1, 2, 3};
  user.EmailHash = "abc";
  user.CreatedAt = at(1704164645);
  nlohmann::json json = user;
  EXPECT_EQ(json["id"], "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(json["email"], "admin@example.org");
  EXPECT_EQ(json["created_at"], "2024-01-02T03:04:05Z");
  EXPECT_FALSE(json.contains("encrypted_email"));
  EXPECT_FALSE(json.contains("email_hash"));
  EXPECT_FALSE(json.contains("deleted_at"));

  AppConfig config;
  // Only one of the four times is set; the others must vanish from the object instead of appearing
  // as null.
  config.IOSPushTime = at(1704164645);
  json = config;
  EXPECT_EQ(json["ios_push_time"], "2024-01-02T03:04:05Z");
  EXPECT_FALSE(json.contains("android_push_time"));
  EXPECT_FALSE(json.contains("android_integrity_time"));
  EXPECT_FALSE(json.contains("ios_integrity_time"));

  Organisation organisation;
  json = organisation;
  // An empty application list drops the key altogether, so a reader can't expect an empty array.
  EXPECT_FALSE(json.contains("apps"));
  organisation.Apps.push_back(App{});
  organisation.Apps[0].Name = "Wallet";
  json = organisation;
  ASSERT_TRUE(json.contains("apps"));
  EXPECT_EQ(json["apps"][0]["name"], "Wallet");
  EXPECT_EQ(json["apps"][0]["organisation_id"], "00000000-0000-0000-0000-000000000000");
}

// The user list and the organisation are written directly; they must stay byte for byte the library's dump, including
// for texts that need escaping or are not valid UTF-8.
TEST(Json, AnswersWrittenDirectlyMatchTheLibrary) {
  // A zone with summer time makes the offset depend on each date: +01:00 in winter and +02:00 from
  // the last Sunday of March to the last Sunday of October.
  LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const std::vector<std::string> texts = {"",         "admin@example.org", "quote\"back\\slash", "tab\tnew\nline\x01\x1f",
                                          "caf\xc3\xa9 \xe2\x82\xac", "bad\xff\xfe tail", "cut \xe2\x82",        "del\x7f/slash"};
  std::vector<User> users;
  EXPECT_EQ(users_json(users), nlohmann::json(users).dump());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    User user;
    user.ID = *Uuid::random();
    user.Email = texts[i];
    user.Name = texts[(i + 1) % texts.size()];
    user.Image = texts[(i + 2) % texts.size()];
    // Steps of 40 days run from 2 January to 8 October 2024, so the first three users fall in
    // winter time and the other five in summer time. The largest fraction, 7 * 123456789 =
    // 864197523, stays below one second.
    user.CreatedAt = at(1704164645 + static_cast<std::int64_t>(i) * 86400 * 40, static_cast<std::int64_t>(i) * 123456789);
    user.UpdatedAt = at(1719792000, 500000000);
    users.push_back(user);
    // The library's default dump throws on invalid UTF-8, so the reference asks for the
    // replacement character instead. Testing each user alone lets the printed index point to the
    // text that differs.
    EXPECT_EQ(users_json({user}), nlohmann::json(std::vector<User>{user}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << i;
  }
  EXPECT_EQ(users_json(users), nlohmann::json(users).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

  Organisation organisation;
  organisation.ID = *Uuid::random();
  organisation.CreatedAt = at(1704164645, 1);
  // Runs one pass beyond the texts: passes 0 to 7 put every text in each of the three fields with
  // no applications, and pass 8 wraps around to the first text and adds one application.
  for (std::size_t i = 0; i <= texts.size(); ++i) {
    if (i == texts.size()) organisation.Apps.push_back(App{});  // with applications too
    organisation.Name = texts[i % texts.size()];
    organisation.Image = texts[(i + 3) % texts.size()];
    organisation.RequestID = texts[(i + 5) % texts.size()];
    EXPECT_EQ(organisation_json(organisation),
              nlohmann::json(organisation).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << i;
  }
}

}  // namespace
