/*
 * Tests the envelope around a message content in its three forms: protobuf bytes, base64url text
 * and QR drawings. The round trips encode and decode again, while the failure table pairs each bad
 * text with its error kind and, where one is expected, the single warning logged. The QR tests
 * compare the drawings with renderers written here on top of qrcodegen, and also run an SVG
 * through external command line tools to read the envelope back. Text and QR output exist for
 * discovery requests, so those tests build on sample content 4 or on a request padded to an exact
 * envelope size.
 */
#include <gtest/gtest.h>

#include <qrcodegen.hpp>

#include <filesystem>
#include <sstream>
#include <unistd.h>

#include "encoding/base64.hpp"
#include "event/anonymous.hpp"
#include "message/codec.hpp"
#include "message/envelope.hpp"
#include "test_support.hpp"

namespace vumo::core::event {
namespace {

using message::Content;
using message::DiscoveryRequest;
using message::testing::bytes_of;
using message::testing::LogCapture;

// A discovery request whose envelope is exactly `size` bytes long (size >= 40).
Content discovery_request_of_envelope_size(std::size_t size) {
  DiscoveryRequest request{message::RequestHeader{Bytes(20, 0xab), 1700000000, 1700000300}, Bytes(33, 0), {}, {}};
  // The size is found by encoding, not by arithmetic, because protobuf length prefixes grow with
  // their content. A package going from 127 to 128 bytes needs a second length byte, so the
  // envelope grows by at least two and some sizes can't be reached; asking for one of those ends
  // in the failure below.
  for (std::size_t package = 0; package < size; ++package) {
    request.key_package.assign(package, 0x5a);
    for (std::size_t index = 0; index < package; ++index) request.key_package[index] = static_cast<std::uint8_t>(index * 7);
    if (AnonymousMessage(request).encode().size() == size) return request;
  }
  ADD_FAILURE() << "no request of envelope size " << size;
  return request;
}

TEST(AnonymousMessage, BytesAndTextRoundTrip) {
  for (const Content& content : message::testing::sample_contents()) {
    AnonymousMessage message_value(content);
    message_value.set_flags(5);
    auto decoded = AnonymousMessage::decode(message_value.encode());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->content(), message_value.content());
    EXPECT_EQ(decoded->flags(), 5u);
    EXPECT_TRUE(std::ranges::equal(decoded->id(), content.id()));
  }
  AnonymousMessage discovery(message::testing::sample_contents()[4]);
  auto text = discovery.encode_to_string();
  ASSERT_TRUE(text.has_value());
  // The text must use the URL-safe alphabet and carry no '=' padding.
  EXPECT_EQ(text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto back = AnonymousMessage::decode_from_string(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->content(), discovery.content());
  EXPECT_EQ(back->flags(), 0u);
}

TEST(AnonymousMessage, FlagsAndEnvelopeFields) {
  AnonymousMessage plain(message::testing::sample_contents()[4]);
  const Bytes without_flags = plain.encode();
  // 16 is 0x10, the protobuf tag for field 2 as a varint (2 << 3 | 0).
  EXPECT_EQ(without_flags.front(), 16);  // content_type first: no version
  auto envelope = message::proto::Message::decode(without_flags);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->content_type, 4);
  EXPECT_TRUE(envelope->authorization.empty());
  EXPECT_EQ(envelope->flags, 0u);
  // A flags field written with the value zero would leave 0 as the last byte, so this shows that
  // unset flags are left out.
  EXPECT_NE(without_flags.back(), 0);

  plain.set_flags(5);
  // has_flags asks for all the given bits. 5 is binary 101, so 4 (100) is contained, 6 (110) fails
  // on its middle bit, and 0 asks for nothing and holds.
  EXPECT_TRUE(plain.has_flags(4));
  EXPECT_FALSE(plain.has_flags(6));
  EXPECT_TRUE(plain.has_flags(0));
  const Bytes with_flags = plain.encode();
  // Flags come last in the envelope: 40 is the tag of field 5 as a varint (5 << 3 | 0), followed
  // by the value 5.
  EXPECT_EQ(Bytes(with_flags.end() - 2, with_flags.end()), (Bytes{40, 5}));
}

TEST(AnonymousMessage, TextFormIsForDiscoveryRequestsOnly) {
  AnonymousMessage chat(message::testing::sample_contents()[0]);
  EXPECT_FALSE(chat.encode().empty());
  // A chat still encodes to bytes; it is the text and both QR forms that refuse it. Sample 5 shows
  // that the refusal isn't particular to chats.
  for (auto result : {chat.encode_to_string(), chat.encode_as_qr(QrCodeEncoding::Svg),
                      chat.encode_as_qr(QrCodeEncoding::Unicode),
                      AnonymousMessage(message::testing::sample_contents()[5]).encode_as_qr(QrCodeEncoding::Svg)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), SdkErrorKind::MessageContentNotSupported);
  }
}

TEST(AnonymousMessage, TextLengthFollowsTheByteCount) {
  // Without padding, n bytes take 8n / 6 characters rounded up: 8 bits need 2, 16 bits need 3 and
  // 24 bits fill 4 exactly.
  EXPECT_EQ(encoding::base64url_encode(Bytes(1)).size(), 2u);
  EXPECT_EQ(encoding::base64url_encode(Bytes(2)).size(), 3u);
  EXPECT_EQ(encoding::base64url_encode(Bytes(3)).size(), 4u);
}

TEST(AnonymousMessage, DecodeFailures) {
  AnonymousMessage discovery(message::testing::sample_contents()[4]);
  const std::string text = *discovery.encode_to_string();
  // With a length divisible by 4 the next line would append four '=' instead of none. Here a
  // remainder of 2 gets "==" and a remainder of 3 gets "=", which decoding must accept just like
  // the bare text.
  ASSERT_NE(text.size() % 4, 0u);
  const std::string padded = text + std::string(4 - text.size() % 4, '=');
  auto from_padded = AnonymousMessage::decode_from_string(padded);
  ASSERT_TRUE(from_padded.has_value());
  EXPECT_EQ(from_padded->content(), discovery.content());

  struct Case {
    std::string text;
    SdkErrorKind error;
    std::string log;  // empty: no line
  };
  // The reported byte is the ASCII code of the bad character: 43 is '+', 47 is '/', 61 is '='.
  // "abcde" leaves one character over, which holds just 6 bits. In "AB" the B stands for 000001,
  // whose low four bits belong to no byte and must be zero. "QQ=" has one '=' where the group
  // needs two. The bytes 0x22, 0x05 announce five bytes for field 4, but none follow.
  const Case cases[] = {
      {"ab+d", SdkErrorKind::MessageEncodingInvalid, "received invalid base64 message: Invalid byte 43, offset 2."},
      {"ab/d", SdkErrorKind::MessageEncodingInvalid, "received invalid base64 message: Invalid byte 47, offset 2."},
      {"abcde", SdkErrorKind::MessageEncodingInvalid,
       "received invalid base64 message: Encoded text cannot have a 6-bit remainder."},
      {"AB", SdkErrorKind::MessageEncodingInvalid, "received invalid base64 message: Invalid last symbol 66, offset 1."},
      {"QQ=", SdkErrorKind::MessageEncodingInvalid, "received invalid base64 message: Invalid byte 61, offset 2."},
      // "IgA" is the bytes 34, 0: field 4 with a zero length cut short.
      {encoding::base64url_encode(Bytes{0x22, 0x05}), SdkErrorKind::MessageEncodingInvalid,
       "received invalid protobuf message: failed to decode Protobuf message: Message.authorization: buffer underflow"},
      // content type 0 and 15 with valid content bytes.
      {encoding::base64url_encode(Bytes{0x1a, 0x02, 0x0a, 0x00}), SdkErrorKind::MessageContentUnknown, ""},
      {encoding::base64url_encode(Bytes{0x10, 0x0f, 0x1a, 0x02, 0x0a, 0x00}), SdkErrorKind::MessageContentUnknown, ""},
      // a discovery request without header
      {encoding::base64url_encode(Bytes{0x10, 0x04, 0x1a, 0x02, 0x12, 0x00}), SdkErrorKind::MessageHeaderMissing, ""},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.text);
    // Drops lines captured earlier, so that the take after decoding sees what this case alone has
    // logged.
    LogCapture::instance().take();
    auto result = AnonymousMessage::decode_from_string(test_case.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), test_case.error);
    auto lines = LogCapture::instance().take();
    if (test_case.log.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, log::Level::Warn);
      EXPECT_EQ(lines[0].target, "vumo_sdk::event::anonymous");
      EXPECT_EQ(lines[0].text, test_case.log);
    }
  }
}

TEST(AnonymousMessage, DiscoveryRequestBuilder) {
  message::DiscoveryRequestBuilder builder;
  auto missing = builder.finish(1700000000);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SdkErrorKind::MessageContentMissing);

  builder.key_package({Bytes(33, 0), bytes_of("package"), bytes_of("token")});
  // Finishing twice at the same time from one builder must work and give different ids, so the id
  // can't depend on the time or the content alone.
  auto first = builder.finish(1700000000);
  auto second = builder.finish(1700000000);
  ASSERT_TRUE(first.has_value() && second.has_value());
  const auto& request = *first->get_if<DiscoveryRequest>();
  EXPECT_EQ(request.header.expires, 0);
  EXPECT_EQ(request.header.issued, 1700000000);
  EXPECT_EQ(request.header.id.size(), 20u);
  EXPECT_NE(request.header.id, second->get_if<DiscoveryRequest>()->header.id);
  EXPECT_EQ(request.key_package, bytes_of("package"));
  EXPECT_EQ(request.send_token, bytes_of("token"));
  EXPECT_EQ(request.from_address, Bytes(33, 0));
}

// ---- QR codes ---------------------------------------------------------------------------

// The drawing's rules written out independently: what the SVG and Unicode texts must be for
// a symbol whose modules qrcodegen gives directly.
std::string expected_svg(const qrcodegen::QrCode& code) {
  // The symbol gets a light border of 4 modules on each side. The module size u is 200 / w rounded
  // up, the smallest whole number that makes the image at least 200 wide. Version 1 has 21
  // modules, so w = 29, u = 228 / 29 = 7 and s = 203.
  const int w = code.getSize() + 8;
  const int u = std::max(1, (200 + w - 1) / w);
  const int s = w * u;
  std::string path;
  for (int y = 0; y < code.getSize(); ++y) {
    for (int x = 0; x < code.getSize(); ++x) {
      if (code.getModule(x, y)) {
        std::ostringstream command;
        // Each dark module is a square of its own: right and down by u in relative steps, then
        // back to the left and top edge in absolute ones. Module (0, 0) with u = 7 gives "M28
        // 28h7v7H28V28". The order of the loops matters, since the path is compared as text.
        command << 'M' << (x + 4) * u << ' ' << (y + 4) * u << 'h' << u << 'v' << u << 'H' << (x + 4) * u << 'V'
                << (y + 4) * u;
        path += command.str();
      }
    }
  }
  const std::string n = std::to_string(s);
  return "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
         n + "\" height=\"" + n + "\" viewBox=\"0 0 " + n + " " + n +
         "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" + n + "\" height=\"" + n +
         "\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"" + path + "\"/></svg>";
}

std::string expected_unicode(const qrcodegen::QrCode& code) {
  const int w = code.getSize() + 8;
  // Yields 1 for light and 0 for dark, with the border light. Since w is odd, the last pair of
  // rows has no lower row; it counts as dark, which leaves the lower half of the last line blank.
  auto cell = [&](int x, int y) {
    if (y >= w) return 0;
    bool inside = x >= 4 && y >= 4 && x < w - 4 && y < w - 4;
    return inside && code.getModule(x - 4, y - 4) ? 0 : 1;
  };
  std::vector<std::string> lines;
  for (int y = 0; y < w; y += 2) {
    std::string line;
    for (int x = 0; x < w; ++x) {
      // One character covers two rows, with the upper cell as the high bit. Blocks draw the light
      // modules and spaces the dark ones, so light above dark gives 2, the upper half block.
      switch (2 * cell(x, y) + cell(x, y + 1)) {
        case 0: line += " "; break;
        case 1: line += "▄"; break;
        case 2: line += "▀"; break;
        default: line += "█"; break;
      }
    }
    lines.push_back(line);
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

// The closing false turns off qrcodegen's raising of the error correction level when there is room
// to spare. With it on, the reference could differ from a symbol fixed at medium. The -1 lets the
// library choose the mask.
qrcodegen::QrCode reference_code(const Bytes& data) {
  return qrcodegen::QrCode::encodeSegments({qrcodegen::QrSegment::makeBytes(data)}, qrcodegen::QrCode::Ecc::MEDIUM,
                                           1, 40, -1, false);
}

TEST(AnonymousQr, SmallMessageTextsMatchTheFormat) {
  // A short discovery request still needs version 3; the format checks below do not depend on it.
  message::DiscoveryRequest request{message::RequestHeader{Bytes(4, 1), 0, 0}, {}, {}, {}};
  AnonymousMessage small(request);
  const Bytes data = small.encode();
  const auto code = reference_code(data);
  // The literal numbers below rest on version 1: 21 modules and the border make 29, hence 29 * 7 =
  // 203 for the SVG and 15 lines of text.
  ASSERT_EQ(code.getVersion(), 1);

  auto svg = small.encode_as_qr(QrCodeEncoding::Svg);
  ASSERT_TRUE(svg.has_value());
  EXPECT_EQ(*svg, expected_svg(code));
  // A literal start, so that a mistake shared by expected_svg and the renderer would still show.
  // The two squares are the first modules of the top row.
  EXPECT_TRUE(svg->starts_with(
      "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" "
      "width=\"203\" height=\"203\" viewBox=\"0 0 203 203\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" "
      "width=\"203\" height=\"203\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"M28 28h7v7H28V28M35 28h7v7H35V28"));
  EXPECT_TRUE(svg->ends_with("\"/></svg>"));

  auto unicode = small.encode_as_qr(QrCodeEncoding::Unicode);
  ASSERT_TRUE(unicode.has_value());
  EXPECT_EQ(*unicode, expected_unicode(code));
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = unicode->find('\n', start);
    // On the last line end is npos, and end - start is then still large enough for substr to take
    // the rest.
    lines.push_back(unicode->substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 15u);
  std::string full, upper;
  for (int i = 0; i < 29; ++i) {
    // The block characters take several bytes in UTF-8, so the rows are built by appending strings
    // rather than by repeating one char.
    full += "█";
    upper += "▀";
  }
  // The first two lines cover rows 0 to 3, the whole upper border. The last one holds row 28 with
  // nothing beneath it.
  EXPECT_EQ(lines[0], full);
  EXPECT_EQ(lines[1], full);
  EXPECT_EQ(lines[14], upper);
}

TEST(AnonymousQr, ModuleSizeFollowsTheSymbolWidth) {
  struct Case {
    int version;
    int unit;
    int image;
  };
  // The units follow from 200 / width rounded up, with the border included: version 10 is 57 + 8 =
  // 65 wide, so 4 and 260; version 20 is 105, so 2 and 210; version 40 is 185, so 2 and 370.
  for (const Case& test_case : {Case{1, 7, 203}, Case{10, 4, 260}, Case{20, 2, 210}, Case{40, 2, 370}}) {
    QrSymbol symbol{test_case.version, 17 + 4 * test_case.version, {}};
    symbol.dark.assign(static_cast<std::size_t>(symbol.size) * symbol.size, false);
    // With the top left module as the only dark one, the path must be exactly one square, and the
    // search below can include its closing quote.
    symbol.dark[0] = true;
    const std::string image = std::to_string(test_case.image), unit = std::to_string(test_case.unit);
    const std::string svg = render_qr_svg(symbol);
    EXPECT_NE(svg.find("width=\"" + image + "\" height=\"" + image + "\" viewBox=\"0 0 " + image + " " + image + "\""),
              std::string::npos);
    const std::string corner = std::to_string(4 * test_case.unit);
    EXPECT_NE(svg.find("d=\"M" + corner + " " + corner + "h" + unit + "v" + unit + "H" + corner + "V" + corner + "\""),
              std::string::npos)
        << svg.substr(0, 400);
  }
}

// Draws the SVG to a PNG with rsvg-convert and returns what zbarimg reads from it. Both tools must
// be installed. The process id in the file names keeps test processes running side by side apart.
// The scanner's status isn't checked here, so a failed scan shows up as output that doesn't match.
std::string scan_svg(const std::string& svg) {
  const std::string base = (std::filesystem::temp_directory_path() / ("vumo-qr-" + std::to_string(::getpid()))).string();
  message::testing::write_file(base + ".svg", svg);
  // Rendered at several pixels per module so the scanner never has to guess module edges.
  auto render = message::testing::run_command("rsvg-convert -z 4 -b white -o " + base + ".png " + base + ".svg");
  EXPECT_EQ(render.status, 0);
  auto scan = message::testing::run_command("zbarimg --raw -q --oneshot -Sbinary " + base + ".png");
  std::filesystem::remove(base + ".svg");
  std::filesystem::remove(base + ".png");
  return scan.output;
}

TEST(AnonymousQr, IndependentScannerReadsBackTheEnvelope) {
  // 2331 bytes is the most that a version 40 symbol holds at medium error correction, so the last
  // size covers the upper limit.
  for (std::size_t size : {std::size_t{150}, std::size_t{400}, std::size_t{1200}, std::size_t{2331}}) {
    SCOPED_TRACE(size);
    AnonymousMessage message_value(discovery_request_of_envelope_size(size));
    const Bytes data = message_value.encode();
    ASSERT_EQ(data.size(), size);
    auto svg = message_value.encode_as_qr(QrCodeEncoding::Svg);
    ASSERT_TRUE(svg.has_value());
    std::string scanned = scan_svg(*svg);
    // The scanner may add a newline. It is removed only when the output is exactly one byte too
    // long, so an envelope that itself ends in byte 10 stays whole.
    if (scanned.size() == data.size() + 1 && scanned.back() == '\n') scanned.pop_back();
    EXPECT_EQ(Bytes(scanned.begin(), scanned.end()), data);
  }
}

TEST(AnonymousQr, OneByteOverTheLargestSymbolFails) {
  AnonymousMessage too_large(discovery_request_of_envelope_size(2332));
  for (auto encoding : {QrCodeEncoding::Svg, QrCodeEncoding::Unicode}) {
    auto result = too_large.encode_as_qr(encoding);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), SdkErrorKind::MessageEncodingInvalid);
  }
  // The limit belongs to the QR symbol alone: the same message still encodes to bytes and to text.
  EXPECT_EQ(too_large.encode().size(), 2332u);
  EXPECT_TRUE(too_large.encode_to_string().has_value());
}

}  // namespace
}  // namespace vumo::core::event
