/*
 * Gives tests and benchmarks a common set of inputs and tools. sample_contents builds its messages
 * from the small header, object and payload makers above it, with fixed values so that runs can be
 * compared. LogCapture is one object per process: its sink appends lines under a mutex, and take
 * hands them over and leaves the list empty. The command and file functions move raw bytes between
 * a test and outside programs.
 */
#pragma once

// Shared by the message and event tests: log capture, sample contents of every kind and a
// runner for the independent protoc decoder.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "message/content.hpp"

namespace vumo::core::message::testing {

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct LogLine {
  log::Level level;
  std::string target;
  std::string text;
};

// Installs a capturing sink for the whole test process; `take` empties it.
class LogCapture {
 public:
  // The object is built, and the sink installed, at the first call. Lines logged before that are
  // not captured.
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }
  // Take once before the step under test and once after it; the second result then holds just the
  // lines of that step. The lock keeps the swap apart from a sink call on another thread.
  std::vector<LogLine> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  LogCapture() {
    log::reset_for_tests();
    log::install_sink(
        [this](log::Level level, std::string_view target, std::string_view text) {
          std::lock_guard lock(mutex_);
          // The target and text arrive as views, so they are copied into strings that outlive the
          // logging call.
          lines_.push_back({level, std::string(target), std::string(text)});
        },
        log::Level::Trace);
  }
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

inline Object sample_object(std::string_view tag) {
  return Object{bytes_of(std::string("object-id-") + std::string(tag)), bytes_of("k"), "image/png"};
}

// The seed fills the 20-byte id and shifts the time: seed 5 gives twenty bytes of 5 and
// 1700000005. Even the largest seed, 255, stays below the fixed last value 1700000300.
inline RequestHeader request_header(std::uint8_t seed) {
  return RequestHeader{Bytes(20, seed), 1700000000 + seed, 1700000300};
}

inline ResponseHeader response_header(std::uint8_t seed) {
  return ResponseHeader{Bytes(20, seed), 1700000000 + seed, Bytes(20, 0xee), 3, "bad"};
}

inline SigningPayload operation_payload() {
  return SigningPayload{SigningIdentityDocumentOperation{Bytes(33, 0), bytes_of("operation")}};
}

// One well-filled content of every kind, in `Content` order.
inline std::vector<Content> sample_contents() {
  // Callers pick samples by index, so the order matters. Seeds run from 1 to 14, one above the
  // index, which keeps the header ids distinct. Empty objects, texts and payloads are mixed in so
  // that empty list elements are covered too.
  std::vector<Content> contents;
  // A hex escape takes in every hex digit that follows it. The letter t ends it here, but one from
  // a to f would have become part of the escape.
  contents.emplace_back(Chat{Header{Bytes(20, 1), 1700000001}, "hello \xc3\xa9t\xc3\xa9", bytes_of("ref"),
                             {sample_object("a"), Object{}}});
  contents.emplace_back(Receipt{Header{Bytes(20, 2), 2}, {bytes_of("d1"), Bytes{}}, {bytes_of("r1")}});
  contents.emplace_back(CredentialContent{Header{Bytes(20, 3), 3}, {"{\"credential\":1}"}, {"{\"p\":2}", ""},
                                          {sample_object("asset")}});
  contents.emplace_back(Introduction{Header{Bytes(20, 4), 4}, Bytes(33, 4), {"{\"p\":1}"}, {sample_object("i")},
                                     {bytes_of("token-1"), bytes_of("token-2")}});
  contents.emplace_back(DiscoveryRequest{request_header(5), Bytes(33, 0), bytes_of("key-package"), bytes_of("send")});
  contents.emplace_back(DiscoveryResponse{response_header(6)});
  contents.emplace_back(SigningRequest{request_header(7), kSigningFlagLivenessRequired,
                                       {operation_payload(), SigningPayload{}}});
  contents.emplace_back(SigningResponse{response_header(8), {"{\"p\":3}"}, {sample_object("s")},
                                        {operation_payload()}, {}});
  contents.emplace_back(AccountPairingRequest{request_header(9), Bytes(33, 9), 64 | 2});
  contents.emplace_back(AccountPairingResponse{response_header(10), Bytes(33, 10), bytes_of("op"), {"{}"},
                                               {sample_object("p")}});
  contents.emplace_back(CredentialVerificationRequest{
      request_header(11),
      {"EmailCredential", ""},
      {Proof{"{\"presentation\":true}"}},
      {Evidence{"selfie", sample_object("e")}, Evidence{"none", std::nullopt}},
      {Parameter{"age", Bytes{18}, 4}, Parameter{"", {}, 0}},
      false});
  contents.emplace_back(CredentialVerificationResponse{response_header(12), {"{\"c\":1}", "{\"c\":2}"}});
  contents.emplace_back(CredentialPresentationRequest{
      request_header(13),
      {"EmailPresentation"},
      {PresentationDetails{{"EmailCredential"}, bytes_of("{\"a\":\"b\"}"),
                           {PresentationDetailParameter{3, "age", "18"}}},
       PresentationDetails{}},
      {Proof{"{}"}}});
  contents.emplace_back(CredentialPresentationResponse{response_header(14), {"{\"vp\":1}"}});
  return contents;
}

// The status stays -1 when the command could not be started at all.
struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command and collects its standard output (standard error is discarded).
inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, count);
  // pclose returns the wait status, not the plain exit code, so compare it with 0 for success; on
  // Linux an exit code of 1 shows up as 256.
  result.status = ::pclose(pipe);
  return result;
}

// Binary mode keeps the bytes as they are, and an existing file is overwritten.
inline void write_file(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline void write_file(const std::string& path, const Bytes& data) {
  write_file(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads raw characters, white space included. A file that cannot be opened gives an empty
  // string, the same as an empty file.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vumo::core::message::testing
