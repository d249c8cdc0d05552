/*
 * Runs the application config service on a migrated database in a temporary directory and checks
 * which of the four times each update writes. Every test has its own database and a random
 * application id; the first update creates the record and later ones change that same record. Two
 * threads racing for the first save are covered too, as is the error text once the table is gone.
 */
#include "internal/services/appconfig/app_config_service.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/database/database.hpp"
#include "temp_dir.hpp"

namespace {

using namespace zub;

class AppConfigServiceTest : public ::testing::Test {
 protected:
  AppConfigServiceTest() {
    db = *database::open_and_migrate(dir.file("app.db"));
    service = std::make_shared<services::AppConfigService>(std::make_shared<repositories::AppConfigRepository>(db));
  }

  // The outer result says whether the read worked, the optional inside it whether a record exists.
  // Only the optional is passed on, so the table must be readable when this is called.
  std::optional<models::AppConfig> record(const models::Uuid& app) { return *service->GetAppConfig(ctx, app); }

  // Declared first and so destroyed last, after the service and the database whose file lies in
  // it.
  zub::test_support::TempDir dir;
  std::shared_ptr<database::Database> db;
  std::shared_ptr<services::AppConfigService> service;
  auth::Context ctx;
  models::Uuid app = *models::Uuid::random();
};

TEST_F(AppConfigServiceTest, EachPartKeepsItsOwnTime) {
  EXPECT_FALSE(record(app).has_value());

  ASSERT_TRUE(service->UpdateAndroidIntegrityConfig(ctx, app));
  const auto first = record(app);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->AppID, app);
  EXPECT_TRUE(first->AndroidIntegrityTime.has_value());
  EXPECT_FALSE(first->IOSIntegrityTime || first->AndroidPushTime || first->IOSPushTime);

  ASSERT_TRUE(service->UpdateIOSPushConfig(ctx, app));
  ASSERT_TRUE(service->UpdateAndroidPushConfig(ctx, app));
  const auto later = record(app);
  // The same ID shows that the later saves changed the first record instead of adding another.
  EXPECT_EQ(later->ID, first->ID);
  EXPECT_EQ(later->AndroidIntegrityTime, first->AndroidIntegrityTime);
  EXPECT_TRUE(later->IOSPushTime.has_value());
  EXPECT_TRUE(later->AndroidPushTime.has_value());
  EXPECT_FALSE(later->IOSIntegrityTime.has_value());

  ASSERT_TRUE(service->UpdateIOSIntegrityConfig(ctx, app));
  EXPECT_TRUE(record(app)->IOSIntegrityTime.has_value());
}

TEST_F(AppConfigServiceTest, CombinedUpdateWithoutFlagsOnlyCreatesTheRecord) {
  ASSERT_TRUE(service->UpdateAppConfig(ctx, app, false, false, false, false));
  const auto empty = record(app);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->AndroidIntegrityTime || empty->IOSIntegrityTime || empty->AndroidPushTime || empty->IOSPushTime);

  // The second and fourth flags stand for the two iOS parts.
  ASSERT_TRUE(service->UpdateAppConfig(ctx, app, false, true, false, true));
  const auto stamped = record(app);
  ASSERT_TRUE(stamped->IOSIntegrityTime && stamped->IOSPushTime);
  EXPECT_EQ(*stamped->IOSIntegrityTime, *stamped->IOSPushTime);  // one time for one update
  EXPECT_FALSE(stamped->AndroidIntegrityTime || stamped->AndroidPushTime);

  ASSERT_TRUE(service->UpdateAppConfig(ctx, app, false, false, false, false));
  const auto unchanged = record(app);
  // Once the record exists, an update without flags leaves even UpdatedAt as it was.
  EXPECT_EQ(unchanged->UpdatedAt, stamped->UpdatedAt);
  EXPECT_EQ(unchanged->IOSPushTime, stamped->IOSPushTime);
}

// Two first saves of one application at once: both succeed and land in one record.
TEST_F(AppConfigServiceTest, ConcurrentFirstSavesBothSucceed) {
  // Each round takes an unused id, because a record that is already there would end the race to
  // create it.
  for (int round = 0; round < 10; ++round) {
    const models::Uuid fresh = *models::Uuid::random();
    std::expected<void, errors::Error> android, ios;
    std::thread a([&] { android = service->UpdateAndroidIntegrityConfig(ctx, fresh); });
    std::thread b([&] { ios = service->UpdateIOSIntegrityConfig(ctx, fresh); });
    // Each thread writes its own result variable, and both are joined before either is read, so no
    // lock is needed.
    a.join();
    b.join();
    ASSERT_TRUE(android.has_value()) << android.error().text();
    ASSERT_TRUE(ios.has_value()) << ios.error().text();
    const auto both = record(fresh);
    ASSERT_TRUE(both.has_value());
    EXPECT_TRUE(both->AndroidIntegrityTime && both->IOSIntegrityTime);
  }
}

TEST_F(AppConfigServiceTest, RepositoryFailuresAreWrapped) {
  ASSERT_TRUE(db->execute("DROP TABLE app_configs", {}));
  const auto single = service->UpdateIOSPushConfig(ctx, app);
  ASSERT_FALSE(single.has_value());
  // rfind from position 0 can match only at the start, so this compares the prefix and leaves the
  // database's own words open.
  EXPECT_EQ(single.error().text().rfind("failed to update iOS Push config: ", 0), 0u) << single.error().text();
  const auto combined = service->UpdateAppConfig(ctx, app, true, false, false, false);
  ASSERT_FALSE(combined.has_value());
  EXPECT_EQ(combined.error().text().rfind("failed to update app config: ", 0), 0u) << combined.error().text();
  // Called directly and not through record(), which expects the read to succeed.
  const auto read = service->GetAppConfig(ctx, app);
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().text().find("app_configs"), std::string::npos) << read.error().text();
}

}  // namespace
