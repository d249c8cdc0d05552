#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/models/uuid.hpp"

namespace zub::models {

// Times kept with nanosecond precision; a default-constructed value means "not set".
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
inline bool is_set(Time time) { return time != Time{}; }

namespace status {
inline constexpr const char* pending = "pending";
inline constexpr const char* processing = "processing";
inline constexpr const char* created = "created";
inline constexpr const char* active = "active";
inline constexpr const char* failed = "failed";
// Setup runs
inline constexpr const char* creating_org = "creating_org";
inline constexpr const char* creating_app = "creating_app";
inline constexpr const char* completed = "completed";
// SDK instances
inline constexpr const char* connecting = "connecting";
inline constexpr const char* pairing = "pairing";
inline constexpr const char* paired = "paired";
}  // namespace status

namespace environment {
inline constexpr const char* production = "production";
inline constexpr const char* sandbox = "sandbox";
}  // namespace environment

struct App {
  Uuid ID;
  std::string Name;
  Uuid OrganisationID;
  std::string Status;
  std::string RequestID;
  std::string DeveloperAddress;
  std::string DocumentAddress;
  std::string Logo;
  std::string Environment;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;
};

struct Organisation {
  Uuid ID;
  std::string Name;
  std::string Environment;
  std::string Status;
  std::string RequestID;
  std::string DeveloperAddress;
  std::string DocumentAddress;
  std::string Image;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;
  std::vector<App> Apps;  // no column: filled by OrganisationRepository::GetWithApps
};

struct User {
  Uuid ID;
  std::vector<std::uint8_t> EncryptedEmail;
  std::string EmailHash;
  std::string Email;  // no column: the plain address, only ever held in memory
  std::string Name;
  std::string Image;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;
};

// One run of the organisation setup; never soft-deleted.
struct Setup {
  Uuid ID;
  Uuid OrgID;
  Uuid AppID;
  std::string AuthorEmail;
  std::string AuthorAddress;
  std::string Status;
  std::string ErrorMessage;
  Time CreatedAt;
  Time UpdatedAt;
  std::string RequestID;
  std::string Operation;
  std::string Environment;
  std::string DocumentAddress;
};

struct SDK {
  Uuid ID;
  std::string Name;
  std::string Code;
  Uuid AppID;
  std::string Address;
  std::string RequestID;
  std::string SigningRequestID;
  std::string PairingRequestAddress;
  std::string Status;
  std::string Environment;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;
};

struct InboxAddress {
  Uuid ID;
  std::string Name;
  std::string Image;
  std::string DeveloperAddress;
  std::string DocumentAddress;
  std::string GroupAddress;
  std::string SandboxDocumentAddress;
  std::string SandboxGroupAddress;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;
};

struct AppConfig {
  Uuid ID;
  Uuid AppID;
  std::optional<Time> AndroidIntegrityTime;
  std::optional<Time> IOSIntegrityTime;
  std::optional<Time> AndroidPushTime;
  std::optional<Time> IOSPushTime;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;
};

// Insert hooks: run just before a new row is inserted (never before an update). Each gives a
// nil ID a new random UUID; the status and environment rules make every new organisation and
// application start "pending" (environment "sandbox" when none is given), every new setup
// "pending" and every new SDK "created".
std::expected<void, std::string> BeforeCreate(Organisation& record);
std::expected<void, std::string> BeforeCreate(App& record);
std::expected<void, std::string> BeforeCreate(User& record);
std::expected<void, std::string> BeforeCreate(Setup& record);
std::expected<void, std::string> BeforeCreate(SDK& record);
std::expected<void, std::string> BeforeCreate(InboxAddress& record);
std::expected<void, std::string> BeforeCreate(AppConfig& record);

}  // namespace zub::models
