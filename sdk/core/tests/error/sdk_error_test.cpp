/*
 * Pins the library's error type against a hand-written table of 232 variants and a set of small
 * scenarios. The table drives the checks of position, name, text and stream output, and supplies
 * the texts for the uniqueness count. The other tests build errors directly and look at the
 * variant that carries bytes, at copying and moving, at the error side of Result and at the
 * mapping from SQLite status codes. No test changes the table or depends on another, so they can
 * run in any order. A variant that is added, renamed or moved needs its row changed here as well.
 */
#include "error/sdk_error.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vumo::core {
namespace {

// One expected variant, split into separate facts so that the enumerator, its number, its printed
// name and its message are each checked on their own. The strings point to literals, which live as
// long as the program, so a row can be referenced or copied freely. None of them may be null,
// since the tests compare them and build a std::string from the text.
struct VariantRow {
  // Naming the enumerator directly means that a variant removed or renamed in the library stops
  // this table from compiling, before any test runs.
  SdkErrorKind kind;
  // The zero-based value of the enumerator. The rows run from 0 to 231 without a gap, so a variant
  // inserted in the middle moves all the later ones: a new one at 163 would push StorageBusy to
  // 164, and each row after it would need its number raised by one.
  int position;
  // The bare identifier without any data. For WebsocketProtocolInboxClosed this is what
  // sdk_error_kind_name gives, but not what name() gives on an error, because that adds two byte
  // lists.
  const char* name;
  // The message for display, compared character for character. Spelling, case and punctuation are
  // part of the expectation, so a change to the wording has to be made here and in the library
  // together.
  const char* text;
};

// Written out independently of the data file the library expands, so a slip in either shows.
const VariantRow kVariants[] = {
    {SdkErrorKind::AccountAlreadyConfigured, 0, "AccountAlreadyConfigured", "Account has already been configured"},
    {SdkErrorKind::AccountNotConfigured, 1, "AccountNotConfigured", "Account has not been configured"},
    {SdkErrorKind::CredentialAlreadySigned, 2, "CredentialAlreadySigned", "Credential already signed"},
    {SdkErrorKind::CredentialAuthenticityRequirementsNotMet, 3, "CredentialAuthenticityRequirementsNotMet", "Credential was not presented with additional required credentials required to assert its authenticity"},
    {SdkErrorKind::CredentialContextMissing, 4, "CredentialContextMissing", "Credential context missing"},
    {SdkErrorKind::CredentialEncodingInvalid, 5, "CredentialEncodingInvalid", "Credential encoding invalid"},
    {SdkErrorKind::CredentialHolderNotFound, 6, "CredentialHolderNotFound", "Credential holder document address does not exist"},
    {SdkErrorKind::CredentialIssuedMissing, 7, "CredentialIssuedMissing", "Credential issued timestamp missing"},
    {SdkErrorKind::CredentialIssuerMissing, 8, "CredentialIssuerMissing", "Credential issuer missing"},
    {SdkErrorKind::CredentialIssuerNotFound, 9, "CredentialIssuerNotFound", "Credential issuer document address does not exist"},
    {SdkErrorKind::CredentialLivenessRequirementsNotMet, 10, "CredentialLivenessRequirementsNotMet", "Credential holders identity document operations were not accompanied by required liveness checks"},
    {SdkErrorKind::CredentialProofCreatedMissing, 11, "CredentialProofCreatedMissing", "Credential proof created timestamp missing"},
    {SdkErrorKind::CredentialProofCryptoSuiteInvalid, 12, "CredentialProofCryptoSuiteInvalid", "Credential proof crypto suite invalid or unsupported"},
    {SdkErrorKind::CredentialProofPurposeInvalid, 13, "CredentialProofPurposeInvalid", "Credential proof purpose invalid"},
    {SdkErrorKind::CredentialProofTypeInvalid, 14, "CredentialProofTypeInvalid", "Credential proof type invalid"},
    {SdkErrorKind::CredentialRegistryIssuerAuthorityConflict, 15, "CredentialRegistryIssuerAuthorityConflict", "Credential registry issuer operation conflicts with an existing authority entry"},
    {SdkErrorKind::CredentialRegistryIssuerAuthorityTimeframeInvalid, 16, "CredentialRegistryIssuerAuthorityTimeframeInvalid", "Credential registry issuer operation specifies a timeframe that is either invalid or conflicts with an earlier authority entry"},
    {SdkErrorKind::CredentialRegistryIssuerNoAuthority, 17, "CredentialRegistryIssuerNoAuthority", "Credential registry issuer does not have authority to issue the given credential type for the specified timeframe"},
    {SdkErrorKind::CredentialRegistryIssuerNotFound, 18, "CredentialRegistryIssuerNotFound", "Credential registry issuer not found"},
    {SdkErrorKind::CredentialRevoked, 19, "CredentialRevoked", "Credential has been revoked by it's issuer"},
    {SdkErrorKind::CredentialSignatureInvalid, 20, "CredentialSignatureInvalid", "Credential signature invalid"},
    {SdkErrorKind::CredentialSignerMismatch, 21, "CredentialSignerMismatch", "Credential signer does not match issuer"},
    {SdkErrorKind::CredentialSignerMissing, 22, "CredentialSignerMissing", "Credential signer missing"},
    {SdkErrorKind::CredentialSignerNotFound, 23, "CredentialSignerNotFound", "Credential signer document address does not exist"},
    {SdkErrorKind::CredentialSignerUnauthorized, 24, "CredentialSignerUnauthorized", "Credential signer key was either revoked or not valid at the time of signing"},
    {SdkErrorKind::CredentialSubjectFieldTypeMismatch, 25, "CredentialSubjectFieldTypeMismatch", "Credential subject field type mismatch"},
    {SdkErrorKind::CredentialSubjectMissing, 26, "CredentialSubjectMissing", "Credential subject missing"},
    {SdkErrorKind::CredentialSubjectNotFound, 27, "CredentialSubjectNotFound", "Credential subject document address does not exist"},
    {SdkErrorKind::CredentialSubjectRequiredFieldMissing, 28, "CredentialSubjectRequiredFieldMissing", "Credential subject mandatory field is missing"},
    {SdkErrorKind::CredentialTypeMissing, 29, "CredentialTypeMissing", "Credential type missing"},
    {SdkErrorKind::CredentialValidFromMissing, 30, "CredentialValidFromMissing", "Credential valid from timestamp missing"},
    {SdkErrorKind::CredentialValidUntilInvalid, 31, "CredentialValidUntilInvalid", "Credential valid until timeframe not after valid from"},
    {SdkErrorKind::CryptoAEADDecryptFailed, 32, "CryptoAEADDecryptFailed", "AEAD encrypted data could not be decrypted"},
    {SdkErrorKind::CryptoBoxOpenFailed, 33, "CryptoBoxOpenFailed", "Crypto box could not be decrypted"},
    {SdkErrorKind::DIDAddressInvalid, 34, "DIDAddressInvalid", "did address invalid"},
    {SdkErrorKind::DIDAddressMethodInvalid, 35, "DIDAddressMethodInvalid", "did address method invalid"},
    {SdkErrorKind::DIDAddressSchemeInvalid, 36, "DIDAddressSchemeInvalid", "did address scheme invalid"},
    {SdkErrorKind::HashgraphDeactivated, 37, "HashgraphDeactivated", "Hashgraph has been deactivated and cannot be updated"},
    {SdkErrorKind::HashgraphDuplicateAction, 38, "HashgraphDuplicateAction", "Hashgraph operation performs more than one action on a key"},
    {SdkErrorKind::HashgraphDuplicateKey, 39, "HashgraphDuplicateKey", "Hashgraph operation adds a key that already exists"},
    {SdkErrorKind::HashgraphDuplicateSigner, 40, "HashgraphDuplicateSigner", "Hashgraph operation has been signed by the same key more than once"},
    {SdkErrorKind::HashgraphInvalidAction, 41, "HashgraphInvalidAction", "Hashgraph action invalid"},
    {SdkErrorKind::HashgraphInvalidControllerLength, 42, "HashgraphInvalidControllerLength", "Hashgraph controller length invalid"},
    {SdkErrorKind::HashgraphInvalidDescription, 43, "HashgraphInvalidDescription", "Hashgraph description invalid"},
    {SdkErrorKind::HashgraphInvalidDescriptionMethod, 44, "HashgraphInvalidDescriptionMethod", "Hashgraph invalid description method"},
    {SdkErrorKind::HashgraphInvalidEmbeddedDescription, 45, "HashgraphInvalidEmbeddedDescription", "Hashgraph embedded key usage invalid"},
    {SdkErrorKind::HashgraphInvalidKeyLength, 46, "HashgraphInvalidKeyLength", "Hashgraph key identifier length invalid"},
    {SdkErrorKind::HashgraphInvalidKeyReuse, 47, "HashgraphInvalidKeyReuse", "Hashgraph key cannot be assigned additional roles"},
    {SdkErrorKind::HashgraphInvalidModify, 48, "HashgraphInvalidModify", "Hashgraph modify action not permitted in initial operation"},
    {SdkErrorKind::HashgraphInvalidPreviousHash, 49, "HashgraphInvalidPreviousHash", "Hashgraph operation specifies a previous hash that does not match"},
    {SdkErrorKind::HashgraphInvalidRecover, 50, "HashgraphInvalidRecover", "Hashgraph recover action not permitted in initial operation"},
    {SdkErrorKind::HashgraphInvalidRevocationTimestamp, 51, "HashgraphInvalidRevocationTimestamp", "Hashgraph revocation timestamp before the target keys creation"},
    {SdkErrorKind::HashgraphInvalidRevoke, 52, "HashgraphInvalidRevoke", "Hashgraph revoke action not permitted in initial operation"},
    {SdkErrorKind::HashgraphInvalidSignature, 53, "HashgraphInvalidSignature", "Hashgraph operation signature could not be verified"},
    {SdkErrorKind::HashgraphInvalidSignatureHeader, 54, "HashgraphInvalidSignatureHeader", "Hashgraph signature header must be specified"},
    {SdkErrorKind::HashgraphInvalidSignatureLength, 55, "HashgraphInvalidSignatureLength", "Hashgraph signature length invalid"},
    {SdkErrorKind::HashgraphInvalidSignerLength, 56, "HashgraphInvalidSignerLength", "Hashgraph signer length invalid"},
    {SdkErrorKind::HashgraphInvalidState, 57, "HashgraphInvalidState", "Hashgraph is in an invalid state"},
    {SdkErrorKind::HashgraphInvalidTimestamp, 58, "HashgraphInvalidTimestamp", "Hashgraph operation timestamp is before the previous operations"},
    {SdkErrorKind::HashgraphKeyAlreadyRevoked, 59, "HashgraphKeyAlreadyRevoked", "Hashgraph action revokes an already revoked key"},
    {SdkErrorKind::HashgraphModifyNOOP, 60, "HashgraphModifyNOOP", "Hashgraph action makes no modification"},
    {SdkErrorKind::HashgraphMultiRoleKeyViolation, 61, "HashgraphMultiRoleKeyViolation", "Hashgraph key is not permitted to be assigned to multiple roles"},
    {SdkErrorKind::HashgraphNoActiveKeys, 62, "HashgraphNoActiveKeys", "Hashgraph has no active keys"},
    {SdkErrorKind::HashgraphNoRolesAssigned, 63, "HashgraphNoRolesAssigned", "Hashgraph key has no roles assigned"},
    {SdkErrorKind::HashgraphNotEnoughSigners, 64, "HashgraphNotEnoughSigners", "Hashgraph operation has not been signed by a sufficient amount of keys"},
    {SdkErrorKind::HashgraphOperationInvalid, 65, "HashgraphOperationInvalid", "Hashgraph operation invalid"},
    {SdkErrorKind::HashgraphOperationMissing, 66, "HashgraphOperationMissing", "Hashgraph operation state has not been specified"},
    {SdkErrorKind::HashgraphOperationNOOP, 67, "HashgraphOperationNOOP", "Hashgraph operation has no actions"},
    {SdkErrorKind::HashgraphOperationSequenceOutOfOrder, 68, "HashgraphOperationSequenceOutOfOrder", "Hashgraph operation sequence out of order"},
    {SdkErrorKind::HashgraphOperationUnauthorized, 69, "HashgraphOperationUnauthorized", "Hashgraph operation must be signed by a key with the correct invocation role"},
    {SdkErrorKind::HashgraphOperationUnsigned, 70, "HashgraphOperationUnsigned", "Hashgraph operation must be signed by an existing valid key"},
    {SdkErrorKind::HashgraphOperationVersionInvalid, 71, "HashgraphOperationVersionInvalid", "Hashgraph operation version invalid"},
    {SdkErrorKind::HashgraphReferencedDescriptionNotFound, 72, "HashgraphReferencedDescriptionNotFound", "Hashgraph action references a key that cannot be found"},
    {SdkErrorKind::HashgraphSelfSignatureRequired, 73, "HashgraphSelfSignatureRequired", "Hashgraph action adds a key that has not signed the operation"},
    {SdkErrorKind::HashgraphSignerRoleInvalid, 74, "HashgraphSignerRoleInvalid", "Hashgraph operation has been signed by a key that does not have the invocation role"},
    {SdkErrorKind::HashgraphSignerUnknown, 75, "HashgraphSignerUnknown", "Hashgraph operation has been signed by an unknown key"},
    {SdkErrorKind::HashgraphSigningKeyRevoked, 76, "HashgraphSigningKeyRevoked", "Hashgraph operation has been signed by a key that has been revoked"},
    {SdkErrorKind::HTTPRequestConnectionFailed, 77, "HTTPRequestConnectionFailed", "HTTP request connection failed"},
    {SdkErrorKind::HTTPRequestConnectionTimeout, 78, "HTTPRequestConnectionTimeout", "HTTP request connection timeout"},
    {SdkErrorKind::HTTPRequestInvalid, 79, "HTTPRequestInvalid", "HTTP request invalid"},
    {SdkErrorKind::HTTPRequestRedirected, 80, "HTTPRequestRedirected", "HTTP request was redirected too many times"},
    {SdkErrorKind::HTTPRequestUnknown, 81, "HTTPRequestUnknown", "HTTP request failed with unknown error"},
    {SdkErrorKind::HTTPRequestURLInvalid, 82, "HTTPRequestURLInvalid", "HTTP request URL is invalid"},
    {SdkErrorKind::HTTPResponseBadRequest, 83, "HTTPResponseBadRequest", "HTTP response bad request"},
    {SdkErrorKind::HTTPResponseConflict, 84, "HTTPResponseConflict", "HTTP response conflict"},
    {SdkErrorKind::HTTPResponseForbidden, 85, "HTTPResponseForbidden", "HTTP response forbidden"},
    {SdkErrorKind::HTTPResponseInternalServerError, 86, "HTTPResponseInternalServerError", "HTTP response internal server error"},
    {SdkErrorKind::HTTPResponseNotAcceptable, 87, "HTTPResponseNotAcceptable", "HTTP response not acceptable"},
    {SdkErrorKind::HTTPResponseNotFound, 88, "HTTPResponseNotFound", "HTTP response not found"},
    {SdkErrorKind::HTTPResponsePayloadTooLarge, 89, "HTTPResponsePayloadTooLarge", "HTTP response payload too large"},
    {SdkErrorKind::HTTPResponseServiceUnavailable, 90, "HTTPResponseServiceUnavailable", "HTTP response unavailable"},
    {SdkErrorKind::HTTPResponseUnauthorized, 91, "HTTPResponseUnauthorized", "HTTP response unauthorized"},
    {SdkErrorKind::HTTPResponseUnexpected, 92, "HTTPResponseUnexpected", "HTTP response status was unexpected"},
    {SdkErrorKind::HTTPResponseBodyInvalid, 93, "HTTPResponseBodyInvalid", "HTTP response body encoding invalid"},
    {SdkErrorKind::KeychainKeyExists, 94, "KeychainKeyExists", "Keychain key already exists"},
    {SdkErrorKind::KeychainKeyNotFound, 95, "KeychainKeyNotFound", "Keychain key not found"},
    {SdkErrorKind::KeyPairAlgorithmUnknown, 96, "KeyPairAlgorithmUnknown", "Keypair algorithm unsupported"},
    {SdkErrorKind::KeyPairConversionFailed, 97, "KeyPairConversionFailed", "Keypair conversion failed"},
    {SdkErrorKind::KeyPairDataIncorrectLength, 98, "KeyPairDataIncorrectLength", "Keypair public or secret key data length is incorrect"},
    {SdkErrorKind::KeyPairDecodeInvalidData, 99, "KeyPairDecodeInvalidData", "Keypair could not be decoded"},
    {SdkErrorKind::KeyPairNotFound, 100, "KeyPairNotFound", "Keypair not found"},
    {SdkErrorKind::KeyPairPublicKeyInvalidLength, 101, "KeyPairPublicKeyInvalidLength", "Keypair public key is an incorrect length"},
    {SdkErrorKind::KeyPairSignFailure, 102, "KeyPairSignFailure", "Keypair signing failed"},
    {SdkErrorKind::KeyPairSignMissingSingingKey, 103, "KeyPairSignMissingSingingKey", "Keypair cannot be used to sign as its missing it's secret key component"},
    {SdkErrorKind::KeyPairSignWrongKeypairType, 104, "KeyPairSignWrongKeypairType", "Keypair cannot be used to sign messages"},
    {SdkErrorKind::MessageAddressMissing, 105, "MessageAddressMissing", "Message address is missing"},
    {SdkErrorKind::MessageAuthenticationFailed, 106, "MessageAuthenticationFailed", "Message authentication failed due to an invalid signature"},
    {SdkErrorKind::MessageContentMissing, 107, "MessageContentMissing", "Message content is missing"},
    {SdkErrorKind::MessageContentNotSupported, 108, "MessageContentNotSupported", "Message content not supported for this usecase"},
    {SdkErrorKind::MessageContentUnknown, 109, "MessageContentUnknown", "Message content unknown"},
    {SdkErrorKind::MessageContentSummaryNotSupported, 110, "MessageContentSummaryNotSupported", "Message content summary not available for this message type"},
    {SdkErrorKind::MessageDocumentAddressMissing, 111, "MessageDocumentAddressMissing", "Message document address missing"},
    {SdkErrorKind::MessageEncodingInvalid, 112, "MessageEncodingInvalid", "Message encoding invalid"},
    {SdkErrorKind::MessageHeaderMissing, 113, "MessageHeaderMissing", "Message header missing"},
    {SdkErrorKind::MessagePayloadInvalid, 114, "MessagePayloadInvalid", "Message payload is invalid"},
    {SdkErrorKind::MessagePresentationDetailInvalid, 115, "MessagePresentationDetailInvalid", "Message request presentation detail invalid"},
    {SdkErrorKind::MessageRecipientMissing, 116, "MessageRecipientMissing", "Message recipient missing"},
    {SdkErrorKind::MessageResponseResponseToMissing, 117, "MessageResponseResponseToMissing", "Message response must specify the id of the request it is responding to"},
    {SdkErrorKind::MessageResponseSignatureMissing, 118, "MessageResponseSignatureMissing", "Message response must include a signature"},
    {SdkErrorKind::MessageResponseStatusMissing, 119, "MessageResponseStatusMissing", "Message response status missing"},
    {SdkErrorKind::MessageSenderMissing, 120, "MessageSenderMissing", "Message sender missing"},
    {SdkErrorKind::MessageUnsupportedParameterType, 121, "MessageUnsupportedParameterType", "Message unsupported parameter type"},
    {SdkErrorKind::ObjectDataInvalid, 122, "ObjectDataInvalid", "Object data invalid"},
    {SdkErrorKind::ObjectIdMissing, 123, "ObjectIdMissing", "Object id missing"},
    {SdkErrorKind::ObjectKeyMissing, 124, "ObjectKeyMissing", "Object encryption key missing"},
    {SdkErrorKind::ObjectNotFound, 125, "ObjectNotFound", "Object not found"},
    {SdkErrorKind::PresentationContextMissing, 126, "PresentationContextMissing", "Presentation context is missing"},
    {SdkErrorKind::PresentationEncodingInvalid, 127, "PresentationEncodingInvalid", "Presentation encoding invalid"},
    {SdkErrorKind::PresentationHolderMissing, 128, "PresentationHolderMissing", "Presentation holder is missing"},
    {SdkErrorKind::PresentationProofCreatedMissing, 129, "PresentationProofCreatedMissing", "Presentation proof created timestamp missing"},
    {SdkErrorKind::PresentationProofCryptoSuiteInvalid, 130, "PresentationProofCryptoSuiteInvalid", "Presentation proof crypto suite invalid or unsupported"},
    {SdkErrorKind::PresentationProofPurposeInvalid, 131, "PresentationProofPurposeInvalid", "Presentation proof purpose invalid"},
    {SdkErrorKind::PresentationProofTypeInvalid, 132, "PresentationProofTypeInvalid", "Presentation proof type invalid"},
    {SdkErrorKind::PresentationSignatureInvalid, 133, "PresentationSignatureInvalid", "Presentation signature invalid"},
    {SdkErrorKind::PresentationSignerMismatch, 134, "PresentationSignerMismatch", "Presentation signing key does not match the credential subjects address"},
    {SdkErrorKind::PresentationSignerMissing, 135, "PresentationSignerMissing", "Presentation signer missing"},
    {SdkErrorKind::PresentationSignerUnauthorized, 136, "PresentationSignerUnauthorized", "Presentation signer key was either revoked or not valid at the time of signing"},
    {SdkErrorKind::PresentationTypeMissing, 137, "PresentationTypeMissing", "Presentation type is missing"},
    {SdkErrorKind::RpcBadGateway, 138, "RpcBadGateway", "Rpc bad gateway"},
    {SdkErrorKind::RpcBadRequest, 139, "RpcBadRequest", "Rpc bad request"},
    {SdkErrorKind::RpcConflict, 140, "RpcConflict", "Rpc conflict"},
    {SdkErrorKind::RpcConnectionFailed, 141, "RpcConnectionFailed", "Rpc connection failed"},
    {SdkErrorKind::RpcConnectionTimeout, 142, "RpcConnectionTimeout", "Rpc connection timeout"},
    {SdkErrorKind::RpcExpectationFailed, 143, "RpcExpectationFailed", "Rpc expectation failed"},
    {SdkErrorKind::RpcForbidden, 144, "RpcForbidden", "Rpc forbidden"},
    {SdkErrorKind::RpcGatewayTimeout, 145, "RpcGatewayTimeout", "Rpc gateway timeout"},
    {SdkErrorKind::RpcGone, 146, "RpcGone", "Rpc gone"},
    {SdkErrorKind::RpcInternalServerError, 147, "RpcInternalServerError", "Rpc internal server error"},
    {SdkErrorKind::RpcLengthRequired, 148, "RpcLengthRequired", "Rpc length required"},
    {SdkErrorKind::RpcMethodNotAllowed, 149, "RpcMethodNotAllowed", "Rpc method not allowed"},
    {SdkErrorKind::RpcNotAcceptable, 150, "RpcNotAcceptable", "Rpc not acceptable"},
    {SdkErrorKind::RpcNotFound, 151, "RpcNotFound", "Rpc not found"},
    {SdkErrorKind::RpcNotImplemented, 152, "RpcNotImplemented", "Rpc not implemented"},
    {SdkErrorKind::RpcPaymentRequired, 153, "RpcPaymentRequired", "Rpc payment required"},
    {SdkErrorKind::RpcPreconditionFailed, 154, "RpcPreconditionFailed", "Rpc precondition failed"},
    {SdkErrorKind::RpcRequestEntityTooLarge, 155, "RpcRequestEntityTooLarge", "Rpc request entity too large"},
    {SdkErrorKind::RpcRequestFailed, 156, "RpcRequestFailed", "Rpc request failed"},
    {SdkErrorKind::RpcRequestTimeout, 157, "RpcRequestTimeout", "Rpc request timeout"},
    {SdkErrorKind::RpcServiceUnavailable, 158, "RpcServiceUnavailable", "Rpc service unavailable"},
    {SdkErrorKind::RpcUnauthorized, 159, "RpcUnauthorized", "Rpc unauthorized"},
    {SdkErrorKind::RpcUnknown, 160, "RpcUnknown", "Rpc unknown error"},
    {SdkErrorKind::StorageAbort, 161, "StorageAbort", "Storage operation was aborted prior to completion"},
    {SdkErrorKind::StorageAuth, 162, "StorageAuth", "Storage statement being prepared is not authorized"},
    {SdkErrorKind::StorageBusy, 163, "StorageBusy", "Storage could not be written to or read from because of concurrent activity"},
    {SdkErrorKind::StorageCantOpen, 164, "StorageCantOpen", "Storage could not be opened"},
    {SdkErrorKind::StorageColumnTypeMismatch, 165, "StorageColumnTypeMismatch", "Storage column type mismatch"},
    {SdkErrorKind::StorageConnectionFailed, 166, "StorageConnectionFailed", "Storage connection failed"},
    {SdkErrorKind::StorageConstraint, 167, "StorageConstraint", "Storage constraint was failed while processing statement"},
    {SdkErrorKind::StorageCorrupt, 168, "StorageCorrupt", "Storage has been corrupted"},
    {SdkErrorKind::StorageFull, 169, "StorageFull", "Storage write could not complete because the disk is full"},
    {SdkErrorKind::StorageInternal, 170, "StorageInternal", "Storage internal malfunction"},
    {SdkErrorKind::StorageInterrupt, 171, "StorageInterrupt", "Storage operation was interrupted"},
    {SdkErrorKind::StorageIOError, 172, "StorageIOError", "Storage operation could not finish because the operating system reported an I/O error"},
    {SdkErrorKind::StorageLocked, 173, "StorageLocked", "Storage write operation could not continue because of a conflict"},
    {SdkErrorKind::StorageMismatch, 174, "StorageMismatch", "Storage datatype mismatch"},
    {SdkErrorKind::StorageMisuse, 175, "StorageMisuse", "Storage misuse of internal api"},
    {SdkErrorKind::StorageNoLFS, 176, "StorageNoLFS", "Storage unable to grow database due to lack of OS support for large files"},
    {SdkErrorKind::StorageNoMem, 177, "StorageNoMem", "Storage unable to allocate all the memory it needed to complete the operation"},
    {SdkErrorKind::StorageNotADB, 178, "StorageNotADB", "Storage file being opened does not appear to be an SQLite database file"},
    {SdkErrorKind::StorageNotFound, 179, "StorageNotFound", "Storage not found"},
    {SdkErrorKind::StoragePermissions, 180, "StoragePermissions", "Storage current database connection does not have write permission"},
    {SdkErrorKind::StorageProtocol, 181, "StorageProtocol", "Storage problem with file locking protocol"},
    {SdkErrorKind::StorageRange, 182, "StorageRange", "Storage parameter number argument is out of range"},
    {SdkErrorKind::StorageReadOnly, 183, "StorageReadOnly", "Storage current database connection does not have write permission"},
    {SdkErrorKind::StorageSchema, 184, "StorageSchema", "Storage database schema has changed"},
    {SdkErrorKind::StorageSessionNotFound, 185, "StorageSessionNotFound", "Session not found"},
    {SdkErrorKind::StorageTableCreationFailed, 186, "StorageTableCreationFailed", "Storage table creation failed"},
    {SdkErrorKind::StorageTextUtf8Invalid, 187, "StorageTextUtf8Invalid", "Storage row text is invalid utf-8"},
    {SdkErrorKind::StorageTooBig, 188, "StorageTooBig", "Storage string or BLOB was too large"},
    {SdkErrorKind::StorageTransactionCommitFailed, 189, "StorageTransactionCommitFailed", "Storage transaction commit failed"},
    {SdkErrorKind::StorageTransactionCreationFailed, 190, "StorageTransactionCreationFailed", "Storage transaction creation failed"},
    {SdkErrorKind::StorageTransactionRollbackFailed, 191, "StorageTransactionRollbackFailed", "Storage transaction rollback failed"},
    {SdkErrorKind::StorageUnknown, 192, "StorageUnknown", "Storage unknown error"},
    {SdkErrorKind::TaskNotFound, 193, "TaskNotFound", "Task not found"},
    {SdkErrorKind::TaskStatusInvalid, 194, "TaskStatusInvalid", "Task status invalid"},
    {SdkErrorKind::TaskTransitionInvalid, 195, "TaskTransitionInvalid", "Task transition invalid for the current state"},
    {SdkErrorKind::TaskTypeInvalid, 196, "TaskTypeInvalid", "Task type invalid"},
    {SdkErrorKind::TaskVisibilityInvalid, 197, "TaskVisibilityInvalid", "Task visibility"},
    {SdkErrorKind::TimeDatetimeInvalid, 198, "TimeDatetimeInvalid", "Date timestamp could not be parsed"},
    {SdkErrorKind::TokenBearerMismatch, 199, "TokenBearerMismatch", "Token cannot be held by or is not intended for this account"},
    {SdkErrorKind::TokenEncodingInvalid, 200, "TokenEncodingInvalid", "Token could not be encoded"},
    {SdkErrorKind::TokenSignatureInvalid, 201, "TokenSignatureInvalid", "Token signature invalid"},
    {SdkErrorKind::TokenTypeInvalid, 202, "TokenTypeInvalid", "Token type invalid or unsupported"},
    {SdkErrorKind::TokenVersionInvalid, 203, "TokenVersionInvalid", "Token version not supported"},
    {SdkErrorKind::WebsocketAttackAttemptError, 204, "WebsocketAttackAttemptError", "Websocket attack attempt error"},
    {SdkErrorKind::WebsocketConnectionClosed, 205, "WebsocketConnectionClosed", "Websocket connection closed"},
    {SdkErrorKind::WebsocketEventTimestampInvalid, 206, "WebsocketEventTimestampInvalid", "Websocket event timestamp invalid"},
    {SdkErrorKind::WebsocketHttpError, 207, "WebsocketHttpError", "Websocket http error"},
    {SdkErrorKind::WebsocketIOError, 208, "WebsocketIOError", "Websocket io error"},
    {SdkErrorKind::WebsocketProtocolError, 209, "WebsocketProtocolError", "Websocket protocol error"},
    {SdkErrorKind::WebsocketProtocolAuthorizationInvalid, 210, "WebsocketProtocolAuthorizationInvalid", "Websocket protocol event authorization invalid"},
    {SdkErrorKind::WebsocketProtocolEmptyContent, 211, "WebsocketProtocolEmptyContent", "Websocket protocol event had no content"},
    {SdkErrorKind::WebsocketProtocolEncodingInvalid, 212, "WebsocketProtocolEncodingInvalid", "Websocket protocol event could not be decoded"},
    {SdkErrorKind::WebsocketProtocolErrorUnknown, 213, "WebsocketProtocolErrorUnknown", "Websocket protocol error code is unknown"},
    {SdkErrorKind::WebsocketProtocolInboxClosed, 214, "WebsocketProtocolInboxClosed", "Websocket protocol inbox closed or does not exist"},
    {SdkErrorKind::WebsocketProtocolInboxUnknown, 215, "WebsocketProtocolInboxUnknown", "Websocket protocol inbox recipient not found"},
    {SdkErrorKind::WebsocketProtocolInternalServer, 216, "WebsocketProtocolInternalServer", "Websocket protocol internal server error"},
    {SdkErrorKind::WebsocketProtocolPayloadTooLarge, 217, "WebsocketProtocolPayloadTooLarge", "Websocket protocol payload too large"},
    {SdkErrorKind::WebsocketProtocolRecipientInvalid, 218, "WebsocketProtocolRecipientInvalid", "Websocket protocol message recipient invalid"},
    {SdkErrorKind::WebsocketProtocolRequestExpired, 219, "WebsocketProtocolRequestExpired", "Websocket protocol request expired"},
    {SdkErrorKind::WebsocketProtocolRequestInvalid, 220, "WebsocketProtocolRequestInvalid", "Websocket protocol request invalid"},
    {SdkErrorKind::WebsocketProtocolSenderInvalid, 221, "WebsocketProtocolSenderInvalid", "Websocket protocol message sender invalid"},
    {SdkErrorKind::WebsocketProtocolVersionUnsupported, 222, "WebsocketProtocolVersionUnsupported", "Websocket protocol client version unsupported"},
    {SdkErrorKind::WebsocketReadBufferError, 223, "WebsocketReadBufferError", "Websocket read buffer error"},
    {SdkErrorKind::WebsocketServerClose, 224, "WebsocketServerClose", "Websocket server has closed connection due to an error or policy violation"},
    {SdkErrorKind::WebsocketServerUnavailable, 225, "WebsocketServerUnavailable", "Websocket server is currently unavailable, overloaded or restarting"},
    {SdkErrorKind::WebsocketTimeout, 226, "WebsocketTimeout", "Websocket timeout"},
    {SdkErrorKind::WebsocketTLSError, 227, "WebsocketTLSError", "Websocket tls error"},
    {SdkErrorKind::WebsocketTokenUnsupported, 228, "WebsocketTokenUnsupported", "Websocket send attempted with an unsupported token"},
    {SdkErrorKind::WebsocketUrlError, 229, "WebsocketUrlError", "Websocket url error"},
    {SdkErrorKind::WebsocketUtf8Error, 230, "WebsocketUtf8Error", "Websocket utf8 error"},
    {SdkErrorKind::WebsocketWriteBufferError, 231, "WebsocketWriteBufferError", "Websocket write buffer error"},
};

// Walks the table once and checks each row by the different routes through which a variant can be
// read: its number, its text, its name from the kind, its name from an error, and its stream
// output. The checks inside the loop are not fatal, so one run reports all rows that are off and
// not just the first.
TEST(SdkErrorTest, EveryVariantHasItsPositionNameAndText) {
  // Settled first, and fatally. The loop below can only see variants that have a row, so one added
  // to the library without a row here would pass unnoticed if the sizes were not compared.
  ASSERT_EQ(std::size(kVariants), sdk_error_kind_count);
  for (const auto& row : kVariants) {
    // The checks below sit on the same source lines for all rows, so a failure alone would not
    // tell which variant it concerns. The trace adds the name and ends with the iteration.
    SCOPED_TRACE(row.name);
    // Uses the implicit conversion from a bare kind to an error. Other tests here rely on the same
    // conversion when they initialise or assign an error from a kind.
    const SdkError error = row.kind;
    // Reads the kind back from the error and not from the row, so this covers the conversion as
    // well as the numbering: StorageBusy goes in and 163 must come out.
    EXPECT_EQ(static_cast<int>(error.kind()), row.position);
    // The text depends on the kind alone. The inbox variant is built here without any bytes and
    // must still give its full sentence.
    EXPECT_EQ(error.text(), row.text);
    // Takes a kind and not an error, so there is no data it could show. That is why the inbox
    // variant needs no exception on this line, unlike the name() check below.
    EXPECT_EQ(sdk_error_kind_name(row.kind), row.name);
    // For this kind name() prints its two byte lists even when they are empty, giving
    // WebsocketProtocolInboxClosed([], []), which would not match the bare name in the row. Its
    // exact form is pinned in InboxClosedShowsItsBytesOnlyInTheDebugForm. If another variant were
    // given data that name() prints, it would need the same exception.
    if (row.kind != SdkErrorKind::WebsocketProtocolInboxClosed) {
      // A variant without data is its bare name, so no parentheses.
      EXPECT_EQ(error.name(), row.name);
    }
    // A new stream for each row, so that the output of one variant cannot run into the next.
    std::ostringstream display;
    // Streaming an error writes the message and not the identifier: TaskNotFound prints as "Task
    // not found". The inbox variant is included here, since its bytes do not belong in this form.
    display << error;
    EXPECT_EQ(display.str(), row.text);
  }
}

// Collects the texts of the table in a set, where equal ones collapse. The count allows for
// exactly one repeat, and the checks after it show which pair causes it. The texts come from the
// table, but the test above ties each of them to the library's own text, so the result holds for
// both.
TEST(SdkErrorTest, OnlyPermissionsAndReadOnlyShareAText) {
  // Holds std::string and not const char*, because a set of pointers would compare addresses, and
  // two literals with the same characters could then be counted as different.
  std::set<std::string> texts;
  for (const auto& row : kVariants) texts.insert(row.text);
  // 232 rows must leave 231 distinct texts. A second pair with a common text would leave 230, and
  // so would a third variant joining the existing pair, so a new variant needs a message of its
  // own.
  EXPECT_EQ(texts.size(), sdk_error_kind_count - 1);
  // The message alone cannot tell these two apart, so code must not work back from a text to a
  // kind.
  EXPECT_EQ(SdkError(SdkErrorKind::StoragePermissions).text(), SdkError(SdkErrorKind::StorageReadOnly).text());
  // The names do differ, so a log that needs to tell the two cases apart has to use name() and not
  // the displayed text.
  EXPECT_NE(SdkError(SdkErrorKind::StoragePermissions).name(), SdkError(SdkErrorKind::StorageReadOnly).name());
}

// Follows the variant that carries data through both printed forms. name() lists the bytes as
// decimal numbers, text() leaves them out, and a comparison with the bare kind looks past them.
TEST(SdkErrorTest, InboxClosedShowsItsBytesOnlyInTheDebugForm) {
  // The baseline with nothing in either list. Both lists still appear as empty brackets, so the
  // debug form of this variant keeps the same shape whether or not there are bytes.
  const auto empty = SdkError::websocket_protocol_inbox_closed({}, {});
  EXPECT_EQ(empty.name(), "WebsocketProtocolInboxClosed([], [])");
  // An error made from the bare kind must print the same as one built with two empty lists. Code
  // that has no bytes to supply can therefore use the kind directly.
  EXPECT_EQ(SdkError(SdkErrorKind::WebsocketProtocolInboxClosed).name(), "WebsocketProtocolInboxClosed([], [])");

  // The lists differ in length and content, so swapping them would show in the name. 0 and 255 are
  // the ends of the byte range and must appear as those numbers, neither as raw characters nor as
  // a negative value.
  const auto full = SdkError::websocket_protocol_inbox_closed({1, 2}, {0, 255, 7});
  EXPECT_EQ(full.name(), "WebsocketProtocolInboxClosed([1, 2], [0, 255, 7])");
  EXPECT_EQ(full.text(), "Websocket protocol inbox closed or does not exist");
  // Two errors of this kind with different bytes read the same to a user, so the contents can only
  // be found through name() or the accessors.
  EXPECT_EQ(empty.text(), full.text());
  // The error holds bytes and still equals the bare kind, so this comparison looks at the kind
  // only. Comparing two errors is stricter: the next test expects lists {1} and {2} to make them
  // unequal. Code that only asks which kind it has can compare with the enumerator, whatever data
  // came along.
  EXPECT_EQ(full, SdkErrorKind::WebsocketProtocolInboxClosed);
  // The accessor is called twice, once for begin and once for end. That only forms a valid range
  // because both calls refer to the same bytes held by the error, so the accessor must not be
  // changed to return a new container each time. The vector around it gives both sides the same
  // type to compare.
  EXPECT_EQ(std::vector<std::uint8_t>(full.inbox_closed_first().begin(), full.inbox_closed_first().end()),
            (std::vector<std::uint8_t>{1, 2}));
}

// Takes the bytes of the inbox variant through copy construction, copy assignment, replacement by
// a kind without data, and a move. The target must have the right contents after each step, and a
// copy must not share its storage with its source.
TEST(SdkErrorTest, CopiesOwnTheirBytesAndMovesLeaveNothingShared) {
  // One byte in each list, with different values, so the names checked later show both that the
  // bytes arrived and that they are in the right list.
  auto original = SdkError::websocket_protocol_inbox_closed({9}, {8});
  SdkError copy = original;
  // Equal contents are established first, so that the differing addresses on the next line speak
  // of a real copy and not of lost bytes.
  EXPECT_EQ(copy, original);
  // Different addresses mean that the copy has a buffer of its own. This needs a list that is not
  // empty: two empty ones might both report a null pointer, and the check would then say nothing.
  EXPECT_NE(copy.inbox_closed_first().data(), original.inbox_closed_first().data());

  // Starts from a kind without data, so the assignment that follows has to change the kind and
  // take on bytes at once.
  SdkError assigned = SdkErrorKind::StorageBusy;
  assigned = copy;
  EXPECT_EQ(assigned.name(), "WebsocketProtocolInboxClosed([9], [8])");
  // The reverse step: assigning a kind without data must also let go of the bytes held so far.
  // Otherwise the 9 would still be readable from an error that now says StorageBusy.
  assigned = SdkErrorKind::StorageBusy;
  // The accessor may be called on any kind shown here; for one without data it gives an empty
  // range and does not fail. This is also the check that the old bytes are gone.
  EXPECT_TRUE(assigned.inbox_closed_first().empty());
  EXPECT_EQ(assigned.name(), "StorageBusy");

  // Comes after the last use of original, because its contents can no longer be relied on once it
  // has been moved from. Only the target is checked; what the source then holds is left open.
  SdkError moved = std::move(original);
  EXPECT_EQ(moved.name(), "WebsocketProtocolInboxClosed([9], [8])");

  // The same kind with first lists {1} and {2}. Between two errors the data counts, so a
  // difference in one list is enough to make them unequal.
  EXPECT_NE(SdkError::websocket_protocol_inbox_closed({1}, {}), SdkError::websocket_protocol_inbox_closed({2}, {}));
  // Neither of these carries data, so the kind is all that can set them apart.
  EXPECT_NE(SdkError(SdkErrorKind::StorageBusy), SdkError(SdkErrorKind::StorageLocked));
}

// Checks the two outcomes of Result with a value type, and then that an error with data passes
// through a Result<void> intact.
TEST(SdkErrorTest, ResultCarriesOneError) {
  // The return type has to be written out. fail() is given only an error and says nothing about
  // the value type, so it is the declared Result<int> that the return statement converts to.
  auto failing = []() -> Result<int> { return fail(SdkErrorKind::TaskNotFound); };
  auto succeeding = []() -> Result<int> { return 7; };
  // Fatal, since error() on the next line may only be read when there is no value. Each call to
  // failing() makes a new Result, which is fine here because the lambda gives the same answer
  // every time.
  ASSERT_FALSE(failing().has_value());
  EXPECT_EQ(failing().error(), SdkErrorKind::TaskNotFound);
  // Dereferencing assumes success without testing for it. That holds here because the lambda has
  // no path that fails.
  EXPECT_EQ(*succeeding(), 7);

  // There is no value to return, yet the full error has to travel. fail() is given a complete
  // SdkError here and a bare kind above, so both forms must stay accepted.
  auto inbox = []() -> Result<void> { return fail(SdkError::websocket_protocol_inbox_closed({3}, {4})); };
  // The name is compared and not just the kind, because a comparison with the kind would still
  // pass if the bytes were lost on the way. Only ([3], [4]) shows that both lists came through in
  // order.
  EXPECT_EQ(inbox().error().name(), "WebsocketProtocolInboxClosed([3], [4])");
}

// Checks the mapping from SQLite status codes, which has three outcomes. A listed primary code
// gives its own storage variant, the codes for success give no error at all, and the other codes
// tried here give StorageUnknown. The numbers belong to SQLite's public interface and are written
// out, so the expectation does not depend on its macros.
TEST(SdkErrorTest, SqliteResultCodesMapToStorageVariants) {
  struct Case {
    // A signed int, the type in which SQLite returns its codes. The table uses the whole range,
    // including -1 and INT_MIN, to show that values SQLite does not define are handled as well.
    int code;
    // StorageUnknown is shared by many codes, while each of the other kinds in the table belongs
    // to exactly one.
    SdkErrorKind kind;
  };
  // SQLite keeps the primary code in the low eight bits of an extended one: 261 is 256 + 5, where
  // 5 is busy, and 2067 is 8 * 256 + 19, where 19 is constraint. Both must give StorageUnknown, so
  // the mapping may not mask the code first. 256 and 356 guard the other side: cut to eight bits
  // they would become 0 and 100 and pass for success. A caller that wants StorageBusy or
  // StorageConstraint has to pass the primary code.
  const Case cases[] = {
      {2, SdkErrorKind::StorageInternal},   {3, SdkErrorKind::StoragePermissions},
      {4, SdkErrorKind::StorageAbort},      {5, SdkErrorKind::StorageBusy},
      {6, SdkErrorKind::StorageLocked},     {7, SdkErrorKind::StorageNoMem},
      {8, SdkErrorKind::StorageReadOnly},   {9, SdkErrorKind::StorageInterrupt},
      {10, SdkErrorKind::StorageIOError},   {11, SdkErrorKind::StorageCorrupt},
      {12, SdkErrorKind::StorageNotFound},  {13, SdkErrorKind::StorageFull},
      {14, SdkErrorKind::StorageCantOpen},  {15, SdkErrorKind::StorageProtocol},
      {17, SdkErrorKind::StorageSchema},    {18, SdkErrorKind::StorageTooBig},
      {19, SdkErrorKind::StorageConstraint}, {20, SdkErrorKind::StorageMismatch},
      {21, SdkErrorKind::StorageMisuse},    {22, SdkErrorKind::StorageNoLFS},
      {23, SdkErrorKind::StorageAuth},      {25, SdkErrorKind::StorageRange},
      {26, SdkErrorKind::StorageNotADB},
      // SQLITE_ERROR, EMPTY, FORMAT, NOTICE, WARNING and anything unlisted.
      {1, SdkErrorKind::StorageUnknown},    {16, SdkErrorKind::StorageUnknown},
      {24, SdkErrorKind::StorageUnknown},   {27, SdkErrorKind::StorageUnknown},
      {28, SdkErrorKind::StorageUnknown},   {99, SdkErrorKind::StorageUnknown},
      {102, SdkErrorKind::StorageUnknown},
      // Extended codes keep their full value, so they never alias a primary code.
      {261, SdkErrorKind::StorageUnknown} /* SQLITE_BUSY_RECOVERY */,
      {2067, SdkErrorKind::StorageUnknown} /* SQLITE_CONSTRAINT_UNIQUE */,
      {256, SdkErrorKind::StorageUnknown},  {356, SdkErrorKind::StorageUnknown},
      {-1, SdkErrorKind::StorageUnknown},   {INT_MIN, SdkErrorKind::StorageUnknown},
      {INT_MAX, SdkErrorKind::StorageUnknown},
  };
  for (const auto& c : cases) {
    // Names the code in any failure below, since the rows share the same source lines and many of
    // them expect the same kind.
    SCOPED_TRACE(c.code);
    // The result is optional, and its sense is the reverse of a Result: a value means that
    // something went wrong, and no value means success.
    const auto mapped = SdkError::from_sqlite_status(c.code);
    // Every code in the table is an error, so a value must be there before it is dereferenced. The
    // check is fatal, which means that one row without a value ends the test and the later rows
    // are not tried.
    ASSERT_TRUE(mapped.has_value());
    // Compares with the bare kind, which is enough because none of the storage variants here
    // carries data.
    EXPECT_EQ(*mapped, c.kind);
  }
  // These are SQLITE_OK, SQLITE_ROW and SQLITE_DONE. The last two are not zero, yet they are
  // normal results of stepping a statement, so a plain test for a nonzero code would wrongly
  // report an error for each row read and each statement finished.
  for (int success : {0, 100, 101}) EXPECT_FALSE(SdkError::from_sqlite_status(success).has_value()) << success;
}

}  // namespace
}  // namespace vumo::core
