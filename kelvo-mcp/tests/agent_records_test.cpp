#include "mcp/tools/agent_records.h"

#include <gtest/gtest.h>

#include "json_literal.h"

#include "mcp/base64_strict.h"

namespace kelvo::mcp::tools {
namespace {

using test::parse;

std::string b64(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? a[v & 63] : '=';
  }
  return out;
}

TEST(Base64Strict, AcceptsOnlyCanonicalText) {
  EXPECT_EQ(decode_base64_strict(""), "");
  EXPECT_EQ(decode_base64_strict("aGk="), "hi");
  EXPECT_EQ(decode_base64_strict("aGVsbG8="), "hello");
  EXPECT_EQ(decode_base64_strict("/+8="), "\xff\xef");
  for (const char* bad : {"aGk", "aGk=\n", " aGk=", "aGl=", "aR==", "a===", "aG=k", "aGk*", "aGk=aGk="}) {
    EXPECT_FALSE(decode_base64_strict(bad)) << bad;
  }
}

TEST(SummaryDto, CopiesAndFormats) {
  Json s = parse(R"({"flowId":3,"seq":9,"ts":1700000000123,"method":"GET","scheme":"https","host":"a.test",
    "path":"/p?q=1&r=2","status":null,"durationMs":null,"respSize":0,"completed":false,"error":null,
    "contentType":null,"clientAddr":"1.2.3.4:5","mappingId":null,"secFetchDest":null,"decodedEncoding":null,
    "encodedRespBytes":null,"decodedRespBytes":null})");
  EXPECT_EQ(summary_dto(s), parse(R"({"completed":false,"content_type":null,"duration_ms":null,"error":null,
    "id":3,"method":"GET","resp_size":0,"seq":9,"status":null,"time":"2023-11-14T22:13:20.123Z",
    "url":"https://a.test/p?q=1&r=2"})"));
  EXPECT_EQ(summary_dto(parse(R"({"ts":0,"host":5,"scheme":"http","path":"/"})"))["url"], "http:///");
  EXPECT_EQ(summary_dto(parse(R"({"ts":0})"))["time"], "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(summary_dto(parse(R"({"ts":-1})"))["time"], "");
  Json empty = summary_dto(parse("[]"));
  EXPECT_EQ(empty["time"], "");
  EXPECT_EQ(empty["url"], "://");
  EXPECT_EQ(empty.size(), 11u);
  EXPECT_TRUE(empty["id"].is_null());
}

TEST(MessageDto, NineKeys) {
  Json e = parse(R"({"kind":"message","level":"warn","line":null,"navGen":2,"pageUrlAtCapture":"https://x/",
    "receivedAt":"2023-11-14T22:13:20.123Z","seq":4,"sourceUrl":null,"text":"hi","textTruncated":true})");
  EXPECT_EQ(message_dto(e), parse(R"({"kind":"message","level":"warn","line":null,"nav_gen":2,
    "page_url_at_capture":"https://x/","received_at":"2023-11-14T22:13:20.123Z","seq":4,"source":null,"text":"hi"})"));
}

Json detail_with(const std::string& body, const std::string& meta, const std::string& headers = "[]") {
  return parse(R"({"respBodyB64":")" + b64(body) + R"(","respBodyMeta":)" + meta + R"(,"respHeaders":)" + headers + "}");
}

Json body(const Json& detail, std::uint64_t max) {
  return body_field(detail, "respBodyB64", "respBodyMeta", "respHeaders", max);
}

TEST(BodyField, Forms) {
  const std::string meta = R"({"truncated":false,"dropped":false,"total":5})";
  EXPECT_EQ(body(detail_with("hello", meta), 16384),
            parse(R"({"original_size":5,"text":"hello","truncated":false})"));
  EXPECT_EQ(body(detail_with("hello", meta), 0), parse(R"({"original_size":5,"text":"","truncated":true})"));
  EXPECT_EQ(body(detail_with("hello", R"({"dropped":true,"total":9})"), 10),
            parse(R"({"note":"dropped by memory budget","size":9})"));
  EXPECT_EQ(body(detail_with("", R"({"total":40})"), 10), parse(R"({"size":0})"));
  EXPECT_EQ(body(parse(R"({"respBodyB64":"not base64!","respBodyMeta":{"total":3}})"), 10), parse(R"({"size":0})"));
  EXPECT_EQ(body(detail_with("hey", R"({"truncated":true,"total":3000000})"), 100),
            parse(R"({"original_size":3000000,"text":"hey","truncated":true})"));
  EXPECT_EQ(body(detail_with("hey", "{}"), 100), parse(R"({"original_size":0,"text":"hey","truncated":false})"));
}

TEST(BodyField, CutsAtACharacterBoundary) {
  std::string text(16383, 'a');
  text += "\u00e9";  // two bytes starting at 16383
  Json out = body(detail_with(text, R"({"total":16385})"), 16384);
  EXPECT_EQ(out["text"].get<std::string>().size(), 16383u);
  EXPECT_EQ(out["truncated"], true);
}

TEST(BodyField, TextCutByTheStoreInsideACharacterIsStillText) {
  // The store keeps 2 MiB of a body; its limit may fall inside a character.
  const std::string cut = std::string(2097151, 'a') + "\xE2";  // the first byte of a three-byte character
  Json out = body(detail_with(cut, R"({"truncated":true,"total":3000000})"), 100);
  EXPECT_EQ(out, (Json{{"original_size", 3000000}, {"text", std::string(100, 'a')}, {"truncated", true}}));
  out = body(detail_with("ab\xF0\x9F\x98", R"({"truncated":true,"total":9})"), 100);
  EXPECT_EQ(out, parse(R"({"original_size":9,"text":"ab","truncated":true})"));
  // A whole body that ends inside a character is not text.
  out = body(detail_with("ab\xF0\x9F\x98", R"({"truncated":false,"total":5})"), 100);
  EXPECT_EQ(out["note"], "binary body omitted");
}

TEST(BodyField, BinaryBodyKeepsOnlyItsFirstContentType) {
  const std::string png = "\x89PNG\r\n\x1a\n\xff";
  Json out = body(detail_with(png, R"({"truncated":true,"total":9})",
                              R"([["X","y"],["Content-Type","image/png"],["content-type","text/plain"]])"),
                  100);
  EXPECT_EQ(out, parse(R"({"content_type":"image/png","note":"binary body omitted","size":9,"truncated":true})"));
  out = body(detail_with(png, "{}", R"([["content-typ","x"],["content-type",1],"bad"])"), 100);
  EXPECT_EQ(out, parse(R"({"content_type":"","note":"binary body omitted","size":0,"truncated":false})"));
}

TEST(OmittedBody, SizeOrNull) {
  const char* note =
      "omitted by default \u2014 pass include_bodies: true to include (with masking on, credential fields of "
      "JSON and form bodies are masked; other bodies are shown as captured)";
  EXPECT_EQ(omitted_body(parse(R"({"reqBodyMeta":{"total":12}})"), "reqBodyMeta"), (Json{{"note", note}, {"size", 12}}));
  EXPECT_EQ(omitted_body(parse(R"({"reqBodyMeta":{}})"), "reqBodyMeta"), (Json{{"note", note}, {"size", nullptr}}));
  EXPECT_EQ(omitted_body(parse("{}"), "reqBodyMeta"), (Json{{"note", note}, {"size", nullptr}}));
}

TEST(DeviceDto, FlattensPagesOfEveryApp) {
  Json d = parse(R"({"deviceId":"dev-1","name":"x","apps":[
      {"bundleId":"com.apple.mobilesafari","pages":[
        {"pageHandle":"pg-1","title":"A","url":"https://a/","state":"live","extra":1},
        {"pageHandle":"pg-2","title":"B","url":"https://b/","state":"orphaned"}]},
      {"bundleId":"com.x","pages":[{"pageHandle":"pg-3","title":"C","url":"https://c/","state":"live"}]},
      {"bundleId":"com.y","pages":"none"}]})");
  EXPECT_EQ(device_dto(d), parse(R"({"device_id":"dev-1","pages":[
      {"app_bundle":"com.apple.mobilesafari","page_handle":"pg-1","state":"live","title":"A","url":"https://a/"},
      {"app_bundle":"com.apple.mobilesafari","page_handle":"pg-2","state":"orphaned","title":"B","url":"https://b/"},
      {"app_bundle":"com.x","page_handle":"pg-3","state":"live","title":"C","url":"https://c/"}]})"));
  EXPECT_EQ(device_dto(parse(R"({"deviceId":"dev-2"})")), parse(R"({"device_id":"dev-2","pages":[]})"));
}

}  // namespace
}  // namespace kelvo::mcp::tools
