/*
 * Tests the services by calling them directly on a fixture, then checks what each call left in the
 * repositories, the database, the recorded network calls and the notifier events. Part of the work
 * runs in the background, so a test calls WaitForBackground before it reads those effects. Several
 * tests pin down which records survive when a later step fails. The last test goes through HTTP
 * instead and searches the captured log for values that must not appear there.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/logging/logging.hpp"
#include "rest_fixture.hpp"

namespace rest_test {
namespace {

// Each line is trimmed, banner and blank lines are dropped, and the rest is joined without a
// separator. Spaces inside a line stay: "  AA BB " and " CC" give "AA BBCC".
TEST(CleanPairingCodeTest, DropsBannersBlankLinesAndBreaks) {
  const struct {
    std::string pasted;
    std::string code;
  } cases[] = {
      {"abc", "abc"},
      {"  abc\t", "abc"},
      {"---- PAIRING CODE ----\r\nAAAA\r\nBBBB\r\nCCCC\r\n---- END PAIRING CODE ----\r\n", "AAAABBBBCCCC"},
      {"\n\n  AA BB \n\t\n CC\n", "AA BBCC"},
      // Only the exact banner text marks a banner line.
      {"pairing code\nXY", "pairing codeXY"},
      {"PAIRING CODE", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(services::CleanPairingCode(c.pasted), c.code) << c.pasted;
}

class ServicesTest : public RestTest {};

TEST_F(ServicesTest, ProductionOrganisationGoesThroughTheWorkflowWithoutAnnouncements) {
  auto organisation = orgService->CreateOrganisation(session(), "Bank", "", "production");
  ASSERT_TRUE(organisation.has_value());
  EXPECT_EQ(organisation->Status, "pending");
  // The recorded calls are complete only once background work has finished.
  WaitForBackground();
  const auto calls = network->calls();
  // An assertion, because the lines below index calls[0].
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("start ", 0), 0u);
  // The suffix " pending" is eight characters long, hence the 8.
  EXPECT_EQ(calls[0].substr(calls[0].size() - 8), " pending");
  EXPECT_TRUE(notifier->events().empty());
  EXPECT_EQ((*orgRepo->GetByID(organisation->ID))->Status, "pending");
}

TEST_F(ServicesTest, EmptyEnvironmentIsSandboxAndAFailedIntroductionUndoesNothing) {
  network->fail = true;
  auto organisation = orgService->CreateOrganisation(session(), "Acme", "", "");
  ASSERT_TRUE(organisation.has_value());
  EXPECT_EQ(organisation->Environment, "sandbox");
  WaitForBackground();
  EXPECT_EQ((*orgRepo->GetByID(organisation->ID))->Status, "created");
  // The result is compared as a row count; value_or(0) makes a failed query fail the check too.
  EXPECT_EQ(db->execute("SELECT id FROM setups WHERE status = 'completed'").value_or(0), 1);
  EXPECT_EQ(notifier->events().size(), 2u);
  // The failed introduction is still recorded, and it carries production although the organisation
  // itself is sandbox.
  EXPECT_EQ(network->calls(), (std::vector<std::string>{"introduce " + kAdminInbox + " production Acme"}));
}

TEST_F(ServicesTest, SessionlessCallsFailAfterStoringTheRecord) {
  auto organisation = orgService->CreateOrganisation(auth::Context{}, "Acme", "", "sandbox");
  ASSERT_FALSE(organisation.has_value());
  EXPECT_EQ(organisation.error().text(), "could not authenticate user: no claims found in context");
  EXPECT_TRUE(organisation.error().Is(auth::ErrNoAuthentication()));
  // The row is written before the missing claims are noticed, so the caller gets an error while
  // the organisation exists.
  EXPECT_EQ(db->execute("SELECT id FROM organisations").value_or(0), 1);
  // Without this wait, a call made late in the background would escape the emptiness check.
  WaitForBackground();
  EXPECT_TRUE(network->calls().empty());
  dto::SetupRequest request;
  request.AuthorEmail = "a@b.io";
  auto setup = setupService->InitiateSetup(auth::Context{}, request);
  EXPECT_FALSE(setup.has_value());
}

TEST_F(ServicesTest, GetAllAppsAndGetApp) {
  // Having no organisation is an error, while an organisation without apps gives an empty list.
  EXPECT_TRUE(orgService->GetAllApps(session()).error().Is(services::ErrNotFound()));
  const auto mine = addOrganisation("Mine", "sandbox");
  EXPECT_TRUE(orgService->GetAllApps(session())->empty());
  const auto app = addApp(mine, "sandbox", "created");
  EXPECT_EQ(orgService->GetAllApps(session())->size(), 1u);
  const auto other = addOrganisation("Other", "sandbox");
  // An existing app asked for under another organisation's ID gives the same error as a missing
  // one.
  EXPECT_TRUE(appService->GetApp(session(), other.ID, app.ID).error().Is(services::ErrNotFound()));
  EXPECT_EQ(appService->GetApp(session(), mine.ID, app.ID)->ID, app.ID);
}

TEST_F(ServicesTest, TwoConcurrentDeletionsNeverRemoveTheLastAdministrators) {
  for (int round = 0; round < 10; ++round) {
    auto first = userService->AddUser(session(), "first" + std::to_string(round) + "@example.org");
    auto second = userService->AddUser(session(), "second" + std::to_string(round) + "@example.org");
    ASSERT_TRUE(first && second);
    services::Result<void> a, b;
    // Each thread writes only its own result, and both are read after the joins, so the results
    // need no lock.
    std::thread one([&] { a = userService->DeleteUser(session(), first->ID); });
    std::thread two([&] { b = userService->DeleteUser(session(), second->ID); });
    one.join();
    two.join();
    // Exactly one deletion must succeed: two successes would leave no administrator, two failures
    // would refuse a permitted deletion.
    EXPECT_NE(a.has_value(), b.has_value());
    EXPECT_EQ(*userRepo->CountLive(), 1);
    // Clear the survivor's row for the next round by adding a fresh pair around it.
    auto survivor = a.has_value() ? second : first;
    // The extra user brings the live count from 1 to 2, so the service accepts deleting the
    // survivor.
    auto extra = userService->AddUser(session(), "extra" + std::to_string(round) + "@example.org");
    ASSERT_TRUE(extra.has_value());
    ASSERT_TRUE(userService->DeleteUser(session(), survivor->ID).has_value());
    // Goes to the repository directly, since the service keeps the last user. The count drops to
    // 0, and the next round again starts with just its own pair.
    ASSERT_TRUE(userRepo->Delete(extra->ID).has_value());
  }
}

TEST_F(ServicesTest, MissingPairingWorkflowIsReportedAndTheRecordStays) {
  const auto organisation = addOrganisation("Acme", "sandbox");
  const auto app = addApp(organisation, "sandbox", "created");
  // The third argument is the production workflow and the fourth the sandbox one; only the one
  // matching the app's environment is missing here.
  services::SDKService withoutSandbox(sdkRepo, appRepo, network->production, nullptr, notifier);
  auto sdk = withoutSandbox.CreateSDK(session(), app.ID, "phone", "code");
  ASSERT_FALSE(sdk.has_value());
  EXPECT_EQ(sdk.error().text(), "sandbox pairing workflow not configured");
  EXPECT_EQ(sdkRepo->ListByApp(app.ID)->size(), 1u);

  const auto production = addApp(organisation, "production", "created");
  services::SDKService withoutProduction(sdkRepo, appRepo, nullptr, network->sandbox, notifier);
  // The message says "standard" for the production environment.
  EXPECT_EQ(withoutProduction.CreateSDK(session(), production.ID, "phone", "code").error().text(),
            "standard pairing workflow not configured");
}

// The pairing code pairs whoever holds it with the application, and administrators' addresses
// are personal data: neither may reach the log, at any level.
TEST_F(ServicesTest, PairingCodesAndAdministratorAddressesAreNeverLogged) {
  std::FILE* captured = std::tmpfile();
  ASSERT_NE(captured, nullptr);
  const auto previous = logging::Default();
  // Debug level, so that messages of low severity are captured as well.
  logging::SetDefault(std::make_shared<const logging::Logger>(captured, logging::Level::Debug));
  Serve();
  const auto organisation = addOrganisation("Acme", "sandbox");
  const auto app = addApp(organisation, "sandbox", "created");
  const std::string code = "SECRETPAIRINGCODE0123456789";
  EXPECT_EQ(call("POST", "/v1/apps/" + app.ID.to_string() + "/sdks",
                 nlohmann::json{{"name", "phone"}, {"code", "PAIRING CODE\n" + code + "\nPAIRING CODE"}}.dump())
                .status,
            201);
  EXPECT_EQ(call("POST", "/v1/setup", R"({"orgId":")" + organisation.ID.to_string() +
                                          R"(","authorEmail":"hidden.admin@example.org"})")
                .status,
            201);
  // A refused request is included because error paths may log their input too.
  EXPECT_EQ(call("POST", "/v1/setup", R"({"orgName":"Other","authorEmail":"hidden.admin@example.org"})").status, 409);
  EXPECT_EQ(call("POST", "/v1/users", R"({"email":"hidden.admin@example.org"})").status, 201);
  // Background work must finish while the capturing logger is still installed, or its messages
  // would be missed.
  WaitForBackground();
  // Restored before the file is closed, so later logging does not go to a closed stream.
  logging::SetDefault(previous);

  std::fflush(captured);
  std::rewind(captured);
  std::string log;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, captured)) log.append(buffer, n);
  std::fclose(captured);
  // These two messages prove that the capture worked; with an empty log the absence checks below
  // would pass without testing anything.
  EXPECT_NE(log.find("creating SDK"), std::string::npos);
  EXPECT_NE(log.find("Request bound successfully"), std::string::npos);
  EXPECT_EQ(log.find(code), std::string::npos) << log;
  // Searches for the local part alone, which also catches an address logged with its domain cut
  // off or masked.
  EXPECT_EQ(log.find("hidden.admin"), std::string::npos) << log;
}

}  // namespace
}  // namespace rest_test
