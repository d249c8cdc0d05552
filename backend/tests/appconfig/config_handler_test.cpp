// The configuration routes over HTTP: a real console router and database, the real operator
// client talking TLS to a stand-in operator, and a browser's websocket on the live-update hub.
#include "internal/api/handlers/config_handler.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "../vumoapi/fake_operator.hpp"
#include "internal/api/router.hpp"
#include "internal/database/database.hpp"
#include "internal/domain/repositories/app_repository.hpp"
#include "internal/domain/repositories/inbox_address_repository.hpp"
#include "internal/domain/repositories/organisation_repository.hpp"
#include "internal/domain/repositories/setup_repository.hpp"
#include "internal/services/workflows.hpp"
#include "../support/no_network.hpp"
#include "temp_dir.hpp"
#include "test_client.hpp"
#include "test_server.hpp"
#include "vumo/test/scaled.hpp"

namespace {

using namespace zub;
using test_client::Response;

const std::string kAuthKey = "operator-shared-key";

using ::test_support::NoNetwork;

struct Part {
  // The default filename lets a plain field be written as two strings in braces and a file as
  // three.
  Part(std::string name, std::string value, std::string filename = {})
      : name(std::move(name)), value(std::move(value)), filename(std::move(filename)) {}
  std::string name;
  std::string value;
  std::string filename;  // a file part when not empty
};

// These dashes belong to the boundary itself; each delimiter line puts two more in front. A part
// value holding such a delimiter line would end its part early.
const std::string kBoundary = "----console-test-boundary";

// Builds the form body by hand, with each value copied as raw bytes, NUL included. Names and
// filenames are not escaped, so they must not hold quotes or line breaks.
std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& part : parts) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (!part.filename.empty())
      body += "; filename=\"" + part.filename + "\"\r\nContent-Type: application/octet-stream";
    // The first line break ends the last header and the second makes the empty line before the
    // value. The one after the value belongs to the next delimiter, so the receiver does not count
    // it as part of the value.
    body += "\r\n\r\n" + part.value + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// Uses the server's own formatter, so the tests fix the message while the JSON around it follows
// the server.
std::string error_body(std::string_view message) { return server::ErrorBody(message); }

// Builds a whole console around one stored organisation and one app: repositories on a temporary
// database, a client that calls operator_, and a router serving on its own thread. The browser is
// connected before a test body starts, so the test can read what the hub announces. Most tests
// post through the helpers and then look at four places: the response, operator_.received(),
// record() and announcements().
class ConfigHandlerTest : public ::testing::Test {
 protected:
  ConfigHandlerTest() : operator_(kAuthKey, true), trace_(std::tmpfile()) {
    db = *database::open_and_migrate(dir.file("app.db"));
    orgRepo = std::make_shared<repositories::OrganisationRepository>(db);
    appRepo = std::make_shared<repositories::AppRepository>(db);
    auto setupRepo = std::make_shared<repositories::SetupRepository>(db);
    auto inboxRepo = std::make_shared<repositories::InboxAddressRepository>(db);
    appConfigRepo = std::make_shared<repositories::AppConfigRepository>(db);
    // This one hub goes to the services, the config handler and the websocket route. With separate
    // hubs an announcement would go where the browser is not connected.
    hub = std::make_shared<handlers::WebsocketHandler>(test_server::kSecret);
    auto network = std::make_shared<NoNetwork>();
    auto orgService = std::make_shared<services::OrganisationService>(orgRepo, setupRepo, network, network, hub);
    auto appService = std::make_shared<services::AppService>(appRepo, orgRepo, setupRepo, inboxRepo, network, hub);
    config::Config cfg;
    cfg.VumoAPIAuthKey = kAuthKey;
    cfg.VumoAPIHost = operator_.host();
    cfg.VumoEnvironment = "production";
    auto vumoAPI =
        *services::NewVumoAPIService(cfg, {.rootCertificates = operator_.rootCertificate(), .trace = trace_});
    auto appConfigService = std::make_shared<services::AppConfigService>(appConfigRepo);

    organisation.Name = "Example";
    // The organisation is stored before the app, which refers to it by ID.
    EXPECT_TRUE(orgRepo->Create(organisation));
    app.Name = "mobile";
    app.OrganisationID = organisation.ID;
    app.Environment = "production";
    EXPECT_TRUE(appRepo->Create(app));
    app.DocumentAddress = "00" + std::string(64, 'b');
    EXPECT_TRUE(appRepo->Update(app));

    api::RouterHandlers routes;
    routes.wsHandler = hub;
    routes.configHandler =
        std::make_shared<handlers::ConfigHandler>(appService, orgService, vumoAPI, appConfigService, hub);
    // Room above the form's own 10 MiB bound, so that bound is what answers first.
    router = api::NewRouter(std::move(routes), test_server::kSecret, {.max_body_bytes = 12 * 1024 * 1024});
    router->SetupRoutes();
    // Listening comes before the thread, so the port is known and a failure throws while there is
    // still no thread to join.
    if (auto error = router->Listen("127.0.0.1", "0")) throw std::runtime_error(*error);
    port = router->Port();
    serving = std::thread([this] { router->Serve(); });

    // 101 is the HTTP status Switching Protocols, the answer to a websocket upgrade that
    // succeeded.
    EXPECT_EQ(browser.Connect(port, "/v1/ws?token=" + test_server::valid_token()), 101);
    // The upgrade answer can reach the browser before the hub has counted the connection. Without
    // this wait, an announcement made early in a test could miss the browser.
    EXPECT_TRUE(test_server::eventually([this] { return hub->ConnectionCount() == 1; }));
  }

  // Stop makes Serve return so that join can finish. The trace file is closed after that, because
  // requests handled on the serving thread write to it.
  ~ConfigHandlerTest() override {
    browser.Close();
    router->Stop();
    serving.join();
    std::fclose(trace_);
  }

  // A suffix brings its own slash, as in "/ios-push". Without one the path is the combined route
  // for a POST and the status for a GET.
  std::string path(const std::string& suffix = "") const {
    return "/v1/apps/" + app.ID.to_string() + "/config" + suffix;
  }

  Response post_json(const std::string& target, const std::string& body) {
    return test_client::request(
        port, "POST", target,
        {{"Authorization", "Bearer " + test_server::valid_token()}, {"Content-Type", "application/json"}}, body);
  }
  Response post_form(const std::string& target, const std::vector<Part>& parts) {
    return test_client::request(port, "POST", target,
                                {{"Authorization", "Bearer " + test_server::valid_token()},
                                 {"Content-Type", "multipart/form-data; boundary=" + kBoundary}},
                                multipart(parts));
  }
  Response get(const std::string& target) {
    return test_client::request(port, "GET", target, {{"Authorization", "Bearer " + test_server::valid_token()}});
  }

  // The announcements the browser has received so far (and nothing else pending).
  std::vector<std::string> announcements() {
    std::vector<std::string> out;
    // Reading ends when no frame comes within 100 ms (scaled). The frames returned are used up, so
    // the next call gives just those that came later, and a test that skips a call finds several
    // at once.
    while (auto frame = browser.ReadFrame(vumo::test::scaled(std::chrono::milliseconds(100)))) {
      out.push_back(test_client::WebSocketClient::Payload(*frame));
    }
    return out;
  }
  // The exact text of one hub message, compared byte for byte: the order of the keys and the
  // newline at the end count.
  std::string announcement(const std::string& type) const {
    return "{\"type\":\"config_status_change\",\"metadata\":{\"appId\":\"" + app.ID.to_string() +
           "\",\"configType\":\"" + type + "\"}}\n";
  }

  // Reads through the repository, past the service and the routes, so it shows what is in the
  // table. The read itself must succeed, so it cannot be used once the table is dropped.
  std::optional<models::AppConfig> record() { return *appConfigRepo->GetByAppID(app.ID); }

  // Members are destroyed in reverse order: the router and its handlers go first, then the
  // database, and the directory holding the database file goes last.
  zub::test_support::TempDir dir;
  fake_operator::FakeOperator operator_;
  std::FILE* trace_;
  std::shared_ptr<database::Database> db;
  std::shared_ptr<repositories::OrganisationRepository> orgRepo;
  std::shared_ptr<repositories::AppRepository> appRepo;
  std::shared_ptr<repositories::AppConfigRepository> appConfigRepo;
  std::shared_ptr<handlers::WebsocketHandler> hub;
  models::Organisation organisation;
  models::App app;
  std::unique_ptr<api::Router> router;
  std::uint16_t port = 0;
  std::thread serving;
  test_client::WebSocketClient browser;
};

// Every failure the routes list, each answered before anything reaches the operator.
TEST_F(ConfigHandlerTest, InputFailuresAnswerTheirStatusAndText) {
  // A valid id that no app has. It passes the id check, and the rows using it send otherwise
  // complete input, so the app lookup is what fails.
  const std::string other = "/v1/apps/" + models::Uuid::random()->to_string() + "/config";
  const std::string json = R"({"a":1})";
  struct Case {
    const char* name;
    Response response;
    int status;
    std::string message;
  };
  // Each row sends its request while the table is built, so all answers are in before the loop
  // compares the first. The rows with a NUL give the length of their text, such as 7 for {} (2),
  // the NUL (1) and [1,2 (4); without it the string would stop after {}, which is a valid object.
  // 1e999 is well-formed JSON but beyond the largest double, about 1.8e308. The broken form at the
  // end lacks its closing delimiter.
  const Case cases[] = {
      {"get bad id", get("/v1/apps/not-a-uuid/config"), 400, "invalid app UUID"},
      {"get unknown app", get(other), 404, "app not found"},
      {"android integrity bad id", post_json("/v1/apps/123/config/android-integrity", "{}"), 400, "invalid app UUID"},
      {"android integrity empty", post_json(path("/android-integrity"), "{}"), 400,
       "packageName is required"},
      {"android integrity not json", post_json(path("/android-integrity"), "{nope"), 400, "invalid request body"},
      {"android integrity unknown app", post_json(other + "/android-integrity", R"({"packageName":"a"})"), 404,
       "app not found"},
      {"ios integrity empty", post_json(path("/ios-integrity"), R"({"packageName":""})"), 400,
       "packageName is required"},
      {"android push not multipart", post_json(path("/android-push"), "{}"), 400,
       "failed to parse multipart form: request Content-Type isn't multipart/form-data"},
      {"android push no project", post_form(path("/android-push"), {{"credentialFile", json, "c.json"}}), 400,
       "projectId is required"},
      {"android push no file", post_form(path("/android-push"), {{"projectId", "p"}}), 400,
       "failed to get credential file: http: no such file"},
      {"android push array",
       post_form(path("/android-push"), {{"projectId", "p"}, {"credentialFile", "[1]", "c.json"}}), 400,
       "credential must be valid JSON: the file does not hold a JSON object"},
      {"android push object, NUL, then anything",
       post_form(path("/android-push"), {{"projectId", "p"}, {"credentialFile", std::string("{}\0[1,2", 7), "c.json"}}),
       400, "credential must be valid JSON: the file does not hold a JSON object"},
      {"combined object, NUL, then anything",
       post_form(path(), {{"config", "{}"}, {"androidCredentialFile", std::string("{\"a\":1}\0\x89PNG", 12), "c.json"}}),
       400, "Android credential must be valid JSON: the file does not hold a JSON object"},
      {"android push number beyond a double",
       post_form(path("/android-push"), {{"projectId", "p"}, {"credentialFile", R"({"n":1e999})", "c.json"}}), 400,
       "credential must be valid JSON: the file does not hold a JSON object"},
      {"combined number beyond a double", post_form(path(), {{"config", R"({"androidPush":{"n":1e999}})"}}), 400,
       "invalid config data: number overflow parsing '1e999'"},
      {"android push unknown app",
       post_form(other + "/android-push", {{"projectId", "p"}, {"credentialFile", json, "c.json"}}), 404,
       "app not found"},
      {"ios push no bundle", post_form(path("/ios-push"), {{"p12Password", "x"}, {"p12File", "x", "c.p12"}}), 400,
       "bundleId is required"},
      {"ios push no password", post_form(path("/ios-push"), {{"bundleId", "b"}, {"p12File", "x", "c.p12"}}), 400,
       "p12Password is required"},
      {"ios push production yes",
       post_form(path("/ios-push"),
                 {{"bundleId", "b"}, {"p12Password", "x"}, {"production", "yes"}, {"p12File", "x", "c.p12"}}),
       400, R"(invalid production value: parsing "yes": invalid syntax)"},
      {"ios push no file", post_form(path("/ios-push"), {{"bundleId", "b"}, {"p12Password", "x"}}), 400,
       "failed to get P12 certificate file: http: no such file"},
      {"combined no config", post_form(path(), {{"iosP12File", "x", "c.p12"}}), 400, "config data is required"},
      {"combined bad config", post_form(path(), {{"config", R"({"iosPush":{"production":"yes"}})"}}), 400,
       "invalid config data: cannot unmarshal string into field iosPush.production of type bool"},
      {"combined bad credential",
       post_form(path(), {{"config", "{}"}, {"androidCredentialFile", "\"text\"", "c.json"}}), 400,
       "Android credential must be valid JSON: the file does not hold a JSON object"},
      {"combined broken form",
       test_client::request(port, "POST", path(),
                            {{"Authorization", "Bearer " + test_server::valid_token()},
                             {"Content-Type", "multipart/form-data; boundary=" + kBoundary}},
                            "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"config\"\r\n\r\n{}"),
       400, "failed to parse multipart form: multipart: NextPart: EOF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.response.status, c.status) << c.name << ": " << c.response.body;
    EXPECT_EQ(c.response.body, error_body(c.message)) << c.name;
  }
  // Text that is no JSON and binary files, deeply bracketed ones among them, get the console's
  // own words, never the decoder's.
  std::string binary = "\x89PNG\r\n\x1a\n";
  // The data comes to 464 bytes: 8 from the line above, 200 brackets and one of each of the 256
  // byte values, so it holds NUL and bytes that are not valid UTF-8.
  binary += std::string(200, '[');
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  // Four contents go through both routes that take a credential, eight requests in all: plain
  // text, an object cut off after its first key, the binary data and 300 open brackets.
  for (const std::string& content : {std::string("not json"), std::string("{\"a\":"), binary, std::string(300, '[')}) {
    for (const auto& [route, field, prefix] :
         {std::tuple{path("/android-push"), "credentialFile", "credential"},
          std::tuple{path(), "androidCredentialFile", "Android credential"}}) {
      // One form serves both routes: projectId is what the Android push route requires and config
      // what the combined route requires. That leaves the credential as the reason to refuse.
      const auto refused = post_form(route, {{"projectId", "p"}, {"config", "{}"}, {field, content, "c.json"}});
      EXPECT_EQ(refused.status, 400) << route;
      EXPECT_EQ(refused.body, error_body(std::string(prefix) + " must be valid JSON: the file does not hold a JSON object"))
          << route;
    }
  }

  // Checked once for the whole test, since a single request that got through would leave a call, a
  // record or an announcement behind.
  EXPECT_TRUE(operator_.received().empty());
  EXPECT_FALSE(record().has_value());
  EXPECT_TRUE(announcements().empty());
}

TEST_F(ConfigHandlerTest, WithoutOrganisationEveryRouteAnswers404) {
  // Deleted through the repository and not through a route. The answers then name the
  // organisation, not the app.
  ASSERT_TRUE(orgRepo->Delete(organisation.ID));
  EXPECT_EQ(get(path()).body, error_body("organisation not found"));
  const auto posted = post_json(path("/ios-integrity"), R"({"packageName":"com.example"})");
  EXPECT_EQ(posted.status, 404);
  EXPECT_EQ(posted.body, error_body("organisation not found"));
}

TEST_F(ConfigHandlerTest, EachRouteStoresAnnouncesAndRecords) {
  // An app without a record still answers 200: all four flags are false, and config_id and the
  // times are left out.
  const auto fresh = get(path());
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, R"({"config":{"android_integrity_configured":false,"android_push_configured":false,)"
                        R"("app_id":")" +
                            app.ID.to_string() +
                            R"(","ios_integrity_configured":false,"ios_push_configured":false},"status":"success"})"
                            "\n");

  // This reply also carries the four flags as they stand after the save. The replies of the other
  // three routes below hold just the message and the status.
  const auto android = post_json(path("/android-integrity"), R"({"packageName":"com.example.android"})");
  EXPECT_EQ(android.status, 200);
  EXPECT_EQ(android.body, R"({"config":{"android_integrity_configured":true,"android_push_configured":false,)"
                          R"("ios_integrity_configured":false,"ios_push_configured":false},)"
                          R"("message":"Android Integrity Config added successfully","status":"success"})"
                          "\n");
  // Reading the announcements uses them up, so each of these checks sees the one message of the
  // route just called.
  EXPECT_EQ(announcements(), std::vector{announcement("android_integrity")});

  const auto ios = post_json(path("/ios-integrity"), R"({"packageName":"com.example.ios"})");
  EXPECT_EQ(ios.body, R"({"message":"iOS Integrity Config added successfully","status":"success"})"
                      "\n");
  EXPECT_EQ(announcements(), std::vector{announcement("ios_integrity")});

  // The spaces and the final newline would be lost if the credential were parsed and written out
  // again. Comparing it with the operator's copy further down shows that the file is passed on as
  // uploaded.
  const std::string credential = "{ \"type\": \"service_account\" }\n";
  const auto push =
      post_form(path("/android-push"), {{"projectId", "proj-7"}, {"credentialFile", credential, "c.json"}});
  EXPECT_EQ(push.body, R"({"message":"Android Push Config added successfully","status":"success"})"
                       "\n");
  EXPECT_EQ(announcements(), std::vector{announcement("android_push")});

  // Binary content with a NUL, and with a line break followed by two dashes, which looks like a
  // delimiter but does not carry the boundary. The length is given because the string would
  // otherwise end at the first NUL.
  const std::string p12("\x30\x82\x01\x00\r\n--not-a-boundary\x00\xff", 22);
  const auto iosPush = post_form(
      path("/ios-push"), {{"bundleId", "com.example.ios"}, {"p12Password", "pw"}, {"p12File", p12, "push.p12"}});
  EXPECT_EQ(iosPush.body, R"({"message":"iOS Push Config added successfully","status":"success"})"
                          "\n");
  EXPECT_EQ(announcements(), std::vector{announcement("ios_push")});
  // "T" is read as true, whereas "yes" is refused in InputFailuresAnswerTheirStatusAndText. The
  // upload before this one has no production field, which reaches the operator as false.
  const auto production = post_form(
      path("/ios-push"), {{"bundleId", "b"}, {"p12Password", "pw"}, {"production", "T"}, {"p12File", p12, "push.p12"}});
  EXPECT_EQ(production.status, 200);
  EXPECT_EQ(announcements().size(), 1u);

  const auto received = operator_.received();
  // Five saves make five calls, kept in the order they were posted. The status request at the
  // start adds none.
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(received[0].content.application_config().android_integrity_config().package_name(), "com.example.android");
  EXPECT_EQ(received[1].content.application_config().ios_integrity_config().package_name(), "com.example.ios");
  EXPECT_EQ(received[2].content.application_config().android_push_config().credential(), credential);
  EXPECT_EQ(received[2].content.application_config().android_push_config().project_id(), "proj-7");
  EXPECT_EQ(received[3].content.application_config().ios_push_config().p12_certificate(), p12);
  EXPECT_FALSE(received[3].content.application_config().ios_push_config().production());
  EXPECT_TRUE(received[4].content.application_config().ios_push_config().production());

  const auto stored = get(path());
  EXPECT_EQ(stored.status, 200);
  const auto saved = record();
  ASSERT_TRUE(saved.has_value());
  // The time must have whole seconds and end in Z or an offset such as +02:00; a fraction would
  // not match. The raw string needs its own delimiter because the pattern contains a closing
  // bracket followed by a quote, which would end a plain one.
  const std::regex time(R"re("android_integrity_time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re");
  EXPECT_TRUE(std::regex_search(stored.body, time)) << stored.body;
  for (const char* key :
       {"\"android_integrity_configured\":true", "\"ios_integrity_configured\":true",
        "\"android_push_configured\":true", "\"ios_push_configured\":true", "\"status\":\"success\""}) {
    EXPECT_NE(stored.body.find(key), std::string::npos) << key;
  }
  // Ties the answer to the stored record: config_id appears once a record exists and equals its
  // ID.
  EXPECT_NE(stored.body.find("\"config_id\":\"" + saved->ID.to_string() + "\""), std::string::npos);
  EXPECT_NE(stored.body.find("\"created_at\":\""), std::string::npos);
}

TEST_F(ConfigHandlerTest, CombinedUpdateSendsPresentPartsAndFlagsCompleteOnes) {
  // The config names one part and no file is attached, so one time is set and the other three stay
  // empty.
  const auto iosOnly = post_form(path(), {{"config", R"({"iosIntegrity":{"packageName":"com.example.ios"}})"}});
  EXPECT_EQ(iosOnly.body, R"({"message":"App configuration updated successfully","status":"success"})"
                          "\n");
  EXPECT_EQ(announcements(), std::vector{announcement("app_config")});
  auto saved = record();
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->IOSIntegrityTime.has_value());
  EXPECT_FALSE(saved->AndroidIntegrityTime || saved->AndroidPushTime || saved->IOSPushTime);

  // A project id without its credential file is sent, but Android push is not complete.
  ASSERT_EQ(post_form(path(), {{"config", R"({"androidPush":{"projectId":"proj-9"}})"}}).status, 200);
  EXPECT_FALSE(record()->AndroidPushTime.has_value());

  // The files travel beside the config JSON: androidCredentialFile completes androidPush and
  // iosP12File completes iosPush. With both present, the two push parts count as configured.
  const auto full =
      post_form(path(), {{"config", R"({"androidIntegrity":{"packageName":"a.b"},"androidPush":{"projectId":"proj-9"},)"
                                    R"("iosPush":{"bundleId":"c.d","p12Password":"pw","production":true}})"},
                         {"androidCredentialFile", "{}", "c.json"},
                         {"iosP12File", "p12-bytes", "push.p12"}});
  EXPECT_EQ(full.status, 200) << full.body;
  saved = record();
  EXPECT_TRUE(saved->AndroidIntegrityTime && saved->AndroidPushTime && saved->IOSPushTime);
  // Two messages, because nothing was read after the project-id update: one is from that update
  // and one from the full one.
  EXPECT_EQ(announcements(), (std::vector{announcement("app_config"), announcement("app_config")}));

  const auto received = operator_.received();
  ASSERT_EQ(received.size(), 3u);
  const auto& first = received[0].content.application_config();
  EXPECT_EQ(first.ios_integrity_config().package_name(), "com.example.ios");
  // An empty protobuf message takes 0 bytes, so a sum of 0 shows that neither Android part carried
  // anything.
  EXPECT_EQ(first.android_integrity_config().ByteSizeLong() + first.android_push_config().ByteSizeLong(), 0u);
  EXPECT_EQ(received[1].content.application_config().android_push_config().project_id(), "proj-9");
  const auto& all = received[2].content.application_config();
  EXPECT_EQ(all.android_push_config().credential(), "{}");
  EXPECT_EQ(all.ios_push_config().p12_certificate(), "p12-bytes");
  EXPECT_TRUE(all.ios_push_config().production());
}

TEST_F(ConfigHandlerTest, FailuresAfterValidationLeaveNoAnnouncement) {
  operator_.Answer(403, "application not allowed");
  const auto refused = post_json(path("/ios-integrity"), R"({"packageName":"com.example"})");
  // The operator's 403 is not passed on as the console's status. The browser gets 500, with the
  // operator's text and code inside the message.
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            error_body("failed to store iOS Integrity Config: API error: application not allowed (status code: 403)"));
  const auto combined = post_form(path(), {{"config", R"({"iosIntegrity":{"packageName":"x"}})"}});
  EXPECT_EQ(combined.body,
            error_body("failed to update app configuration: API error: application not allowed (status code: 403)"));
  // The times are written after the operator has accepted, so neither refusal leaves a record.
  EXPECT_FALSE(record().has_value());

  // The operator accepted it, but the time cannot be recorded: the failure is reported.
  operator_.Answer(200);
  ASSERT_TRUE(db->execute("DROP TABLE app_configs", {}));
  const auto unrecorded = post_json(path("/android-integrity"), R"({"packageName":"com.example"})");
  EXPECT_EQ(unrecorded.status, 500);
  // Two layers show in the text, the handler's prefix and then the service's. The database's own
  // words follow, so just the start is compared.
  EXPECT_EQ(unrecorded.body.rfind(
                R"({"message":"failed to update configuration status: failed to update Android Integrity config: )", 0),
            0u)
      << unrecorded.body;
  // The status comes from the same table, so the GET fails as well instead of reporting that
  // nothing is configured.
  const auto unread = get(path());
  EXPECT_EQ(unread.status, 500);
  EXPECT_EQ(unread.body.rfind(R"({"message":"failed to get app configuration status: )", 0), 0u) << unread.body;
  // Covers every request of this test, including the one the operator accepted: the announcement
  // comes after the time is stored, and that step failed.
  EXPECT_TRUE(announcements().empty());
}

TEST_F(ConfigHandlerTest, OversizedFormsAre413) {
  const auto large =
      post_form(path("/android-push"),
                {{"projectId", "p"}, {"credentialFile", std::string(10 * 1024 * 1024 + 1, ' '), "c.json"}});
  // The file is 10,485,761 bytes, one over 10 MiB but under the 12 MiB given to the router. The
  // request therefore gets as far as the form parser, whose words come back.
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, error_body("failed to parse multipart form: multipart: message too large"));
  // Above the server's own bound the form is refused from its declared length alone.
  const auto larger = test_client::exchange_raw(
      port, "POST " + path("/ios-push") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                test_server::valid_token() + "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                "\r\nContent-Length: " + std::to_string(13 * 1024 * 1024) + "\r\n\r\n");
  // The headers declare 13 MiB (13,631,488 bytes) and no body is sent, so a server that waited for
  // the body would have nothing to answer.
  EXPECT_EQ(larger.status, 413);
  // 12 * 1024 * 1024 is 12,582,912, the max_body_bytes set in the fixture.
  EXPECT_EQ(larger.body, error_body("the request is too large: the console accepts at most 12 MiB (12,582,912 bytes) in "
                                    "one request"));
  EXPECT_TRUE(operator_.received().empty());
}

// Within the form's bound but over what the operator takes in one message: every upload is
// refused before any call, with the bound named, whichever part makes it too large.
TEST_F(ConfigHandlerTest, UploadsOverTheOperatorsLimitAre413WithNothingSent) {
  // With the JSON around the letters this is 5,000,010 bytes: over the operator's 4,000,000 but
  // under the form's 10 MiB, so the form itself is accepted.
  const std::string credential = "{\"key\":\"" + std::string(5'000'000, 'k') + "\"}";
  const std::string p12(5'000'000, '\x30');
  // About 2,100,000 bytes, and the half certificate is as long. Each fits alone, but together they
  // make 4,200,000, over the limit of 4,000,000.
  const std::string half_credential = "{\"key\":\"" + std::string(2'100'000, 'k') + "\"}";
  const std::string half_p12(2'100'000, '\x30');
  const std::string json = R"({"a":1})";
  const std::string config = R"({"androidPush":{"projectId":"p"},"iosPush":{"bundleId":"b","p12Password":"x"}})";
  struct Case {
    const char* name;
    std::string target;
    std::vector<Part> parts;
  };
  // The binary credential is no JSON object either, yet 413 is expected and not 400, so the size
  // is judged before the content. The password row shows that a plain field counts towards the
  // limit like a file.
  const Case cases[] = {
      {"android push credential", path("/android-push"), {{"projectId", "p"}, {"credentialFile", credential, "c.json"}}},
      {"android push binary credential", path("/android-push"), {{"projectId", "p"}, {"credentialFile", p12, "c.json"}}},
      {"ios push certificate", path("/ios-push"), {{"bundleId", "b"}, {"p12Password", "x"}, {"p12File", p12, "c.p12"}}},
      {"ios push password", path("/ios-push"),
       {{"bundleId", "b"}, {"p12Password", std::string(5'000'000, 'x')}, {"p12File", "x", "c.p12"}}},
      {"combined credential", path(), {{"config", config}, {"androidCredentialFile", credential, "c.json"}}},
      {"combined certificate", path(), {{"config", config}, {"iosP12File", p12, "c.p12"}}},
      {"combined, each part within the bound but not together", path(),
       {{"config", config}, {"androidCredentialFile", half_credential, "c.json"}, {"iosP12File", half_p12, "c.p12"}}},
  };
  for (const Case& c : cases) {
    const auto refused = post_form(c.target, c.parts);
    EXPECT_EQ(refused.status, 413) << c.name << ": " << refused.body.substr(0, 200);
    EXPECT_EQ(refused.body, error_body("the configuration is too large: the operator accepts at most 4 MB "
                                       "(4,000,000 bytes) of files and fields in one request"))
        << c.name;
  }
  EXPECT_TRUE(operator_.received().empty());
  EXPECT_FALSE(record().has_value());
  EXPECT_TRUE(announcements().empty());

  // Just under the bound, all of it reaches the operator in one call and is stored.
  const std::string fits(3'900'000, '\x30');
  // 3,900,000 bytes of certificate and two one-letter fields stay below 4,000,000.
  const auto stored = post_form(path("/ios-push"), {{"bundleId", "b"}, {"p12Password", "x"}, {"p12File", fits, "c.p12"}});
  EXPECT_EQ(stored.status, 200) << stored.body;
  // Checks a saved form and a status answer alike: nosniff keeps the browser from guessing another
  // content type, and no-store keeps the answer out of caches.
  for (const auto& answer : {stored, get(path())}) {
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(answer.header("cache-control"), "no-store");
  }
  ASSERT_EQ(operator_.received().size(), 1u);
  EXPECT_EQ(operator_.received()[0].content.application_config().ios_push_config().p12_certificate().size(), fits.size());
}

// The values an administrator types reach the operator as typed, but in the trace they are
// escaped: a line or paragraph break in one cannot end its trace line and begin a line that
// reads as the console's own record.
TEST_F(ConfigHandlerTest, TypedValuesKeepEachTraceRecordOnOneLine) {
  struct Case {
    const char* name;
    std::string route;
    std::string field;
    std::string value;  // its first word ("one") marks every part of it ("one.a", "one.b")
    std::string line;   // the one trace line that shows it
  };
  // In the expected lines a doubled backslash in the source is one in the trace, so a line feed
  // shows as a backslash and an n. The backslash typed in the project id comes out as two, which
  // keeps it apart from an escape. The byte groups are UTF-8: c2 85 is U+0085, e2 80 a8 is U+2028
  // and e2 80 a9 is U+2029. Quotes stay as they are. The lengths are those of the files sent: 2
  // for {} and 9 for p12-bytes.
  const Case cases[] = {
      {"line feed in a package name", "/android-integrity", "packageName",
       "one.a\n[2030-01-01T00:00:00Z] Successfully stored App Config for app one.b",
       "  Android Integrity: PackageName=one.a\\n[2030-01-01T00:00:00Z] Successfully stored App Config for app one.b"},
      {"next line (C1) in a package name", "/ios-integrity", "packageName", "two.a\xc2\x85two.b",
       "  iOS Integrity: PackageName=two.a\\u0085two.b"},
      {"line and paragraph separators in a package name", "/android-integrity", "packageName",
       "three.a\xe2\x80\xa8three.b\xe2\x80\xa9", "  Android Integrity: PackageName=three.a\\u2028three.b\\u2029"},
      {"carriage return, line feed and a backslash in a project id", "/android-push", "projectId",
       "four.a\r\nfour.b\\n", "  Android Push: ProjectId=four.a\\r\\nfour.b\\\\n, Credential length=2"},
      {"terminal escape, DEL and quotes in a bundle id", "/ios-push", "bundleId", "five.a\x1b[2J\x7f\"five.b\"",
       "  iOS Push: BundleId=five.a\\x1b[2J\\x7f\"five.b\", P12 length=9, Production=false"},
  };
  for (const Case& c : cases) {
    // The integrity routes take JSON, where dump() escapes control characters for the way there.
    // The push routes take a form, where the value travels as raw bytes.
    const Response response =
        c.route.ends_with("integrity") ? post_json(path(c.route), nlohmann::json{{c.field, c.value}}.dump())
        : c.route == "/android-push"
            ? post_form(path(c.route), {{c.field, c.value}, {"credentialFile", "{}", "c.json"}})
            : post_form(path(c.route), {{c.field, c.value}, {"p12Password", "pw"}, {"p12File", "p12-bytes", "c.p12"}});
    EXPECT_EQ(response.status, 200) << c.name << ": " << response.body;
    // Stops the test here if no call arrived, because back() on an empty list is undefined.
    ASSERT_FALSE(operator_.received().empty());
    // Looks for the value's own bytes in the last request. Protobuf writes strings unescaped, so a
    // match means the value arrived as typed.
    EXPECT_NE(operator_.received().back().request.content().find(c.value), std::string::npos) << c.name;
  }

  // The trace is written through a buffered stdio stream, while the loop below reads from the
  // descriptor. Unflushed lines would be missing.
  std::fflush(trace_);
  std::string trace;
  char buffer[4096];
  ssize_t n = 0;
  // Each read starts at the number of bytes collected so far and leaves the file position alone.
  // The loop ends on 0 at the end of the file and on -1 for an error.
  while ((n = ::pread(fileno(trace_), buffer, sizeof buffer, static_cast<off_t>(trace.size()))) > 0) {
    trace.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<std::string> lines;
  // Cuts the trace at its line feeds. For "a\nb\n" the start moves from 0 to 2 to 4, which is the
  // size, and the loop ends; text after the last line feed fails the assertion.
  for (std::size_t at = 0; at < trace.size();) {
    const std::size_t end = trace.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the trace ends inside a line";
    lines.push_back(trace.substr(at, end - at));
    at = end + 1;
  }
  for (const Case& c : cases) {
    // For "one.a" the dot is at 3, so the first 4 characters, "one.", become the mark.
    const std::string mark = c.value.substr(0, c.value.find('.') + 1);
    std::vector<std::string> marked;
    for (const std::string& line : lines) {
      if (line.find(mark) != std::string::npos) marked.push_back(line);
    }
    // Exactly one marked line may exist. Had a value broken its line, its second part, such as
    // one.b, would turn up in another marked line and the lists would differ.
    EXPECT_EQ(marked, std::vector{c.line}) << c.name;
  }
  // Every line is a record of its own: a timed one or a detail of the one before it.
  for (const std::string& line : lines) {
    // This check alone would not catch the first case, whose second part begins with "[" like a
    // timed record. The comparison above does.
    EXPECT_TRUE(line.starts_with("[") || line.starts_with("  Android ") || line.starts_with("  iOS ")) << line;
    // The parameter is unsigned char because a signed one would make UTF-8 bytes negative, and so
    // count them as below 0x20.
    EXPECT_TRUE(std::ranges::none_of(line, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) << line;
    // The bytes of these separators are all 0x80 or higher and pass the check above, so each is
    // searched for as a whole sequence.
    for (const char* separator : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
      EXPECT_EQ(line.find(separator), std::string::npos) << line;
    }
  }
}

}  // namespace
