// The three connection payloads, read back by flatc against the relay schema, independently
// of the generated code that wrote them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "account/payloads.hpp"
#include "keypair/keypair.hpp"
#include "time/ntp.hpp"

namespace {

using namespace vumo::core;
using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Writes the bytes to a file, lets flatc turn them into JSON under the given root type, and parses
// the result. A failed run is reported with its full command, and the caller then gets a value
// that is not an object.
json flatc_json(const Bytes& bytes, const std::string& root) {
  static int counter = 0;
  // The process id and the counter give each call its own directory, so neither a second call nor
  // a parallel test process reads the wrong payload.json.
  const auto directory = std::filesystem::temp_directory_path() /
                         ("connection-payloads-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(directory);
  const auto input = directory / "payload.bin";
  // The stream is a temporary, so it is closed at the end of this statement and the file is
  // complete before flatc opens it.
  std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The payloads are read without a file identifier, which --raw-binary permits. --strict-json
  // quotes the field names so the parser accepts them, and the "--" separates the schema from the
  // binary input.
  const std::string command = std::string(VUMO_FLATC) + " --json --raw-binary --strict-json --root-type vumo.relay." +
                              root + " -o " + directory.string() + " " + VUMO_RELAY_SCHEMA_FILE + " -- " +
                              input.string() + " 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << command;
  // With exceptions off, missing or broken output gives a discarded value, which the callers catch
  // with is_object().
  json parsed = json::parse(std::ifstream(directory / "payload.json"), nullptr, false);
  std::filesystem::remove_all(directory);
  return parsed;
}

// A null or any other value that is not an array gives empty bytes, so a wrong field fails its
// comparison instead of throwing.
Bytes bytes_of(const json& value) { return value.is_array() ? value.get<Bytes>() : Bytes{}; }

TEST(ConnectionPayloads, EachPayloadCarriesItsBodyWithTheFieldsInTheirSlots) {
  const auto sender = keypair::SigningKeyPair::generate();
  const Bytes recipient = keypair::SigningKeyPair::generate().public_key;
  // The three values differ in content and length, so two fields written into each other's slots
  // can't compare equal.
  const Bytes first{1, 2, 3}, second{4, 5}, third{6};

  struct Case {
    std::string name;
    Bytes encoded;
    int type;
    std::uint64_t sequence;
    std::string body;
    std::vector<std::pair<std::string, Bytes>> fields;
  };
  // The commit encoder takes no sequence, and 1 is expected for it. The other two must carry the
  // number passed in, 7 and 9.
  const Case cases[] = {
      {"key package", account::operation::encode_key_package_payload(sender, recipient, 7, first, second, third), 4, 7,
       "KeyPackageBody", {{"package", first}, {"send", second}, {"push_reference", third}}},
      {"commit", account::operation::encode_commit_payload(sender, recipient, first), 0, 1, "CommitBody",
       {{"commit", first}}},
      {"welcome", account::operation::encode_welcome_payload(sender, recipient, 9, first, second, third), 1, 9,
       "WelcomeBody", {{"welcome", first}, {"send", second}, {"subscription", third}}},
  };
  for (const auto& [name, encoded, type, sequence, body, fields] : cases) {
    SCOPED_TRACE(name);
    const auto before = time::ntp::network_now_unix_seconds();
    const auto payload = flatc_json(encoded, "ProtocolPayload");
    ASSERT_TRUE(payload.is_object());
    // flatc leaves out fields that hold their default, so type 0 of the commit may be absent from
    // the JSON. The fallback of 0 reads it correctly.
    EXPECT_EQ(payload.value("type_", 0), type);
    EXPECT_EQ(payload.value("sequence", std::uint64_t{0}), sequence);
    // All cases were encoded before the loop began, so a timestamp may lie a little before this
    // reading. The 5 seconds cover that.
    EXPECT_NEAR(static_cast<double>(payload.value("timestamp", std::int64_t{0})), static_cast<double>(before), 5.0);
    EXPECT_EQ(bytes_of(payload["sender"]), sender.public_key);
    EXPECT_EQ(bytes_of(payload["recipient"]), recipient);
    // The content is itself a serialized buffer, carried as a byte vector, and needs a second
    // flatc run with its own root type.
    const auto content = flatc_json(bytes_of(payload["content"]), body);
    ASSERT_TRUE(content.is_object());
    // The count must match exactly, so a field beyond the expected ones fails too.
    EXPECT_EQ(content.size(), fields.size());
    for (const auto& [field, value] : fields) EXPECT_EQ(bytes_of(content[field]), value) << field;
  }
}

}  // namespace
