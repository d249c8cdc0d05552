/*
 * Builds HTTP requests in memory and checks how ParseMultipartForm splits their bodies into text
 * values and files, or which error it gives. One test walks a single body full of awkward but
 * accepted syntax. The other runs a table of refused bodies, then parses a form that sits exactly
 * on two of the limits. No server or socket is involved, as the parser needs just the Content-Type
 * header and the body.
 */
#include "internal/api/handlers/multipart_form.hpp"

#include <gtest/gtest.h>

namespace {

using zub::handlers::MultipartLimits;
using zub::handlers::ParseMultipartForm;

zub::server::Request form_request(const std::string& contentType, std::string body) {
  zub::server::Request request;
  request.headers.Set("Content-Type", contentType);
  request.body = std::move(body);
  return request;
}

TEST(MultipartForm, ReadsFieldsAndFiles) {
  const std::string body =
      "preamble is ignored\r\n"
      "--b\"x\r\nContent-Disposition: form-data; name=\"projectId\"\r\n\r\nproj\r\n"
      "--b\"x  \r\nContent-Disposition: form-data; name=\"empty-name\"; filename=\"\"\r\n\r\ntext\r\n"
      "--b\"x\r\ncontent-disposition: form-data; filename=\"c \\\"1\\\".json\"; name=credentialFile\r\n"
      "Content-Type: application/json\r\n\r\n{\"a\":\r\n--b\"y}\r\n"
      "--b\"x\r\nContent-Disposition: attachment; name=\"ignored\"\r\n\r\nz\r\n"
      "--b\"x--\r\nepilogue";
  // The quoted boundary holds an escaped quote, so b\"x stands for the delimiter --b"x used in the
  // body. The odd case of Multipart/Form-Data must not matter either.
  const auto form = ParseMultipartForm(form_request(R"(Multipart/Form-Data; boundary="b\"x")", body));
  ASSERT_TRUE(form.has_value()) << form.error().text;
  EXPECT_EQ(form->Value("projectId"), "proj");
  EXPECT_EQ(form->Value("empty-name"), "text");  // an empty file name makes a text field
  ASSERT_NE(form->File("credentialFile"), nullptr);
  EXPECT_EQ(form->File("credentialFile")->filename, "c \"1\".json");
  EXPECT_EQ(form->File("credentialFile")->contentType, "application/json");
  // The line --b"y inside the content shares all but its last character with the delimiter, so it
  // has to stay in the file, along with the CRLF before it.
  EXPECT_EQ(form->File("credentialFile")->content, "{\"a\":\r\n--b\"y}");
  // The part was sent as an attachment, not form-data, so it is dropped, and Value gives an empty
  // string for a name it doesn't have.
  EXPECT_EQ(form->Value("ignored"), "");
  EXPECT_EQ(form->File("projectId"), nullptr);
}

TEST(MultipartForm, RefusesMalformedAndOversizedForms) {
  // The content is 10 bytes, which the size limits below count on. Cutting 4 bytes off the end, as
  // one case does, leaves a part that no delimiter closes.
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n0123456789\r\n";
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    MultipartLimits limits;
    const char* error;
    // Sets a form over a limit apart from a malformed one, which the error text alone would leave
    // to string matching.
    bool tooLarge;
  };
  const Case cases[] = {
      {"json", "application/json", "{}", {}, "request Content-Type isn't multipart/form-data", false},
      {"no boundary", "multipart/form-data", part, {}, "no multipart boundary param in Content-Type", false},
      {"no delimiter", "multipart/form-data; boundary=b", "nothing here", {}, "multipart: NextPart: EOF", false},
      {"unterminated",
       "multipart/form-data; boundary=b",
       part.substr(0, part.size() - 4),
       {},
       "multipart: NextPart: EOF",
       false},
      {"broken header",
       "multipart/form-data; boundary=b",
       "--b\r\nno colon here\r\n\r\nx\r\n--b--",
       {},
       "multipart: malformed part header",
       false},
      {"too large",
       "multipart/form-data; boundary=b",
       part + part + "--b--",
       {.maxBytes = 15},
       "multipart: message too large",
       true},
      {"too many parts",
       "multipart/form-data; boundary=b",
       part + part + part + "--b--",
       {.maxParts = 2},
       "multipart: too many parts",
       true},
      {"header too large",
       "multipart/form-data; boundary=b",
       part + "--b--",
       {.maxHeaderBytes = 8},
       "multipart: part header too large",
       true},
  };
  for (const Case& c : cases) {
    const auto form = ParseMultipartForm(form_request(c.contentType, c.body), c.limits);
    ASSERT_FALSE(form.has_value()) << c.name;
    EXPECT_EQ(form.error().text, c.error) << c.name;
    EXPECT_EQ(form.error().tooLarge, c.tooLarge) << c.name;
  }
  // Limits are inclusive: two parts of 10 bytes fit maxBytes 20 and maxParts 2, while 15 bytes or
  // a third part were refused above. Delimiters and headers don't count towards maxBytes, or this
  // body would be far over it.
  const auto fits = ParseMultipartForm(form_request("multipart/form-data; boundary=b", part + part + "--b--"),
                                       {.maxBytes = 20, .maxParts = 2});
  ASSERT_TRUE(fits.has_value());
  // A repeated field name keeps both values instead of the last one replacing the first.
  EXPECT_EQ(fits->values.at("f").size(), 2u);
}

}  // namespace
