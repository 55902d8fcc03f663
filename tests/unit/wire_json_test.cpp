#include "core/wire_json.h"

#include <gtest/gtest.h>

namespace quorvel::wire {
namespace {

TEST(WireJson, EncodesCompactInKeyOrderWithSafeEscapes) {
  Json j = Json::object();
  j["success"] = true;
  j["data"] = Json{{"version", "0.1.0"}, {"n", -42}, {"list", Json::array({1, nullptr, false})}};
  j["message"] = "ok";
  EXPECT_EQ(
      encode(j),
      R"({"success":true,"data":{"version":"0.1.0","n":-42,"list":[1,null,false]},"message":"ok"})");

  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"tab\tnl\ncr\r\\ \x01\x1f", R"("tab\tnl\ncr\r\\ \u0001\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Each byte of invalid UTF-8 becomes one U+FFFD, written escaped.
      {"a\xff"
       "b\xc3",
       R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD stays as it is
      {"\\u003c", R"("\\u003c")"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(Json(c.in)), c.out) << c.in;
  // Keys are strings too.
  EXPECT_EQ(encode(Json{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(WireJson, DecodeReadsOnlyTheFirstValue) {
  struct Case {
    std::string text;
    std::string value;  // the value re-encoded
  } cases[] = {
      {R"({"a":1} trailing garbage)", R"({"a":1})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {"  [1,2]\n]]]", "[1,2]"},
      {"null", "null"},
      {"123abc", "123"},
      // Invalid UTF-8 reads as a real U+FFFD, which is then written as it is.
      {"\"a\xff\"", "\"a\xef\xbf\xbd\""},
      {R"({"k":1,"K":2,"k":3})", R"({"K":2,"k":3})"},
  };
  for (const auto& c : cases) {
    auto v = decode(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(encode(*v), c.value) << c.text;
  }
  for (const char* bad : {"", "   ", "{", "{\"a\":}", "nul", "'x'", "{\"a\" 1}"}) {
    auto v = decode(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_FALSE(v.error().message.empty());
    EXPECT_NE(v.error().message[0], '[') << v.error().message;
  }
}

TEST(WireJson, NestingBeyond32LevelsIsAnError) {
  auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "{\"k\":";
    return s + "null" + std::string(n, '}');
  };
  auto in = [](std::string open, const std::string& inner, std::string_view close) {
    return open.append(inner).append(close);
  };
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {arrays(32), true},
      {objects(32), true},
      {in("[", objects(31), "]"), true},
      {arrays(33), false},
      {objects(33), false},
      {in("{\"a\":", arrays(32), "}"), false},
      {std::string(100'000, '['), false},
      // Siblings do not add up, brackets in strings are text, and what follows the first
      // value is not read.
      {in("[", arrays(31) + "," + arrays(31), "]"), true},
      {in("[\"", std::string(100, '['), "\"]"), true},
      {arrays(1) + " " + arrays(40), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto v = decode(c.text);
    EXPECT_EQ(v.ok(), c.ok);
    if (!v) {
      EXPECT_EQ(v.error().message, kTooDeep);
    }
  }
}

struct Fields {
  bool flag = false;
  std::int64_t number = 0;
  std::string text;
  Time when;
};

Result<Fields> readFields(std::string_view json) {
  auto doc = decode(json);
  if (!doc) return doc.error();
  Fields f;
  FieldReader r(*doc);
  r.read("flag", f.flag).read("number", f.number).read("text", f.text).read("when", f.when);
  if (auto ok = r.result(); !ok) return ok.error();
  return f;
}

TEST(WireJson, FieldReaderMatchesNamesWithoutRegardToCase) {
  auto f = readFields(R"({"FLAG":true,"Number":7,"tExT":"x","extra":{"deep":[1]},"WHEN":null})");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_TRUE(f->flag);
  EXPECT_EQ(f->number, 7);
  EXPECT_EQ(f->text, "x");
  EXPECT_TRUE(f->when.isZero());

  // The last matching key wins, whatever its case.
  f = readFields(R"({"text":"a","TEXT":"b"})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "b");
  f = readFields(R"({"text":"a","TEXT":"b","text":"c"})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "c");
  // Kelvin sign and long s fold to k and s.
  auto doc = decode("{\"\xe2\x84\xaa\":1,\"\xc5\xbf\":2}");
  ASSERT_TRUE(doc);
  FieldReader r(*doc);
  std::int64_t k = 0, s = 0;
  r.read("k", k).read("s", s);
  EXPECT_EQ(k, 1);
  EXPECT_EQ(s, 2);
  // No partial or prefix matches.
  f = readFields(R"({"tex":"a","texts":"b","flag_":true})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "");
  EXPECT_FALSE(f->flag);
}

TEST(WireJson, FieldReaderNullAndTypes) {
  auto f = readFields(R"({"flag":null,"number":null,"text":null,"when":null})");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->flag);
  EXPECT_EQ(f->number, 0);
  EXPECT_TRUE(readFields("null"));

  f = readFields(R"({"when":"2025-03-04T09:15:30.5+01:00","number":-9223372036854775808})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->when.offsetSeconds(), 3600);
  EXPECT_EQ(formatLocal(f->when), "2025-03-04T09:15:30.5+01:00");
  EXPECT_EQ(f->number, INT64_MIN);

  for (const char* bad :
       {R"({"flag":1})", R"({"flag":"true"})", R"({"number":"1"})", R"({"number":1.5})",
        R"({"number":1e3})", R"({"number":9223372036854775808})", R"({"text":1})",
        R"({"text":["x"]})", R"({"when":"yesterday"})", R"({"when":""})", R"({"when":0})", "[]",
        "\"x\"", "3"}) {
    auto r = readFields(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message.find("json: "), std::string::npos) << r.error().message;
  }
}

TEST(WireJson, FieldReaderKeepsTheFirstError) {
  auto doc = decode(R"({"a":"x","b":"y"})");
  ASSERT_TRUE(doc);
  FieldReader r(*doc);
  bool a = false, b = false;
  r.read("a", a).read("b", b);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.result().error().message.find("\"a\""), std::string::npos);
  r.fail(Error{"later"});
  EXPECT_NE(r.result().error().message.find("\"a\""), std::string::npos);
}

}  // namespace
}  // namespace quorvel::wire
