/*
 * Drives the REST routes over HTTP and checks status codes, exact bodies and what is left in the
 * database, the fake network and the recorder. Tables of cases go through `run`, which sends them
 * in order to one server, so a case sees what earlier ones stored. Single calls are used where a
 * later step needs an ID or a field from the answer. Records are seeded through the fixture when
 * the routes themselves would refuse them or start extra work. Tests that follow background work
 * wait for it before they read its results.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "rest_fixture.hpp"

namespace rest_test {
namespace {

using nlohmann::json;

// The line feed belongs to the body: answers are compared byte for byte, so message("x") is
// {"message":"x"} followed by a newline.
std::string message(const std::string& text) { return json{{"message", text}}.dump() + "\n"; }

struct Case {
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string answer;  // the exact error message; empty: not checked here
};

// Runs each case and checks status and, for failures, the exact {"message": ...} body.
void expect_cases(RestTest& test, const std::vector<Case>& cases,
                  const std::function<test_client::Response(const Case&)>& send) {
  for (const Case& c : cases) {
    // Puts the request into any failure report, since the checks below are shared by the whole
    // table.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const auto response = send(c);
    EXPECT_EQ(response.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(response.body, message(c.answer));
    }
    // Applies to cases with an empty `answer` too, so even those must fail with a JSON body type.
    if (c.status >= 400) {
      EXPECT_EQ(response.header("content-type"), "application/json");
    }
  }
  (void)test;
}

class RestHttpTest : public RestTest {
 protected:
  // The server is up before the test body starts, so `port` is valid for its first call.
  RestHttpTest() { Serve(); }
  void run(const std::vector<Case>& cases) {
    expect_cases(*this, cases, [this](const Case& c) { return call(c.method, c.target, c.body); });
  }
  json body_of(const test_client::Response& response) { return json::parse(response.body); }
};

TEST_F(RestHttpTest, OrganisationRoutesBeforeAndAfterCreation) {
  // With no organisation there is nothing to list applications for, so /v1/apps answers 404 here
  // and an empty list once one exists. Cut-off JSON, a wrong top-level type and a wrong field type
  // share one message on this route, unlike on /v1/users.
  run({
      {"GET", "/v1/org", "", 404, "organisation not found"},
      {"GET", "/v1/apps", "", 404, "organisation not found"},
      {"POST", "/v1/org", "{\"name\":", 400, "invalid request body"},
      {"POST", "/v1/org", "[1]", 400, "invalid request body"},
      {"POST", "/v1/org", "{\"name\":7}", 400, "invalid request body"},
      {"POST", "/v1/org", "{}", 400, "name is required"},
      {"POST", "/v1/org", "{\"image\":\"i.png\"}", 400, "name is required"},
  });
  // The two existence routes answer with a flag where GET /v1/org answers 404.
  EXPECT_EQ(call("GET", "/v1/org/exists").body, "{\"exists\":false}\n");
  EXPECT_EQ(call("GET", "/v1/org/production-exists").body, "{\"exists\":false}\n");

  // The environment asked for is ignored: POST /v1/org makes a sandbox organisation.
  const auto created = call("POST", "/v1/org", R"({"name":"Acme","image":"logo.png","environment":"production"})");
  ASSERT_EQ(created.status, 201);
  const json organisation = body_of(created);
  EXPECT_EQ(organisation["name"], "Acme");
  EXPECT_EQ(organisation["image"], "logo.png");
  EXPECT_EQ(organisation["environment"], "sandbox");
  // The answer is built before the background setup finishes; the same record reads "created"
  // after the wait below.
  EXPECT_EQ(organisation["status"], "pending");
  EXPECT_EQ(organisation["id"].get<std::string>().size(), 36u);

  // Any existing organisation blocks a new one, whichever environment is asked for.
  run({
      {"POST", "/v1/org", R"({"name":"Second","environment":"production"})", 409, "organisation already exists"},
      {"POST", "/v1/org", R"({"name":"Second"})", 409, "organisation already exists"},
  });
  EXPECT_EQ(call("GET", "/v1/org/exists").body, "{\"exists\":true}\n");
  EXPECT_EQ(call("GET", "/v1/org/production-exists").body, "{\"exists\":false}\n");
  const auto apps = call("GET", "/v1/apps");
  EXPECT_EQ(apps.status, 200);
  EXPECT_EQ(apps.body, "[]\n");

  // The sandbox setup completes in the background: setup first, then organisation, then the
  // introduction to the administrator's inbox on the production account.
  WaitForBackground();
  const std::string id = organisation["id"];
  const auto fetched = body_of(call("GET", "/v1/org"));
  EXPECT_EQ(fetched["id"], id);
  EXPECT_EQ(fetched["status"], "created");
  // For a SELECT, `execute` returns the number of rows, so one completed setup gives 1. A failed
  // statement becomes 0 and fails the comparison.
  const auto setups = db->execute("SELECT id FROM setups WHERE org_id = ? AND status = 'completed'", {id});
  ASSERT_EQ(setups.value_or(0), 1);
  std::string setupID;
  (void)db->execute("SELECT id FROM setups", {}, [&](const database::Row& row) { setupID = row.text(0); });
  // Comparing the full list fixes the order and also rules out repeated or additional
  // announcements.
  EXPECT_EQ(notifier->events(), (std::vector<std::string>{"setup " + setupID + " completed", "org " + id + " created Acme"}));
  EXPECT_EQ(network->calls(), (std::vector<std::string>{"introduce " + kAdminInbox + " production Acme"}));
}

TEST_F(RestHttpTest, NewestOrganisationIsTheOrganisationAndProductionCountsAnyRow) {
  // Seeded through the repository because POST /v1/org would refuse the second organisation.
  const auto older = addOrganisation("Old", "production");
  const auto olderApp = addApp(older, "production", "created");
  const auto newer = addOrganisation("New", "sandbox");
  const auto newerApp = addApp(newer, "sandbox", "created");

  EXPECT_EQ(body_of(call("GET", "/v1/org"))["id"], newer.ID.to_string());
  // True because of the older row, although the organisation now in use is a sandbox one.
  EXPECT_EQ(call("GET", "/v1/org/production-exists").body, "{\"exists\":true}\n");
  const json apps = body_of(call("GET", "/v1/apps"));
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["id"], newerApp.ID.to_string());
  // An application of the older organisation gets the same 404 as an ID that does not exist:
  // lookups are limited to the current organisation, as the list above is.
  run({
      {"GET", "/v1/apps/not-a-uuid", "", 400, "invalid app UUID"},
      {"GET", "/v1/apps/" + olderApp.ID.to_string(), "", 404, "app not found"},
      {"GET", "/v1/apps/3f0c6a2e-1111-4222-8333-444455556666", "", 404, "app not found"},
  });
  EXPECT_EQ(body_of(call("GET", "/v1/apps/" + newerApp.ID.to_string()))["name"], "app-created");
}

TEST_F(RestHttpTest, CreateAppRoutes) {
  // The name is checked before the organisation is looked up: without either the answer is 400,
  // and with a valid name it becomes 404.
  run({
      {"POST", "/v1/apps", "{", 400, "invalid request body"},
      {"POST", "/v1/apps", "{}", 400, "name is required"},
      {"POST", "/v1/apps", R"({"name":"Wallet"})", 404, "organisation not found"},
  });
  const auto organisation = addOrganisation("Acme", "sandbox");

  // A sandbox application needs the administrator's identity record; without it the row is
  // left "failed", never "pending" with nothing to finish it, and no setup record is made. No
  // environment is a sandbox application, answered and set up as one.
  run({{"POST", "/v1/apps", R"({"name":"Wallet","environment":"sandbox"})", 500,
        "failed to create app: no inbox address found for user"},
       {"POST", "/v1/apps", R"({"name":"Plain"})", 500, "failed to create app: no inbox address found for user"}});
  // One failed row for each of the two refused requests; the second named no environment and is
  // still stored as sandbox.
  EXPECT_EQ(db->execute("SELECT id FROM apps WHERE status = 'failed' AND environment = 'sandbox'").value_or(0), 2);
  EXPECT_EQ(db->execute("SELECT id FROM setups").value_or(0), 0);

  // From here on the same request succeeds, which shows that the missing inbox record was the sole
  // obstacle.
  addInboxAddress();
  const auto sandbox = call("POST", "/v1/apps", R"({"name":"Wallet","environment":"sandbox","logo":"w.png"})");
  ASSERT_EQ(sandbox.status, 201);
  const json app = body_of(sandbox);
  // A sandbox application is finished within the request, so no wait is needed. The addresses
  // below come from the inbox record and from the fake network.
  EXPECT_EQ(app["status"], "created");
  EXPECT_EQ(app["developer_address"], "00sandboxdoc");
  EXPECT_EQ(app["document_address"], std::string(66, 'd'));
  EXPECT_EQ(app["organisation_id"], organisation.ID.to_string());
  EXPECT_EQ(app["logo"], "w.png");
  // The setup's author is the administrator's sandbox address here, whereas the production setup
  // further down carries the ordinary document address.
  EXPECT_EQ(db->execute("SELECT id FROM setups WHERE author_address = '00sandboxdoc' AND app_id = ?",
                        {app["id"].get<std::string>()})
                .value_or(0),
            1);
  EXPECT_EQ(body_of(call("GET", "/v1/apps/" + app["id"].get<std::string>()))["status"], "created");
  const auto plain = call("POST", "/v1/apps", R"({"name":"Plain"})");
  ASSERT_EQ(plain.status, 201);
  EXPECT_EQ(body_of(plain)["environment"], "sandbox");
  EXPECT_EQ(body_of(plain)["status"], "created");
  EXPECT_EQ(network->calls().back(), "sandbox-app " + body_of(plain)["id"].get<std::string>() + " 00sandboxdoc");

  // Any other environment answers "pending" at once and starts the workflow in the background.
  const auto production = call("POST", "/v1/apps", R"({"name":"Bank","environment":"production"})");
  ASSERT_EQ(production.status, 201);
  const json pending = body_of(production);
  EXPECT_EQ(pending["status"], "pending");
  EXPECT_EQ(pending["environment"], "production");
  // The setup row and the workflow call come from a background task, so both are read after the
  // wait.
  WaitForBackground();
  std::string setupID;
  // The callback picks up the setup ID while the row count proves that there is exactly one such
  // setup.
  ASSERT_EQ(db->execute("SELECT id FROM setups WHERE app_id = ? AND author_address = ? AND environment = 'production'",
                        {pending["id"].get<std::string>(), kAdminDocument},
                        [&](const database::Row& row) { setupID = row.text(0); })
                .value_or(0),
            1);
  EXPECT_EQ(network->calls().back(), "start " + setupID + " pending");

  network->fail = true;
  // The row is created before the network is called, so a network failure leaves it behind as
  // "failed".
  run({{"POST", "/v1/apps", R"({"name":"Broken","environment":"sandbox"})", 500, "failed to create app: relay unreachable"}});
  EXPECT_EQ(db->execute("SELECT id FROM apps WHERE name = 'Broken' AND status = 'failed'").value_or(0), 1);
  // Creating applications announces nothing, whether the attempt succeeds, fails or has just been
  // started.
  EXPECT_TRUE(notifier->events().empty());
}

TEST_F(RestHttpTest, UserRoutes) {
  // This route reports what was wrong with the JSON. The depth limit counts open brackets outside
  // strings. In the long mixed case 23 characters precede the 127 brackets; the outer object is
  // level 1, so the last bracket is level 128, at offset 23 + 126 = 149. The brackets inside the
  // string "a" and its escaped quote do not count. With 126 brackets the depth is 127, which is
  // allowed, and the type check answers instead.
  run({
      {"POST", "/v1/users", "{\"email\":", 400, ""},
      {"POST", "/v1/users", R"({"email":5})", 400, "Unmarshal type error: expected=string, got=number, field=email"},
      // A number beyond a double is bad input like any other, not a server fault.
      {"POST", "/v1/users", R"({"email":1e999})", 400, "Syntax error: error=number overflow parsing '1e999'"},
      {"POST", "/v1/org", R"({"other":-1e400})", 400, "invalid request body"},
      {"POST", "/v1/users", "{}", 400, "email is required"},
      {"POST", "/v1/users", R"({"email":"not-an-address"})", 400, "email must be an e-mail address"},
      // Nesting is refused at the 128th level, before any tree is built: a body of 8 MiB of
      // brackets costs 128 bytes of scanning, not its depth in memory and time.
      {"POST", "/v1/users", std::string(8 * 1024 * 1024, '['), 400, "Syntax error: offset=127, error=exceeded max depth of 127"},
      {"POST", "/v1/users", "{\"a\":\"[[[\\\"{{\",\"email\":" + std::string(127, '[') + std::string(127, ']') + "}", 400,
       "Syntax error: offset=149, error=exceeded max depth of 127"},
      {"POST", "/v1/users", "{\"email\":" + std::string(126, '[') + std::string(126, ']') + "}", 400,
       "Unmarshal type error: expected=string, got=array, field=email"},
  });
  // Searching backwards from position 0 is a test for a prefix, so the offset and the parser's
  // wording after it stay open.
  EXPECT_EQ(call("POST", "/v1/users", "{\"email\":").body.rfind("{\"message\":\"Syntax error: offset=", 0), 0u);
  EXPECT_EQ(call("GET", "/v1/users").body, "[]\n");

  const auto added = call("POST", "/v1/users", R"({"email":"ada@example.org"})");
  ASSERT_EQ(added.status, 201);
  const json ada = body_of(added);
  EXPECT_EQ(ada["email"], "ada@example.org");
  // The hash used for lookups is stored beside the address but must not appear in answers.
  EXPECT_FALSE(ada.contains("email_hash"));
  run({{"POST", "/v1/users", R"({"email":"ada@example.org"})", 409, "email already exists"}});
  // Compared exactly: another letter case is another administrator.
  const auto upper = call("POST", "/v1/users", R"({"email":"Ada@example.org"})");
  ASSERT_EQ(upper.status, 201);
  const json listed = body_of(call("GET", "/v1/users"));
  ASSERT_EQ(listed.size(), 2u);

  const std::string adaID = ada["id"];
  run({
      {"DELETE", "/v1/users/12", "", 400, "invalid UUID format"},
      {"DELETE", "/v1/users/3f0c6a2e-1111-4222-8333-444455556666", "", 404, "user not found"},
  });
  const auto deleted = call("DELETE", "/v1/users/" + adaID);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // A deleted user is no longer found, so repeating the request gives 404. It also no longer
  // counts as an administrator, which makes the remaining one the last.
  run({
      {"DELETE", "/v1/users/" + adaID, "", 404, "user not found"},
      // The last administrator stays: an empty table would let the next login take over.
      {"DELETE", "/v1/users/" + body_of(upper)["id"].get<std::string>(), "", 409, "cannot delete the last administrator"},
  });
  EXPECT_EQ(body_of(call("GET", "/v1/users")).size(), 1u);
}

TEST_F(RestHttpTest, SDKRoutes) {
  // The applications vary the two things that matter to linking: the environment selects the
  // pairing starter, and the status decides whether linking is allowed.
  const auto organisation = addOrganisation("Acme", "sandbox");
  const auto sandboxApp = addApp(organisation, "sandbox", "created");
  const auto productionApp = addApp(organisation, "production", "created");
  const auto stagingApp = addApp(organisation, "staging", "created");
  const auto pendingApp = addApp(organisation, "production", "pending");
  const std::string sdks = "/v1/apps/" + sandboxApp.ID.to_string() + "/sdks";

  // Missing fields are reported together, joined by a semicolon. The last case has valid input and
  // an existing application, and fails on the application's status alone.
  run({
      {"POST", "/v1/apps/nope/sdks", R"({"name":"n","code":"c"})", 400, "invalid app UUID"},
      {"POST", sdks, "[", 400, ""},
      {"POST", sdks, "{}", 400,
       "name is required; code is required"},
      {"POST", sdks, R"({"name":"n"})", 400, "code is required"},
      {"POST", "/v1/apps/3f0c6a2e-1111-4222-8333-444455556666/sdks", R"({"name":"n","code":"c"})", 404, "app not found"},
      {"POST", "/v1/apps/" + pendingApp.ID.to_string() + "/sdks", R"({"name":"n","code":"c"})", 500,
       "cannot link SDK to app that is not in created status (current status: pending)"},
  });
  // A failed query gives -1 and so cannot pass for "no rows".
  EXPECT_EQ(db->execute("SELECT id FROM sdks").value_or(-1), 0);

  // The pasted banner and line breaks are cleaned away; the sandbox workflow starts.
  const std::string pasted = "=== PAIRING CODE ===\r\n  abc \r\n\r\ndef\r\nghi  \r\n=== END PAIRING CODE ===\r\n";
  // The banner lines and the blank line disappear, the others are trimmed and joined: "  abc ",
  // "def" and "ghi  " give "abcdefghi".
  const auto created = call("POST", sdks, json{{"name", "phone"}, {"code", pasted}}.dump());
  ASSERT_EQ(created.status, 201);
  const json sdk = body_of(created);
  EXPECT_EQ(sdk["code"], "abcdefghi");
  // Set by the pairing starter during the request, so the answer already shows it.
  EXPECT_EQ(sdk["status"], "connecting");
  EXPECT_EQ(sdk["environment"], "sandbox");
  EXPECT_EQ(sdk["app_id"], sandboxApp.ID.to_string());
  const std::string sdkID = sdk["id"];
  EXPECT_EQ(network->calls().back(), "pair-sandbox " + sdkID);

  // Staging goes to the production starter as well: only "sandbox" selects the other one.
  for (const auto& app : {productionApp, stagingApp}) {
    const auto other = call("POST", "/v1/apps/" + app.ID.to_string() + "/sdks", R"({"name":"p","code":"x"})");
    ASSERT_EQ(other.status, 201);
    EXPECT_EQ(network->calls().back(), "pair-production " + body_of(other)["id"].get<std::string>());
  }

  // A failed first step answers 500 and leaves the record "created".
  network->fail = true;
  run({{"POST", sdks, R"({"name":"late","code":"zz"})", 500, "relay unreachable"}});
  network->fail = false;
  const json listed = body_of(call("GET", sdks));
  // The list holds "phone" and "late"; the two SDKs linked to other applications are left out. The
  // newest comes first.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "late");
  EXPECT_EQ(listed[0]["status"], "created");

  const std::string one = sdks + "/" + sdkID;
  // A real SDK ID under the wrong application. Reading, renaming and deleting it must answer as if
  // it did not exist, or one application could change another's SDK.
  const std::string foreign = "/v1/apps/" + productionApp.ID.to_string() + "/sdks/" + sdkID;
  // Listing under an unknown application gives 200 with an empty list, while asking for a single
  // SDK there gives 404. The application ID is checked before the SDK ID, and the name before the
  // SDK is looked up.
  run({
      {"GET", "/v1/apps/3f0c6a2e-1111-4222-8333-444455556666/sdks", "", 200, ""},
      {"GET", "/v1/apps/x/sdks", "", 400, "invalid app UUID"},
      {"GET", "/v1/apps/x/sdks/" + sdkID, "", 400, "invalid app UUID"},
      {"GET", sdks + "/x", "", 400, "invalid SDK UUID"},
      {"GET", foreign, "", 404, "SDK not found"},
      {"GET", sdks + "/3f0c6a2e-1111-4222-8333-444455556666", "", 404, "SDK not found"},
      {"PUT", sdks + "/x", R"({"name":"r"})", 400, "invalid SDK UUID"},
      {"PUT", one, "{\"name\":[]}", 400, "Unmarshal type error: expected=string, got=array, field=name"},
      {"PUT", one, "{}", 400, "name is required"},
      {"PUT", foreign, R"({"name":"stolen"})", 404, "SDK not found"},
      {"DELETE", foreign, "", 404, "SDK not found"},
      {"DELETE", "/v1/apps/x/sdks/" + sdkID, "", 400, "invalid app UUID"},
  });
  EXPECT_EQ(call("GET", "/v1/apps/3f0c6a2e-1111-4222-8333-444455556666/sdks").body, "[]\n");
  // Still present under its old name, so none of the refused renames and deletions above took
  // effect.
  EXPECT_EQ(body_of(call("GET", one))["name"], "phone");

  const auto renamed = call("PUT", one, R"({"name":"tablet"})");
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(body_of(renamed)["name"], "tablet");
  // Renaming leaves the pairing status alone.
  EXPECT_EQ(body_of(renamed)["status"], "connecting");
  EXPECT_EQ(body_of(call("GET", one))["name"], "tablet");

  const auto deleted = call("DELETE", one);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  run({{"GET", one, "", 404, "SDK not found"}, {"DELETE", one, "", 404, "SDK not found"}});
  EXPECT_TRUE(notifier->events().empty());
}

TEST_F(RestHttpTest, SetupRoutes) {
  // orgName is required unless orgId names an organisation, which is why the last two POST cases
  // can leave it out. An orgId that is well formed but unknown gets as far as the lookup and
  // answers 500.
  run({
      {"POST", "/v1/setup", "{\"authorEmail\"", 400, ""},
      {"POST", "/v1/setup", "{}", 400, "orgName is required; authorEmail is required"},
      {"POST", "/v1/setup", R"({"orgName":"Acme","authorEmail":"x"})", 400, "authorEmail must be an e-mail address"},
      {"POST", "/v1/setup", R"({"orgId":"nope","authorEmail":"a@b.io"})", 400, "invalid UUID format: field=orgId"},
      {"POST", "/v1/setup", R"({"orgId":"3f0c6a2e-1111-4222-8333-444455556666","authorEmail":"a@b.io"})", 500,
       "resource not found"},
      {"GET", "/v1/setup/nope/status", "", 400, "invalid UUID format"},
      {"GET", "/v1/setup/3f0c6a2e-1111-4222-8333-444455556666/status", "", 404, "setup not found"},
  });
  // None of the refused requests left an organisation behind.
  EXPECT_EQ(db->execute("SELECT id FROM organisations").value_or(-1), 0);

  const auto started = call("POST", "/v1/setup", R"({"orgName":"Acme","appName":"Wallet","authorEmail":"a@b.io"})");
  ASSERT_EQ(started.status, 201);
  const json response = body_of(started);
  // The size check keeps the answer to the two fields read below.
  ASSERT_EQ(response.size(), 2u);
  EXPECT_EQ(response["status"], "pending");
  const std::string setupID = response["uuid"];
  WaitForBackground();
  // Written "processing", then handed to the workflow as it was read.
  EXPECT_EQ(body_of(call("GET", "/v1/setup/" + setupID + "/status")),
            (json{{"uuid", setupID}, {"status", "processing"}}));
  // The workflow saw "pending" although the row already reads "processing": the object passed on
  // was read before the status was written.
  EXPECT_EQ(network->calls(), (std::vector<std::string>{"start " + setupID + " pending"}));
  EXPECT_EQ(db->execute("SELECT id FROM setups WHERE author_email = 'a@b.io' AND author_address = ? AND app_id <> '00000000-0000-0000-0000-000000000000' "
                        "AND org_id IN (SELECT id FROM organisations WHERE environment = 'sandbox')",
                        {kAdminDocument})
                .value_or(0),
            1);
  // The fake workflow changes no records, so the application keeps the status it was created with.
  EXPECT_EQ(db->execute("SELECT id FROM apps WHERE name = 'Wallet' AND status = 'pending'").value_or(0), 1);

  // No second organisation: answered as POST /v1/org answers.
  run({{"POST", "/v1/setup", R"({"orgName":"Other","authorEmail":"a@b.io"})", 409, "organisation already exists"}});
  EXPECT_EQ(db->execute("SELECT id FROM organisations").value_or(-1), 1);

  const std::string orgID = body_of(call("GET", "/v1/org"))["id"];
  // Naming the existing organisation reuses it: the counts below stay at one organisation and go
  // up to two setups, the refused request having added none.
  const auto again = call("POST", "/v1/setup", json{{"orgId", orgID}, {"authorEmail", "a@b.io"}}.dump());
  ASSERT_EQ(again.status, 201);
  WaitForBackground();
  EXPECT_EQ(db->execute("SELECT id FROM organisations").value_or(-1), 1);
  EXPECT_EQ(db->execute("SELECT id FROM setups").value_or(-1), 2);
}

// Works on whole strings, so a multi-byte character can be repeated: the two-byte one taken 256
// times is 512 bytes but 256 characters.
std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Every route that takes a name refuses the same names with the console's own words and stores
// nothing: no row, no setup, no rename, no network call.
TEST_F(RestHttpTest, NamesAreBoundedAndARefusedNameStoresNothing) {
  // What an accepted name would need is in place, so the name has to be the reason for a refusal.
  // For the two ways to create an organisation this also shows that the name is checked before the
  // 409 for an existing one.
  const auto organisation = addOrganisation("Acme", "sandbox");
  const auto app = addApp(organisation, "sandbox", "created");
  addInboxAddress();
  const std::string sdks = "/v1/apps/" + app.ID.to_string() + "/sdks";
  const auto sdk = body_of(call("POST", sdks, R"({"name":"phone","code":"c"})"));
  const std::string sdkPath = sdks + "/" + sdk["id"].get<std::string>();
  // Taken after the SDK above was linked, because that already made a pairing call.
  const std::size_t callsBefore = network->calls().size();
  // Condenses the state into one string: five row counts and the SDK's current name, "1 1 1 0 0
  // phone" at the start. Comparing it shows both added rows and a rename.
  const auto stored = [&] {
    std::string rows;
    for (const char* table : {"organisations", "apps", "sdks", "setups", "users"}) {
      rows += std::to_string(db->execute(std::string("SELECT id FROM ") + table).value_or(-1)) + " ";
    }
    return rows + body_of(call("GET", sdkPath))["name"].get<std::string>();
  };
  const std::string before = stored();

  struct Name {
    const char* what;
    std::string text;
    // The part of the message after the field name, as that differs between routes.
    std::string problem;
  };
  // White space alone counts as blank even when it contains tabs and line breaks, while the same
  // line feed inside a name is a control character. Names with a NUL are given their length, since
  // a plain literal would end at it. The limit is counted in characters: 256 two-byte characters
  // are one too many, not 257.
  const std::vector<Name> names = {
      {"empty", "", "is required"},
      {"spaces", "   ", "must not be blank"},
      {"white space of every kind", " \t\r\n ", "must not be blank"},
      // What the page's forms trim away: no-break, em, ideographic and zero-width no-break spaces.
      {"ideographic space", "\xe3\x80\x80", "must not be blank"},
      {"Unicode white space", "\xc2\xa0\xe2\x80\x83\xe3\x80\x80\xef\xbb\xbf", "must not be blank"},
      {"NUL", std::string("Ac\0me", 5), "must not contain control characters"},
      {"only NUL", std::string(1, '\0'), "must not contain control characters"},
      {"bell", "Acme\a", "must not contain control characters"},
      {"line feed inside", "Ac\nme", "must not contain control characters"},
      {"DEL", "Acme\x7f", "must not contain control characters"},
      {"C1 next line", "Acme\xc2\x85", "must not contain control characters"},
      {"line separator", "Ac\xe2\x80\xa8me", "must not contain line or paragraph separators"},
      {"paragraph separator", "Acme\xe2\x80\xa9", "must not contain line or paragraph separators"},
      {"256 characters", std::string(256, 'n'), "must be at most 255 characters"},
      {"256 two-byte characters", repeated("\xc3\xa9", 256), "must be at most 255 characters"},
      {"2 MB", std::string(2 * 1024 * 1024, 'x'), "must be at most 255 characters"},
  };
  // `key` is both the field under test and the start of the expected message; `body` puts a name
  // into an otherwise valid request.
  struct Route {
    std::string method, target, key;
    std::function<json(const std::string&)> body;
    bool optional = false;  // an empty value means none
  };
  const std::vector<Route> routes = {
      {"POST", "/v1/org", "name", [](const std::string& n) { return json{{"name", n}}; }},
      {"POST", "/v1/apps", "name", [](const std::string& n) { return json{{"name", n}, {"environment", "sandbox"}}; }},
      {"POST", "/v1/apps", "name", [](const std::string& n) { return json{{"name", n}}; }},
      {"POST", sdks, "name", [](const std::string& n) { return json{{"name", n}, {"code", "c"}}; }},
      {"PUT", sdkPath, "name", [](const std::string& n) { return json{{"name", n}}; }},
      {"POST", "/v1/setup", "orgName", [](const std::string& n) { return json{{"orgName", n}, {"authorEmail", "a@b.io"}}; }},
      {"POST", "/v1/setup", "appName",
       [&](const std::string& n) {
         // With orgId given, the request passes the organisation check and depends on appName.
         return json{{"orgId", organisation.ID.to_string()}, {"appName", n}, {"authorEmail", "a@b.io"}};
       },
       true},
  };
  for (const Route& route : routes) {
    for (const Name& name : names) {
      // An empty optional name would be accepted and start a setup, so it does not belong among
      // the refusals. That leaves 7 times 16 minus 1, or 111 requests.
      if (route.optional && name.text.empty()) continue;
      SCOPED_TRACE(route.method + " " + route.target + " " + route.key + ": " + name.what);
      const auto response = call(route.method, route.target, route.body(name.text).dump());
      EXPECT_EQ(response.status, 400);
      // For example "orgName must not be blank".
      EXPECT_EQ(response.body, message(route.key + " " + name.problem));
      // Compared after every request, so a stray write is reported with the route and name that
      // caused it.
      EXPECT_EQ(stored(), before);
    }
  }
  // An administrator is named by an address, which the same way refuses blanks, control
  // characters and lengths beyond an address's.
  for (const std::string& email : {std::string("   "), std::string("a\0b@example.org", 15), std::string("a@example.org\n"),
                                   std::string(250, 'a') + "@example.org"}) {
    // Unlike names, these four share one message. The NUL case is given its 15 bytes so that the
    // part after the NUL is sent, and the long one has 250 + 12 = 262 characters.
    const auto response = call("POST", "/v1/users", json{{"email", email}}.dump());
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, message("email must be an e-mail address"));
  }
  EXPECT_EQ(stored(), before);
  // Counts attempts too, since the fake records a call before it decides whether to fail.
  EXPECT_EQ(network->calls().size(), callsBefore);

  // At the bound, in characters rather than bytes, and with inner and outer spaces kept.
  for (const std::string& name : {repeated("\xc3\xa9", 255), repeated("\xf0\x9f\x9a\x80", 255), std::string(" Shop  2 "),
                                 std::string("\xe3\x80\x80Shop\xc2\xa0" "2")}) {
    // The first two names have 255 characters but 510 and 1020 bytes, so a limit in bytes would
    // refuse them. In the last literal the "2" stands apart because a hex escape would otherwise
    // take it in as another digit.
    const auto created = call("POST", "/v1/apps", json{{"name", name}, {"environment", "sandbox"}}.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(body_of(created)["name"], name);
  }
  // The bound is the same for renaming: 255 characters pass where 256 were refused above.
  const auto renamed = call("PUT", sdkPath, json{{"name", std::string(255, 'r')}}.dump());
  EXPECT_EQ(renamed.status, 200);
}

TEST_F(RestHttpTest, EveryRecordRouteNeedsASession) {
  // Sent without `call`, which would add the token. "x", "a" and "b" are not valid IDs and the
  // POST has no body, yet each answer is about the token, so that check comes before path and body
  // are looked at.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/org"}, {"POST", "/v1/setup"}, {"GET", "/v1/users"}, {"DELETE", "/v1/users/x"},
           {"PUT", "/v1/apps/a/sdks/b"}}) {
    const auto response = test_client::request(port, method, target);
    EXPECT_EQ(response.status, 400) << target;
    EXPECT_EQ(response.body, message("missing or malformed jwt"));
  }
}

}  // namespace
}  // namespace rest_test
