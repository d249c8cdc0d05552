/* A plain C11 caller of the credential exchange contents, parameter values, summaries and
 * anonymous messages: builds each content, carries it through the anonymous message's byte
 * form, reads it back, and has an independent scanner read the rendered QR code.
 *
 * Arguments: a scratch directory, the zbarimg program and the rsvg-convert program (empty when
 * not installed: the QR part is then skipped with exit code 77 after everything else ran).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_checks.h"
#include "vumo.h"

/* A discovery request (content type 4) with flags 0x8000000000000001, as URL-safe base64. */
static const char discovery_text[] =
    "EAQa4gEKIgoUAQIDBAUGBwgJCgsMDQ4PEBESExQQgOLPqgYYrOTPqgYSIQCrq6urq6urq6urq6urq6urq6urq6urq6urq6urq6ur"
    "qxp4AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK-2vcTL0tng5-71_AMKERgfJi00O0JJUFdeZWxzeoGIj5adpKuyucDHztXc4-rx"
    "-P8GDRQbIikwNz5FTFNaYWhvdn2Ei5KZoKeutbzDytHY3-bt9PsCCRAXHiUsMzpBIh9zZW5kLXRva2VuLQABAgMEBQYHCAkKCwwN"
    "Dg8QERITKIGAgICAgICAgAE";

/* Carries a content through the anonymous message's bytes and back. */
static vumo_message_content *through_bytes(const vumo_message_content *content) {
  /* The anonymous message is built from the content and then encoded, so the caller keeps its own
     content and still has to destroy it. The returned copy is a separate handle that the caller
     also destroys. It is NULL when decoding fails. */
  vumo_anonymous_message *message = vumo_anonymous_message_init(content);
  vumo_anonymous_message *decoded = NULL;
  vumo_bytes_buffer *bytes = NULL;
  vumo_message_content *copy = NULL;
  CHECK(vumo_anonymous_message_encode(message, &bytes) == STATUS_OK);
  CHECK(vumo_anonymous_message_decode(&decoded, vumo_bytes_buffer_buf(bytes), vumo_bytes_buffer_len(bytes)) == STATUS_OK);
  /* A failed decode leaves the handle at its initial NULL, so the id comparison and the read of
     the content are both skipped. An id is a fixed 20 bytes without a terminator, which is why it
     is compared with memcmp and not strcmp. */
  if (decoded != NULL) {
    CHECK(memcmp(vumo_anonymous_message_id(decoded), vumo_anonymous_message_id(message), 20) == 0);
    copy = vumo_anonymous_message_message_content(decoded);
  }
  /* The encoded bytes and both messages go before the copy is returned, so the callers' checks
     also prove that a decoded content doesn't depend on the message it came from. */
  vumo_bytes_buffer_destroy(bytes);
  vumo_anonymous_message_destroy(decoded);
  vumo_anonymous_message_destroy(message);
  return copy;
}

/* Compares a content's summary with what is known from elsewhere: the type and the number of
   descriptions come from the caller, and the id comes from an anonymous message built here from
   the same content. The summary must therefore carry the same 20-byte id that a receiver of the
   message would see. */
static void check_summary(const vumo_message_content *content, vumo_message_content_type type, size_t descriptions) {
  vumo_message_content_summary *summary = NULL;
  vumo_anonymous_message *message = vumo_anonymous_message_init(content);
  CHECK(vumo_message_content_summary_of(content, &summary) == STATUS_OK);
  if (summary == NULL) return;
  CHECK(vumo_message_content_summary_type_of(summary) == type);
  CHECK(memcmp(vumo_message_content_summary_id(summary), vumo_anonymous_message_id(message), 20) == 0);
  {
    vumo_collection_message_content_summary_description *list = vumo_message_content_summary_descriptions(summary);
    /* The count is also the first index past the end, and reading there must give NULL. With one
       description, index 0 is valid and index 1 gives NULL; with none, index 0 already gives NULL. */
    CHECK(vumo_collection_message_content_summary_description_len(list) == descriptions);
    CHECK(vumo_collection_message_content_summary_description_at(list, descriptions) == NULL);
    vumo_collection_message_content_summary_description_destroy(list);
  }
  vumo_anonymous_message_destroy(message);
  vumo_message_content_summary_destroy(summary);
}

/* Creates one value of each scalar kind, plus bytes and a string, and reads each back through its
   own accessor. It then checks that an accessor of another kind refuses the value. The string
   array kind is created and read in test_verification_contents. */
static void test_parameter_values(void) {
  const uint8_t raw[3] = {1, 2, 3};
  vumo_message_content_parameter_value *values[13];
  vumo_bytes_buffer *bytes = NULL;
  vumo_string_buffer *text = NULL;
  size_t i;
  /* The position in this table is significant: the loop below takes the index as the expected
     enumerator of the value type. An entry that is moved or inserted must follow the order of the
     enum, and the indexes used in the accessor checks have to move with it. */
  values[0] = vumo_message_content_parameter_value_bytes_create(raw, sizeof raw);
  /* The two bytes c3 a9 are one non-ASCII character in UTF-8, so this string has four characters
     in five bytes. It shows that multi-byte text comes back byte for byte. */
  values[1] = vumo_message_content_parameter_value_string_create("caf\xc3\xa9");
  values[2] = vumo_message_content_parameter_value_bool_create(true);
  values[3] = vumo_message_content_parameter_value_int8_create(-8);
  values[4] = vumo_message_content_parameter_value_int16_create(-2);
  values[5] = vumo_message_content_parameter_value_int32_create(-32);
  /* The integer cases lean on the edges of their ranges: the smallest int64 here, and the largest
     uint16 and uint64 below. 200 doesn't fit in an int8 and 4000000000 doesn't fit in an int32, so
     reading either through a signed type of the same width would show up as a wrong number. */
  values[6] = vumo_message_content_parameter_value_int64_create(INT64_MIN);
  values[7] = vumo_message_content_parameter_value_uint8_create(200);
  values[8] = vumo_message_content_parameter_value_uint16_create(65535);
  values[9] = vumo_message_content_parameter_value_uint32_create(4000000000u);
  values[10] = vumo_message_content_parameter_value_uint64_create(UINT64_MAX);
  /* 1.5 and -0.25 have exact binary representations, so the checks further down can compare with
     == and need no tolerance. A value such as 0.1 would make the float32 comparison depend on
     rounding. */
  values[11] = vumo_message_content_parameter_value_float32_create(1.5f);
  values[12] = vumo_message_content_parameter_value_float64_create(-0.25);
  for (i = 0; i < 13; ++i) CHECK(vumo_message_content_parameter_value_type_of(values[i]) == (vumo_message_content_parameter_value_type)i);

  /* The accessors for bytes and strings return buffers of their own, which are destroyed
     separately from the values at the end. The numeric accessors return plain numbers and leave
     nothing to release. */
  bytes = vumo_message_content_parameter_value_as_bytes(values[0]);
  CHECK(bytes != NULL);
  CHECK(vumo_bytes_buffer_len(bytes) == 3 && memcmp(vumo_bytes_buffer_buf(bytes), raw, 3) == 0);
  text = vumo_message_content_parameter_value_as_string(values[1]);
  CHECK(text != NULL && strcmp(vumo_string_buffer_ptr(text), "caf\xc3\xa9") == 0);
  CHECK(vumo_message_content_parameter_value_as_bool(values[2]));
  CHECK(vumo_message_content_parameter_value_as_int8(values[3]) == -8);
  CHECK(vumo_message_content_parameter_value_as_int16(values[4]) == -2);
  CHECK(vumo_message_content_parameter_value_as_int32(values[5]) == -32);
  CHECK(vumo_message_content_parameter_value_as_int64(values[6]) == INT64_MIN);
  CHECK(vumo_message_content_parameter_value_as_uint8(values[7]) == 200);
  CHECK(vumo_message_content_parameter_value_as_uint16(values[8]) == 65535);
  CHECK(vumo_message_content_parameter_value_as_uint32(values[9]) == 4000000000u);
  CHECK(vumo_message_content_parameter_value_as_uint64(values[10]) == UINT64_MAX);
  CHECK(vumo_message_content_parameter_value_as_float32(values[11]) == 1.5f);
  CHECK(vumo_message_content_parameter_value_as_float64(values[12]) == -0.25);
  /* No conversion between kinds. */
  CHECK(vumo_message_content_parameter_value_as_int32(values[4]) == 0);
  /* Even a conversion that would lose nothing is refused: 1.5 fits a float64 exactly, yet the
     result is 0.0. Numeric accessors answer a wrong kind with zero, so a caller must look at the
     type first to tell a stored zero from a mismatch. */
  CHECK(vumo_message_content_parameter_value_as_float64(values[11]) == 0.0);
  /* Accessors that return a handle answer a wrong kind with NULL. A string isn't handed out as its
     raw bytes, nor as an array with one element. */
  CHECK(vumo_message_content_parameter_value_as_bytes(values[1]) == NULL);
  CHECK(vumo_message_content_parameter_value_as_array_string(values[1]) == NULL);
  /* The byte ff never occurs in valid UTF-8, so no value is created. There is nothing to release
     for this call. */
  CHECK(vumo_message_content_parameter_value_string_create("bad \xff") == NULL);

  vumo_bytes_buffer_destroy(bytes);
  vumo_string_buffer_destroy(text);
  for (i = 0; i < 13; ++i) vumo_message_content_parameter_value_destroy(values[i]);
}

/* Expects exactly two types in the given order and then destroys the collection, so callers pass a
   getter's result straight in and must not use or destroy it afterwards. The strings read by index
   are not released one by one; they are compared before the collection goes. */
static void check_types(vumo_collection_credential_type *types, const char *first, const char *second) {
  CHECK(types != NULL && vumo_collection_credential_type_len(types) == 2);
  CHECK(strcmp(vumo_collection_credential_type_at(types, 0), first) == 0);
  CHECK(strcmp(vumo_collection_credential_type_at(types, 1), second) == 0);
  vumo_collection_credential_type_destroy(types);
}

/* Builds a request and a response that answers it, then reads both back from their byte form. The
   request comes first because the response needs the request's id, and request_message stays alive
   to the end because the same id is compared again after decoding. */
static void test_presentation_contents(void) {
  vumo_message_content_credential_presentation_request_builder *request_builder =
      vumo_message_content_credential_presentation_request_builder_init();
  vumo_message_content_credential_presentation_response_builder *response_builder =
      vumo_message_content_credential_presentation_response_builder_init();
  vumo_collection_credential_presentation_detail_parameter *parameters =
      vumo_collection_credential_presentation_detail_parameter_init();
  /* The empty claim value is deliberate input for the read-back below: it must arrive as an empty
     string and must not turn the parameter into a missing one or a NULL value. */
  vumo_credential_presentation_detail_parameter *parameter =
      vumo_credential_presentation_detail_parameter_init(OPERATOR_NOT_EQUALS, "emailAddress", "");
  vumo_message_content *request = NULL, *response = NULL, *failed = NULL, *received = NULL;
  vumo_anonymous_message *request_message = NULL;
  vumo_collection_presentation_type *presentation_types = vumo_collection_presentation_type_init();
  vumo_collection_credential_type *credential_types = vumo_collection_credential_type_init();
  vumo_collection_presentation_type_append(presentation_types, "VerifiablePresentation");
  vumo_collection_credential_type_append(credential_types, "VerifiableCredential");
  vumo_collection_credential_type_append(credential_types, "EmailCredential");
  vumo_message_content_credential_presentation_request_builder_presentation_type(request_builder, presentation_types);

  /* The byte c0 can't occur in valid UTF-8, so a claim field that starts with it yields no
     parameter. The NULL result needs no cleanup. */
  CHECK(vumo_credential_presentation_detail_parameter_init(OPERATOR_EQUALS, "\xc0", "x") == NULL);
  /* Appending doesn't hand over the parameter: both the parameter and the collection are destroyed
     separately at the end of this function. The same holds for the type collections passed to the
     builder. */
  vumo_collection_credential_presentation_detail_parameter_append(parameters, parameter);
  CHECK(vumo_collection_credential_presentation_detail_parameter_len(parameters) == 1);
  /* One call adds one detail, made of a list of credential types and a list of parameters. That
     single detail is why the summary is expected to have one description and why the decoded
     request has a details collection of length 1. */
  vumo_message_content_credential_presentation_request_builder_details(request_builder, credential_types, parameters);
  vumo_message_content_credential_presentation_request_builder_expires(request_builder, 1900000000);
  CHECK(vumo_message_content_credential_presentation_request_builder_finish(request_builder, &request) == STATUS_OK);
  check_summary(request, CONTENT_CREDENTIAL_PRESENTATION_REQUEST, 1);
  request_message = vumo_anonymous_message_init(request);

  /* The answered id comes first, then a named status. */
  CHECK(vumo_message_content_credential_presentation_response_builder_finish(response_builder, &failed) ==
        STATUS_MESSAGE_RESPONSE_RESPONSE_TO_MISSING);
  vumo_message_content_credential_presentation_response_builder_response_to(response_builder,
                                                                           vumo_anonymous_message_id(request_message));
  CHECK(vumo_message_content_credential_presentation_response_builder_finish(response_builder, &failed) ==
        STATUS_MESSAGE_RESPONSE_STATUS_MISSING);
  /* Setting the status to unknown counts as not setting it, so finish reports the same missing
     status as before. A response therefore can't be built without a definite outcome. */
  vumo_message_content_credential_presentation_response_builder_status(response_builder, RESPONSE_STATUS_UNKNOWN);
  CHECK(vumo_message_content_credential_presentation_response_builder_finish(response_builder, &failed) ==
        STATUS_MESSAGE_RESPONSE_STATUS_MISSING);
  /* Three refused calls have been given this pointer by now, and none may have written to it. A
     caller can rely on the output staying NULL after an error. */
  CHECK(failed == NULL);
  /* The same builder is used on after the refused calls. A failed finish keeps the answered id
     that was set earlier, so only the status has to be replaced before finish succeeds. */
  vumo_message_content_credential_presentation_response_builder_status(response_builder, RESPONSE_STATUS_NOT_FOUND);
  vumo_message_content_credential_presentation_response_builder_error_message(response_builder, "no e-mail credential");
  CHECK(vumo_message_content_credential_presentation_response_builder_finish(response_builder, &response) == STATUS_OK);
  /* This response carries no presentations, so its summary lists no descriptions. The summary
     itself must still exist, with the right type and id. */
  check_summary(response, CONTENT_CREDENTIAL_PRESENTATION_RESPONSE, 0);

  received = through_bytes(request);
  {
    vumo_message_content_credential_presentation_request *read = NULL;
    vumo_collection_presentation_type *types = NULL;
    vumo_collection_credential_presentation_detail *details = NULL;
    vumo_credential_presentation_detail *detail = NULL;
    vumo_collection_credential_presentation_detail_parameter *read_parameters = NULL;
    vumo_credential_presentation_detail_parameter *read_parameter = NULL;
    vumo_string_buffer *field = NULL, *value = NULL;
    vumo_collection_verifiable_presentation *proof = NULL;
    CHECK(vumo_message_content_as_credential_presentation_request(received, &read) == STATUS_OK);
    CHECK(vumo_message_content_credential_presentation_request_expires(read) == 1900000000);
    types = vumo_message_content_credential_presentation_request_presentation_type(read);
    CHECK(vumo_collection_presentation_type_len(types) == 1);
    CHECK(strcmp(vumo_collection_presentation_type_at(types, 0), "VerifiablePresentation") == 0);
    details = vumo_message_content_credential_presentation_request_details(read);
    CHECK(vumo_collection_credential_presentation_detail_len(details) == 1);
    detail = vumo_collection_credential_presentation_detail_at(details, 0);
    /* The helper destroys the collection it is given, which is why the cleanup at the end of this
       block has no line for the credential types. */
    check_types(vumo_credential_presentation_detail_credential_type(detail), "VerifiableCredential", "EmailCredential");
    read_parameters = vumo_credential_presentation_detail_parameters(detail);
    read_parameter = vumo_collection_credential_presentation_detail_parameter_at(read_parameters, 0);
    /* The operator is checked as "not equals" because a decoder that lost it and fell back to a
       plain "equals" would reverse the meaning of the request. */
    CHECK(vumo_credential_presentation_detail_parameter_comparison_operator(read_parameter) == OPERATOR_NOT_EQUALS);
    field = vumo_credential_presentation_detail_parameter_claim_field(read_parameter);
    value = vumo_credential_presentation_detail_parameter_claim_value(read_parameter);
    CHECK(strcmp(vumo_string_buffer_ptr(field), "emailAddress") == 0 && strcmp(vumo_string_buffer_ptr(value), "") == 0);
    /* No proof was added to the request, yet the getter returns a collection and not NULL. Callers
       can ask for its length without a separate test, but they still have to destroy it. */
    proof = vumo_message_content_credential_presentation_request_proof(read);
    CHECK(proof != NULL);
    /* Each getter and each indexed read above that returned a handle has its own release here: the
       detail and its collection are separate, as are the parameter and its collection. The type
       strings read by index have none. */
    vumo_collection_verifiable_presentation_destroy(proof);
    vumo_string_buffer_destroy(field);
    vumo_string_buffer_destroy(value);
    vumo_credential_presentation_detail_parameter_destroy(read_parameter);
    vumo_collection_credential_presentation_detail_parameter_destroy(read_parameters);
    vumo_credential_presentation_detail_destroy(detail);
    vumo_collection_credential_presentation_detail_destroy(details);
    vumo_collection_presentation_type_destroy(types);
    vumo_message_content_credential_presentation_request_destroy(read);
  }
  /* The variable is reused for the response, so the decoded request has to be released first or
     its handle would be lost. */
  vumo_message_content_destroy(received);
  received = through_bytes(response);
  {
    vumo_message_content_credential_presentation_response *read = NULL;
    vumo_collection_verifiable_presentation *presentations = NULL;
    CHECK(vumo_message_content_as_credential_presentation_response(received, &read) == STATUS_OK);
    /* The response must name the request by the id that the request's own anonymous message
       carries. This is how a requester matches an answer to its question, so the id has to survive
       encoding unchanged. */
    CHECK(memcmp(vumo_message_content_credential_presentation_response_response_to(read),
                 vumo_anonymous_message_id(request_message), 20) == 0);
    CHECK(vumo_message_content_credential_presentation_response_status(read) == RESPONSE_STATUS_NOT_FOUND);
    CHECK(strcmp(vumo_message_content_credential_presentation_response_error_message(read), "no e-mail credential") == 0);
    presentations = vumo_message_content_credential_presentation_response_verifiable_presentations(read);
    CHECK(presentations != NULL);
    vumo_collection_verifiable_presentation_destroy(presentations);
    vumo_message_content_credential_presentation_response_destroy(read);
  }
  vumo_collection_presentation_type_destroy(presentation_types);
  vumo_collection_credential_type_destroy(credential_types);
  vumo_message_content_destroy(received);
  vumo_anonymous_message_destroy(request_message);
  vumo_message_content_destroy(request);
  vumo_message_content_destroy(response);
  vumo_credential_presentation_detail_parameter_destroy(parameter);
  vumo_collection_credential_presentation_detail_parameter_destroy(parameters);
  vumo_message_content_credential_presentation_response_builder_destroy(response_builder);
  vumo_message_content_credential_presentation_request_builder_destroy(request_builder);
}

/* Covers the verification pair in the same way as the presentation pair, with typed parameters in
   place of claim comparisons. The parameters are chosen to show that the kind of a value, its
   order among the others and the elements of an array survive the byte form. */
static void test_verification_contents(void) {
  vumo_message_content_credential_verification_request_builder *request_builder =
      vumo_message_content_credential_verification_request_builder_init();
  vumo_message_content_credential_verification_response_builder *response_builder =
      vumo_message_content_credential_verification_response_builder_init();
  vumo_message_content_parameter_value *age = vumo_message_content_parameter_value_int16_create(-2);
  vumo_message_content_parameter_value *name = vumo_message_content_parameter_value_string_create("Ada");
  vumo_message_content *request = NULL, *response = NULL, *received = NULL;
  vumo_anonymous_message *request_message = NULL;
  vumo_collection_credential_type *credential_types = vumo_collection_credential_type_init();
  vumo_collection_string_buffer *names = vumo_collection_string_buffer_init();
  vumo_message_content_parameter_value *array = NULL;
  vumo_collection_credential_type_append(credential_types, "VerifiableCredential");
  vumo_collection_credential_type_append(credential_types, "AgeCredential");
  vumo_collection_string_buffer_append(names, "a");
  vumo_collection_string_buffer_append(names, "b");
  /* The array is made from the collection, but the collection is still destroyed on its own at the
     end, as are the values given to the builder. None of these calls takes over its argument. */
  array = vumo_message_content_parameter_value_array_string_create(names);
  vumo_message_content_credential_verification_request_builder_credential_type(request_builder, credential_types);
  /* The order of these calls is checked after decoding: "names", "age", "name". Sorted keys would
     come back as "age", "name", "names", so the test would notice a container that reorders them. */
  vumo_message_content_credential_verification_request_builder_parameter(request_builder, "names", array);
  vumo_message_content_credential_verification_request_builder_parameter(request_builder, "age", age);
  /* This key isn't valid UTF-8. The call reports nothing, and the parameter is left out without
     spoiling the builder: finish still succeeds and the decoded request has three parameters from
     four calls. The same value is then added under a valid key, so it stays usable after the
     refusal. */
  vumo_message_content_credential_verification_request_builder_parameter(request_builder, "bad \xff", name);
  vumo_message_content_credential_verification_request_builder_parameter(request_builder, "name", name);
  vumo_message_content_credential_verification_request_builder_require_integrity(request_builder);
  /* Zero is an ordinary input here and must read back as zero, not be replaced by a default time. */
  vumo_message_content_credential_verification_request_builder_expires(request_builder, 0);
  CHECK(vumo_message_content_credential_verification_request_builder_finish(request_builder, &request) == STATUS_OK);
  check_summary(request, CONTENT_CREDENTIAL_VERIFICATION_REQUEST, 1);
  request_message = vumo_anonymous_message_init(request);

  vumo_message_content_credential_verification_response_builder_response_to(response_builder,
                                                                           vumo_anonymous_message_id(request_message));
  vumo_message_content_credential_verification_response_builder_status(response_builder, RESPONSE_STATUS_CONFLICT);
  CHECK(vumo_message_content_credential_verification_response_builder_finish(response_builder, &response) == STATUS_OK);
  check_summary(response, CONTENT_CREDENTIAL_VERIFICATION_RESPONSE, 0);

  received = through_bytes(request);
  {
    vumo_message_content_credential_verification_request *read = NULL;
    vumo_collection_credential_verification_parameter *parameters = NULL;
    vumo_credential_verification_parameter *parameter = NULL;
    vumo_message_content_parameter_value *value = NULL;
    vumo_collection_string_buffer *strings = NULL;
    vumo_collection_credential_verification_evidence *evidence = NULL;
    vumo_collection_verifiable_presentation *proof = NULL;
    vumo_string_buffer *second = NULL;
    CHECK(vumo_message_content_as_credential_verification_request(received, &read) == STATUS_OK);
    CHECK(vumo_message_content_credential_verification_request_expires(read) == 0);
    check_types(vumo_message_content_credential_verification_request_credential_type(read), "VerifiableCredential",
                "AgeCredential");
    parameters = vumo_message_content_credential_verification_request_parameters(read);
    CHECK(vumo_collection_credential_verification_parameter_len(parameters) == 3);
    parameter = vumo_collection_credential_verification_parameter_at(parameters, 0);
    CHECK(strcmp(vumo_credential_verification_parameter_parameter_key(parameter), "names") == 0);
    value = vumo_credential_verification_parameter_value(parameter);
    strings = vumo_message_content_parameter_value_as_array_string(value);
    CHECK(vumo_collection_string_buffer_len(strings) == 2);
    second = vumo_collection_string_buffer_at(strings, 1);
    CHECK(strcmp(vumo_string_buffer_ptr(second), "b") == 0);
    /* Unlike the credential type strings, an element of this collection comes back as a string
       buffer of its own and needs its own release, besides that of the collection. */
    vumo_string_buffer_destroy(second);
    vumo_collection_string_buffer_destroy(strings);
    vumo_message_content_parameter_value_destroy(value);
    vumo_credential_verification_parameter_destroy(parameter);
    /* One variable serves for the three parameters in turn, and likewise for their values, so each
       handle is destroyed before the next one is read. */
    parameter = vumo_collection_credential_verification_parameter_at(parameters, 1);
    CHECK(strcmp(vumo_credential_verification_parameter_parameter_key(parameter), "age") == 0);
    value = vumo_credential_verification_parameter_value(parameter);
    /* The type is checked before the number. A decoder that widened the small integer to another
       kind would fail here, and because accessors don't convert, the int16 accessor would then
       return 0 and not -2. */
    CHECK(vumo_message_content_parameter_value_type_of(value) == PARAMETER_VALUE_INT16);
    CHECK(vumo_message_content_parameter_value_as_int16(value) == -2);
    vumo_message_content_parameter_value_destroy(value);
    vumo_credential_verification_parameter_destroy(parameter);
    parameter = vumo_collection_credential_verification_parameter_at(parameters, 2);
    CHECK(strcmp(vumo_credential_verification_parameter_parameter_key(parameter), "name") == 0);
    vumo_credential_verification_parameter_destroy(parameter);
    evidence = vumo_message_content_credential_verification_request_evidence(read);
    /* No evidence was added, so the collection is empty. As with the proof, the handle exists and
       has to be destroyed. */
    CHECK(vumo_collection_credential_verification_evidence_len(evidence) == 0);
    proof = vumo_message_content_credential_verification_request_proof(read);
    CHECK(proof != NULL);
    vumo_collection_verifiable_presentation_destroy(proof);
    vumo_collection_credential_verification_evidence_destroy(evidence);
    vumo_collection_credential_verification_parameter_destroy(parameters);
    vumo_message_content_credential_verification_request_destroy(read);
  }
  vumo_message_content_destroy(received);
  received = through_bytes(response);
  {
    vumo_message_content_credential_verification_response *read = NULL;
    vumo_collection_verifiable_credential *credentials = NULL;
    CHECK(vumo_message_content_as_credential_verification_response(received, &read) == STATUS_OK);
    CHECK(memcmp(vumo_message_content_credential_verification_response_response_to(read),
                 vumo_anonymous_message_id(request_message), 20) == 0);
    CHECK(vumo_message_content_credential_verification_response_status(read) == RESPONSE_STATUS_CONFLICT);
    /* No error text was set on this response. It reads back as an empty string and not as NULL, so
       a caller can pass the result to string functions directly. test_verification_error covers
       the case with a text. */
    CHECK(strcmp(vumo_message_content_credential_verification_response_error_message(read), "") == 0);
    credentials = vumo_message_content_credential_verification_response_verifiable_credentials(read);
    CHECK(credentials != NULL);
    vumo_collection_verifiable_credential_destroy(credentials);
    vumo_message_content_credential_verification_response_destroy(read);
  }
  vumo_message_content_parameter_value_destroy(array);
  vumo_collection_string_buffer_destroy(names);
  vumo_collection_credential_type_destroy(credential_types);
  vumo_message_content_destroy(received);
  vumo_anonymous_message_destroy(request_message);
  vumo_message_content_destroy(request);
  vumo_message_content_destroy(response);
  vumo_message_content_parameter_value_destroy(age);
  vumo_message_content_parameter_value_destroy(name);
  vumo_message_content_credential_verification_response_builder_destroy(response_builder);
  vumo_message_content_credential_verification_request_builder_destroy(request_builder);
}

/* The error text of a verification response, carried through the byte form (the proofs,
   presentations, credentials and evidence these kinds carry are signed or encrypted by an
   account: values_credentials_c_test carries them). */
static void test_verification_error(void) {
  vumo_message_content_credential_verification_request_builder *request_builder =
      vumo_message_content_credential_verification_request_builder_init();
  vumo_message_content_credential_verification_response_builder *response_builder =
      vumo_message_content_credential_verification_response_builder_init();
  /* This helper returns a ready collection of types that the caller owns, so it is destroyed below
     like one built by hand. */
  vumo_collection_credential_type *credential_types = vumo_credential_type_email();
  vumo_message_content *request = NULL, *response = NULL, *received = NULL;
  vumo_message_content_credential_verification_request_builder_credential_type(request_builder, credential_types);
  /* Only the credential types are set: a verification request finishes without parameters,
     evidence or an expiry time. */
  CHECK(vumo_message_content_credential_verification_request_builder_finish(request_builder, &request) == STATUS_OK);

  vumo_message_content_credential_verification_response_builder_response_to(response_builder,
                                                                           vumo_message_content_id(request));
  vumo_message_content_credential_verification_response_builder_status(response_builder, RESPONSE_STATUS_FORBIDDEN);
  vumo_message_content_credential_verification_response_builder_error_message(response_builder, "not allowed");
  CHECK(vumo_message_content_credential_verification_response_builder_finish(response_builder, &response) == STATUS_OK);
  received = through_bytes(response);
  {
    vumo_message_content_credential_verification_response *read = NULL;
    CHECK(vumo_message_content_as_credential_verification_response(received, &read) == STATUS_OK);
    /* The id is taken directly from the request content here, without wrapping it in an anonymous
       message as the other tests do. The request must stay alive until this comparison is done. */
    CHECK(memcmp(vumo_message_content_credential_verification_response_response_to(read),
                 vumo_message_content_id(request), 20) == 0);
    CHECK(vumo_message_content_credential_verification_response_status(read) == RESPONSE_STATUS_FORBIDDEN);
    CHECK(strcmp(vumo_message_content_credential_verification_response_error_message(read), "not allowed") == 0);
    vumo_message_content_credential_verification_response_destroy(read);
  }
  vumo_message_content_destroy(received);
  vumo_message_content_destroy(response);
  vumo_message_content_destroy(request);
  vumo_collection_credential_type_destroy(credential_types);
  vumo_message_content_credential_verification_response_builder_destroy(response_builder);
  vumo_message_content_credential_verification_request_builder_destroy(request_builder);
}

/* Writes the whole buffer and returns 1 only if it all reached the file, else 0. The binary mode
   keeps newline bytes as they are on platforms that translate text files. */
static int write_file(const char *path, const void *data, size_t len) {
  FILE *file = fopen(path, "wb");
  size_t written;
  if (file == NULL) return 0;
  written = fwrite(data, 1, len, file);
  /* fclose stands first in the condition so that the file is closed even after a short write. Its
     result matters too, since buffered data may fail to reach the disk only at this point. */
  return fclose(file) == 0 && written == len;
}

/* What zbarimg read from `image`, compared with the envelope bytes. */
static void check_scan(const char *zbarimg, const char *image, const char *scratch, const vumo_bytes_buffer *envelope) {
  char command[2048], output[1024];
  static unsigned char scanned[8192];
  size_t len = 0;
  FILE *file;
  sprintf(output, "%s/values_content2_scan.out", scratch);
  /* The options make the output comparable byte for byte: --raw drops the symbol type prefix, -q
     the statistics, and -Sbinary keeps the data from being converted as text. The shell redirects
     the output to a file, and the quotes keep paths with spaces whole. */
  sprintf(command, "\"%s\" --nodbus --raw -q --oneshot -Sbinary \"%s\" > \"%s\"", zbarimg, image, output);
  CHECK(system(command) == 0);
  file = fopen(output, "rb");
  CHECK(file != NULL);
  if (file == NULL) return;
  len = fread(scanned, 1, sizeof scanned, file);
  fclose(file);
  /* zbarimg ends its output with a newline of its own. */
  if (len == vumo_bytes_buffer_len(envelope) + 1 && scanned[len - 1] == '\n') --len;
  /* The two checks are separate so that a wrong length is reported as such. The second repeats the
     length test to keep memcmp within the envelope. For the 242-byte envelope, zbarimg's output
     has 243 bytes, and the added newline is dropped only because the surplus is exactly one. */
  CHECK(len == vumo_bytes_buffer_len(envelope));
  CHECK(len == vumo_bytes_buffer_len(envelope) && memcmp(scanned, vumo_bytes_buffer_buf(envelope), len) == 0);
}

/* The Unicode rendering drawn as a plain PBM image, four pixels per module. */
static int unicode_to_pbm(const uint8_t *text, size_t len, const char *path) {
  /* One cell per module, where 1 is light and 0 is dark. Each character of the text stands for two
     modules, one above the other, so a line of text fills two rows. Being static, the array starts
     out zeroed, so a cell that is never written counts as dark. */
  static unsigned char light[400][400];
  int rows = 0, columns = 0, column = 0, x, y;
  size_t i = 0;
  FILE *file;
  while (i < len) {
    int upper, lower;
    if (text[i] == '\n') {
      ++i;
      rows += 2;
      column = 0;
      continue;
    }
    if (text[i] == ' ') {
      /* A space paints nothing, so both of its modules are dark. The drawn blocks are the light
         part, the reverse of ink on paper. */
      upper = 0, lower = 0, i += 1;
    } else if (i + 2 < len && text[i] == 0xe2 && text[i + 1] == 0x96) {
      /* The block characters are three bytes in UTF-8: e2 96 80 is the upper half, e2 96 84 the
         lower half and e2 96 88 the full block. The upper half alone gives light over dark, and
         the full block makes both modules light. */
      upper = text[i + 2] == 0x80 || text[i + 2] == 0x88;
      lower = text[i + 2] == 0x84 || text[i + 2] == 0x88;
      i += 3;
    } else {
      return 0;
    }
    /* A character writes to this row and the next, so both must lie inside the 400 by 400 array. A
       larger code is refused and not cut off, since a cropped picture couldn't be scanned. */
    if (column >= 400 || rows + 1 >= 400) return 0;
    light[rows][column] = (unsigned char)upper;
    light[rows + 1][column] = (unsigned char)lower;
    if (++column > columns) columns = column;
  }
  /* The loop adds rows only at a newline, so the two rows of the last line, which has none after
     it, are counted here. */
  rows += 2;
  file = fopen(path, "w");
  if (file == NULL) return 0;
  /* P1 marks the plain text form of PBM, followed by the width and height in pixels. A code 50
     modules wide would be written 200 pixels wide. */
  fprintf(file, "P1\n%d %d\n", columns * 4, rows * 4);
  for (y = 0; y < rows * 4; ++y) {
    /* Integer division repeats each module over four pixels in both directions: x from 0 to 3
       reads column 0, and 4 to 7 reads column 1. In PBM a 1 is black, so light modules are written
       as 0. */
    for (x = 0; x < columns * 4; ++x) fputs(light[y / 4][x / 4] ? "0 " : "1 ", file);
    fputc('\n', file);
  }
  return fclose(file) == 0;
}

/* Returns 0 when the scan ran, 77 when the scanner is missing. */
static int test_anonymous_message(const char *scratch, const char *zbarimg, const char *rsvg_convert) {
  vumo_anonymous_message *message = NULL, *padded = NULL, *bad = NULL;
  vumo_string_buffer *text = NULL;
  vumo_bytes_buffer *envelope = NULL, *svg = NULL, *unicode = NULL;
  vumo_message_content *content = NULL;
  /* The size of the literal already includes its terminator, so the padded copy needs one byte
     more for the "=". The extra two bytes leave room to spare. */
  char path[1024], command[4096], with_padding[sizeof discovery_text + 2];
  int scanned = 0;

  CHECK(vumo_anonymous_message_decode_from_string(&message, discovery_text) == STATUS_OK);
  /* Returning 0 here doesn't hide the failure: the check above has counted it, and main looks at
     that count before it uses this result. */
  if (message == NULL) return 0;
  CHECK(vumo_anonymous_message_flags(message) == UINT64_C(0x8000000000000001));
  /* A mask matches only if all its bits are set. The flags hold bit 63 and bit 0, so mask 1
     matches, while mask 3 fails because bit 1 is missing. Mask 0 asks for nothing and therefore
     matches. */
  CHECK(vumo_anonymous_message_has_flags(message, 1) && vumo_anonymous_message_has_flags(message, 0));
  CHECK(!vumo_anonymous_message_has_flags(message, 3));
  CHECK(vumo_anonymous_message_id(message)[0] == 1 && vumo_anonymous_message_id(message)[19] == 20);
  CHECK(vumo_anonymous_message_encode_as_string(message, &text) == STATUS_OK);
  CHECK(text != NULL && strcmp(vumo_string_buffer_ptr(text), discovery_text) == 0);
  /* 242 bytes end in two, so the padded text ends in one "=". */
  sprintf(with_padding, "%s=", discovery_text);
  /* Both forms of the text are accepted, while encoding yields the unpadded one. The 242 bytes
     make 80 groups of three, or 320 characters, and the last two bytes add three more: 323
     characters, or 324 with the "=". */
  CHECK(vumo_anonymous_message_decode_from_string(&padded, with_padding) == STATUS_OK);
  /* Each kind of bad input has its own status. "%" is valid text but outside the base64 alphabet,
     ff isn't valid UTF-8 at all, and an empty buffer decodes to a message with no known content.
     In none of the three cases may the output be set. */
  CHECK(vumo_anonymous_message_decode_from_string(&bad, "abc%def") == STATUS_MESSAGE_ENCODING_INVALID);
  CHECK(vumo_anonymous_message_decode_from_string(&bad, "abc\xff") == STATUS_PARAMETER_INVALID_UTF8);
  CHECK(vumo_anonymous_message_decode(&bad, (const uint8_t *)"", 0) == STATUS_MESSAGE_CONTENT_UNKNOWN);
  CHECK(bad == NULL);

  /* A content of the message is a copy that outlives it. */
  if (padded == NULL) return 0;
  content = vumo_anonymous_message_message_content(padded);
  vumo_anonymous_message_destroy(padded);
  {
    vumo_message_content_summary *summary = NULL;
    /* A discovery request has no summary. That is reported as a status of its own, and the output
       stays NULL, so callers that display summaries must expect this for some contents. */
    CHECK(vumo_message_content_summary_of(content, &summary) == STATUS_MESSAGE_CONTENT_SUMMARY_NOT_SUPPORTED);
    CHECK(summary == NULL);
  }

  CHECK(vumo_anonymous_message_encode(message, &envelope) == STATUS_OK);
  CHECK(vumo_anonymous_message_encode_as_qr(message, &svg, QR_SVG) == STATUS_OK);
  CHECK(vumo_anonymous_message_encode_as_qr(message, &unicode, QR_UNICODE) == STATUS_OK);

  CHECK(vumo_bytes_buffer_len(envelope) == 242);
  /* Empty program names mean that the tools aren't installed. The buffers are tested too, because
     a failed rendering has already been counted and there would be nothing to write. */
  if (zbarimg[0] != '\0' && rsvg_convert[0] != '\0' && svg != NULL && unicode != NULL) {
    sprintf(path, "%s/values_content2_qr.svg", scratch);
    CHECK(write_file(path, vumo_bytes_buffer_buf(svg), vumo_bytes_buffer_len(svg)));
    /* The zoom makes each module several pixels wide for the scanner, and the white background
       fills what the drawing leaves unpainted. zbarimg is then given the PNG and not the SVG. */
    sprintf(command, "\"%s\" -z 4 -b white -o \"%s/values_content2_qr.png\" \"%s\"", rsvg_convert, scratch, path);
    CHECK(system(command) == 0);
    sprintf(path, "%s/values_content2_qr.png", scratch);
    check_scan(zbarimg, path, scratch, envelope);
    sprintf(path, "%s/values_content2_qr.pbm", scratch);
    /* The Unicode rendering takes its own way to an image, without rsvg-convert. Both pictures are
       compared with the same envelope, so the two renderings must carry identical data. */
    CHECK(unicode_to_pbm(vumo_bytes_buffer_buf(unicode), vumo_bytes_buffer_len(unicode), path));
    check_scan(zbarimg, path, scratch, envelope);
    /* Records that the scans were run, not that they succeeded; their failures are in the check
       count. */
    scanned = 1;
  }

  vumo_message_content_destroy(content);
  vumo_bytes_buffer_destroy(unicode);
  vumo_bytes_buffer_destroy(svg);
  vumo_bytes_buffer_destroy(envelope);
  vumo_string_buffer_destroy(text);
  vumo_anonymous_message_destroy(message);
  if (!scanned) {
    printf("skipped: the QR code read-back needs zbarimg and rsvg-convert\n");
    return 77;
  }
  return 0;
}

/* A receipt as a peer may send it: a proper 20-byte content id, but a delivered id of one
 * byte. The reader hands out no id rather than a pointer a caller would read 20 bytes from. */
static void test_short_receipt_id(void) {
  /* The lengths are nested: the id takes 2 + 20 bytes and the issue time 2, giving the 24 of the
     header; 2 + 24 and the 3 bytes of the delivered entry give the 29 of the content. A change to
     one part must be carried outwards: a 20-byte delivered id would raise the outer length from 29
     to 48. */
  static const uint8_t envelope[] = {
      0x10, 0x02,       /* content type: receipt */
      0x1a, 0x1d,       /* content, 29 bytes */
      0x0a, 0x18,       /* header, 24 bytes */
      0x0a, 0x14,       /* id, 20 bytes */
      1,    2,    3,    4,    5,    6,    7,    8,    9,    10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
      0x10, 0x01,       /* issued */
      0x12, 0x01, 0xaa, /* delivered: one id of 1 byte */
  };
  vumo_anonymous_message *message = NULL;
  vumo_message_content *content = NULL;
  vumo_message_content_receipt *receipt = NULL;
  vumo_collection_message_id *ids = NULL;
  const uint8_t *id = NULL;
  uint8_t copied[20];
  /* The short id doesn't make the whole message invalid. Decoding and the conversion to a receipt
     both succeed, and the bad entry shows only when it is read. */
  CHECK(vumo_anonymous_message_decode(&message, envelope, sizeof envelope) == STATUS_OK);
  if (message == NULL) return;
  content = vumo_anonymous_message_message_content(message);
  CHECK(content != NULL && vumo_message_content_type_of(content) == CONTENT_RECEIPT);
  if (content != NULL) CHECK(vumo_message_content_as_receipt(content, &receipt) == STATUS_OK);
  if (receipt != NULL) {
    ids = vumo_message_content_receipt_delivered(receipt);
    /* The short id still counts as an entry, although reading it gives NULL. Code that loops up to
       the length must therefore test each id and can't take an index below the length as proof of
       a usable pointer. */
    CHECK(vumo_collection_message_id_len(ids) == 1);
    id = vumo_collection_message_id_at(ids, 0);
    /* As every caller reads an id: its fixed 20 bytes. */
    if (id != NULL) memcpy(copied, id, sizeof copied);
    CHECK(id == NULL);
    vumo_collection_message_id_destroy(ids);
    /* The bytes hold no ids of read messages, so this is an empty collection. It is still a handle
       that needs its own release. */
    ids = vumo_message_content_receipt_read(receipt);
    CHECK(vumo_collection_message_id_len(ids) == 0);
    vumo_collection_message_id_destroy(ids);
  }
  vumo_message_content_receipt_destroy(receipt);
  vumo_message_content_destroy(content);
  vumo_anonymous_message_destroy(message);
}

/* There is nothing to compare: the test passes if these calls return. The cleanup in the other
   tests leans on this, since a handle whose creation failed is still NULL when it reaches its
   destroy call. */
static void test_destroy_null(void) {
  vumo_message_content_credential_presentation_request_builder_destroy(NULL);
  vumo_message_content_credential_presentation_response_builder_destroy(NULL);
  vumo_message_content_credential_verification_request_builder_destroy(NULL);
  vumo_message_content_credential_verification_response_builder_destroy(NULL);
  vumo_message_content_credential_presentation_request_destroy(NULL);
  vumo_message_content_credential_presentation_response_destroy(NULL);
  vumo_message_content_credential_verification_request_destroy(NULL);
  vumo_message_content_credential_verification_response_destroy(NULL);
  vumo_credential_presentation_detail_destroy(NULL);
  vumo_credential_presentation_detail_parameter_destroy(NULL);
  vumo_credential_verification_evidence_destroy(NULL);
  vumo_credential_verification_parameter_destroy(NULL);
  vumo_collection_credential_presentation_detail_destroy(NULL);
  vumo_collection_credential_presentation_detail_parameter_destroy(NULL);
  vumo_collection_credential_verification_evidence_destroy(NULL);
  vumo_collection_credential_verification_parameter_destroy(NULL);
  vumo_message_content_summary_destroy(NULL);
  vumo_message_content_summary_description_destroy(NULL);
  vumo_collection_message_content_summary_description_destroy(NULL);
  vumo_message_content_parameter_value_destroy(NULL);
  vumo_anonymous_message_destroy(NULL);
  vumo_notification_destroy(NULL);
}

int main(int argc, char **argv) {
  int scan;
  /* The three arguments must be present even when a tool is missing; an empty string stands for
     it. A wrong count returns 2, which sets a usage error apart from failed checks (1) and a
     skipped scan (77). */
  if (argc != 4) {
    fprintf(stderr, "usage: %s <scratch directory> <zbarimg or \"\"> <rsvg-convert or \"\">\n", argv[0]);
    return 2;
  }
  test_parameter_values();
  test_presentation_contents();
  test_verification_contents();
  test_verification_error();
  /* The result is kept and not returned at once, so a missing scanner doesn't stop the tests that
     follow. */
  scan = test_anonymous_message(argv[1], argv[2], argv[3]);
  test_short_receipt_id();
  test_destroy_null();
  /* Failed checks take precedence over the skip code. If the scanner is missing and one check has
     failed, the program returns 1 and not 77, so the failure can't pass for a skipped test. */
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  return scan;
}
