/*
 * Translates each model into the columns of its row and back. Every model has a pair of overloads:
 * fields_of lists column names with encoded values for writing, and read fills a model from a
 * fetched row. The shared templates choose the pair by model type: create_record and save_record
 * go through fields_of, first_record and list_records through read. Column names are the only link
 * between the two halves, so adding, renaming or dropping a column needs the same change in both.
 */
#include "internal/domain/repositories/records.hpp"

namespace zub::repositories::detail {

namespace {

// An empty optional is added as well, so the column is in the list whether or not the record is
// deleted. On updates save_record takes it out again, which is why setting `DeletedAt` and saving
// does not delete an existing row.
void add_deleted_at(Fields& fields, const std::optional<models::Time>& deleted_at) {
  fields.emplace_back("deleted_at", optional_time_value(deleted_at));
}

}  // namespace

// An insert writes all eleven columns. An update through save_record drops id and deleted_at,
// which leaves nine, or eight when `CreatedAt` is unset and the stored creation time has to
// survive.
Fields fields_of(const models::Organisation& record) {
  Fields fields{{"id", uuid_value(record.ID)},
                {"name", text_value(record.Name)},
                {"environment", text_value(record.Environment)},
                {"status", text_value(record.Status)},
                {"request_id", text_value(record.RequestID)},
                {"developer_address", text_value(record.DeveloperAddress)},
                {"document_address", text_value(record.DocumentAddress)},
                {"image", text_value(record.Image)}};
  add_times(fields, record.CreatedAt, record.UpdatedAt);
  add_deleted_at(fields, record.DeletedAt);
  return fields;
}

// `Apps` is not a column and is not touched here; OrganisationRepository::GetWithApps fills it
// with a second query.
void read(const Record& row, models::Organisation& record) {
  record.ID = row.uuid("id");
  record.Name = row.text("name");
  record.Environment = row.text("environment");
  record.Status = row.text("status");
  record.RequestID = row.text("request_id");
  record.DeveloperAddress = row.text("developer_address");
  record.DocumentAddress = row.text("document_address");
  record.Image = row.text("image");
  record.CreatedAt = row.time("created_at");
  record.UpdatedAt = row.time("updated_at");
  record.DeletedAt = row.optional_time("deleted_at");
}

// Empty texts are listed like any others, so saving an app whose `Logo` is empty replaces the
// stored logo. The organisation_id column is the one that ListByOrganisation and GetWithApps
// filter on, so its name must match theirs.
Fields fields_of(const models::App& record) {
  Fields fields{{"id", uuid_value(record.ID)},
                {"name", text_value(record.Name)},
                {"organisation_id", uuid_value(record.OrganisationID)},
                {"status", text_value(record.Status)},
                {"request_id", text_value(record.RequestID)},
                {"developer_address", text_value(record.DeveloperAddress)},
                {"document_address", text_value(record.DocumentAddress)},
                {"logo", text_value(record.Logo)},
                {"environment", text_value(record.Environment)}};
  add_times(fields, record.CreatedAt, record.UpdatedAt);
  add_deleted_at(fields, record.DeletedAt);
  return fields;
}

// `OrganisationID` is read as a UUID, the same encoding that fields_of writes and the list queries
// compare with.
void read(const Record& row, models::App& record) {
  record.ID = row.uuid("id");
  record.Name = row.text("name");
  record.OrganisationID = row.uuid("organisation_id");
  record.Status = row.text("status");
  record.RequestID = row.text("request_id");
  record.DeveloperAddress = row.text("developer_address");
  record.DocumentAddress = row.text("document_address");
  record.Logo = row.text("logo");
  record.Environment = row.text("environment");
  record.CreatedAt = row.time("created_at");
  record.UpdatedAt = row.time("updated_at");
  record.DeletedAt = row.optional_time("deleted_at");
}

// `EncryptedEmail` goes in without a converter, as it already has a type the field list accepts.
// It is neither encrypted nor decrypted here, so the caller must supply the encrypted form; the
// same goes for the hash, which is stored as given.
Fields fields_of(const models::User& record) {
  Fields fields{{"id", uuid_value(record.ID)},
                {"encrypted_email", record.EncryptedEmail},
                {"email_hash", text_value(record.EmailHash)},
                {"name", text_value(record.Name)},
                {"image", text_value(record.Image)}};
  add_times(fields, record.CreatedAt, record.UpdatedAt);
  add_deleted_at(fields, record.DeletedAt);
  return fields;
}

void read(const Record& row, models::User& record) {
  record.ID = row.uuid("id");
  // Read as bytes, not text, to match the way it was written.
  record.EncryptedEmail = row.bytes("encrypted_email");
  record.EmailHash = row.text("email_hash");
  record.Name = row.text("name");
  record.Image = row.text("image");
  record.CreatedAt = row.time("created_at");
  record.UpdatedAt = row.time("updated_at");
  record.DeletedAt = row.optional_time("deleted_at");
}

// Used in full when a setup is created. SetupRepository::Update builds its own column list, so a
// new column has to be added there as well. Setups carry no deletion time, hence no deleted_at
// here or in read.
Fields fields_of(const models::Setup& record) {
  Fields fields{{"id", uuid_value(record.ID)},
                {"org_id", uuid_value(record.OrgID)},
                {"app_id", uuid_value(record.AppID)},
                {"author_email", text_value(record.AuthorEmail)},
                {"author_address", text_value(record.AuthorAddress)},
                {"status", text_value(record.Status)},
                {"error_message", text_value(record.ErrorMessage)}};
  add_times(fields, record.CreatedAt, record.UpdatedAt);
  // These four come after the times in the list; read fetches by name, so position does not matter
  // to it.
  fields.emplace_back("request_id", text_value(record.RequestID));
  fields.emplace_back("operation", text_value(record.Operation));
  fields.emplace_back("environment", text_value(record.Environment));
  fields.emplace_back("document_address", text_value(record.DocumentAddress));
  return fields;
}

// Asks only for columns that fields_of writes; there is no deleted_at to read for this model.
void read(const Record& row, models::Setup& record) {
  record.ID = row.uuid("id");
  record.OrgID = row.uuid("org_id");
  record.AppID = row.uuid("app_id");
  record.AuthorEmail = row.text("author_email");
  record.AuthorAddress = row.text("author_address");
  record.Status = row.text("status");
  record.ErrorMessage = row.text("error_message");
  record.CreatedAt = row.time("created_at");
  record.UpdatedAt = row.time("updated_at");
  record.RequestID = row.text("request_id");
  record.Operation = row.text("operation");
  record.Environment = row.text("environment");
  record.DocumentAddress = row.text("document_address");
}

// A full save writes name, code and status together, as the caller holds them.
// SDKRepository::UpdateFromStatus and Rename name their own smaller sets of columns in order to
// leave the rest alone, so a new column that a pairing step changes must also be added to the
// statement in UpdateFromStatus.
Fields fields_of(const models::SDK& record) {
  Fields fields{{"id", uuid_value(record.ID)},
                {"name", text_value(record.Name)},
                {"code", text_value(record.Code)},
                {"app_id", uuid_value(record.AppID)},
                {"address", text_value(record.Address)},
                {"request_id", text_value(record.RequestID)},
                {"signing_request_id", text_value(record.SigningRequestID)},
                {"pairing_request_address", text_value(record.PairingRequestAddress)},
                {"status", text_value(record.Status)},
                {"environment", text_value(record.Environment)}};
  add_times(fields, record.CreatedAt, record.UpdatedAt);
  add_deleted_at(fields, record.DeletedAt);
  return fields;
}

// `CreatedAt` is decoded into a time value here, and GetPairingByAddress relies on that when it
// picks the newest record.
void read(const Record& row, models::SDK& record) {
  record.ID = row.uuid("id");
  record.Name = row.text("name");
  record.Code = row.text("code");
  record.AppID = row.uuid("app_id");
  record.Address = row.text("address");
  record.RequestID = row.text("request_id");
  record.SigningRequestID = row.text("signing_request_id");
  record.PairingRequestAddress = row.text("pairing_request_address");
  record.Status = row.text("status");
  record.Environment = row.text("environment");
  record.CreatedAt = row.time("created_at");
  record.UpdatedAt = row.time("updated_at");
  record.DeletedAt = row.optional_time("deleted_at");
}

// The group, document and sandbox document columns are the ones InboxAddressRepository searches by
// name, so renaming one means changing its lookup too. No lookup there uses sandbox_group_address.
Fields fields_of(const models::InboxAddress& record) {
  Fields fields{{"id", uuid_value(record.ID)},
                {"name", text_value(record.Name)},
                {"image", text_value(record.Image)},
                {"developer_address", text_value(record.DeveloperAddress)},
                {"document_address", text_value(record.DocumentAddress)},
                {"group_address", text_value(record.GroupAddress)},
                {"sandbox_document_address", text_value(record.SandboxDocumentAddress)},
                {"sandbox_group_address", text_value(record.SandboxGroupAddress)}};
  add_times(fields, record.CreatedAt, record.UpdatedAt);
  add_deleted_at(fields, record.DeletedAt);
  return fields;
}

// The decoded `CreatedAt` decides which of several records with the same address is the newest.
void read(const Record& row, models::InboxAddress& record) {
  record.ID = row.uuid("id");
  record.Name = row.text("name");
  record.Image = row.text("image");
  record.DeveloperAddress = row.text("developer_address");
  record.DocumentAddress = row.text("document_address");
  record.GroupAddress = row.text("group_address");
  record.SandboxDocumentAddress = row.text("sandbox_document_address");
  record.SandboxGroupAddress = row.text("sandbox_group_address");
  record.CreatedAt = row.time("created_at");
  record.UpdatedAt = row.time("updated_at");
  record.DeletedAt = row.optional_time("deleted_at");
}

// The four integrity and push times are optional, and an empty one is still listed. Saving a
// config with only `IOSPushTime` set therefore writes the other three as empty, so read the stored
// config first to keep them.
Fields fields_of(const models::AppConfig& record) {
  Fields fields{{"id", uuid_value(record.ID)},
                {"app_id", uuid_value(record.AppID)},
                {"android_integrity_time", optional_time_value(record.AndroidIntegrityTime)},
                {"ios_integrity_time", optional_time_value(record.IOSIntegrityTime)},
                {"android_push_time", optional_time_value(record.AndroidPushTime)},
                {"ios_push_time", optional_time_value(record.IOSPushTime)}};
  add_times(fields, record.CreatedAt, record.UpdatedAt);
  add_deleted_at(fields, record.DeletedAt);
  return fields;
}

// optional_time keeps a time that was never stored apart from a real one, which a plain time could
// not do.
void read(const Record& row, models::AppConfig& record) {
  record.ID = row.uuid("id");
  record.AppID = row.uuid("app_id");
  record.AndroidIntegrityTime = row.optional_time("android_integrity_time");
  record.IOSIntegrityTime = row.optional_time("ios_integrity_time");
  record.AndroidPushTime = row.optional_time("android_push_time");
  record.IOSPushTime = row.optional_time("ios_push_time");
  record.CreatedAt = row.time("created_at");
  record.UpdatedAt = row.time("updated_at");
  record.DeletedAt = row.optional_time("deleted_at");
}

}  // namespace zub::repositories::detail
