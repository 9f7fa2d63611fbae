// Strict decoding of event and heartbeat bodies, and the canonical props text.
#include "internal/ingest/decode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace internal::ingest {
namespace {

// One body and whether decoding must succeed; the events and heartbeat tables both use it.
struct BodyCase {
  const char* name;
  std::string body;
  bool ok;
};

// Each refusal must be ErrInvalidJSON, whether it comes from syntax, a member of the wrong type or
// nesting; a body with no events member still decodes, with an empty list.
TEST(DecodeEvents, AcceptsOnlyTheDocumentedShape) {
  const BodyCase cases[] = {
      {"minimal", R"({"device_id":"d","events":[{"name":"a"}]})", true},
      {"unknown members ignored", R"({"device_id":"d","x":[1,{}],"events":[{"name":"a","y":1}]})", true},
      {"nulls read as absent", R"({"device_id":"d","platform":null,"events":[{"name":"a","ts":null,"props":null}]})", true},
      {"events missing", R"({"device_id":"d"})", true},
      {"ts at int64 max", R"({"events":[{"ts":9223372036854775807}]})", true},
      {"ts at int64 min", R"({"events":[{"ts":-9223372036854775808}]})", true},
      {"empty body", "", false},
      {"white space only", "  \n", false},
      {"not an object", R"([{"device_id":"d"}])", false},
      {"top-level null", "null", false},
      {"trailing garbage", R"({"device_id":"d"} x)", false},
      {"two documents", R"({"device_id":"d"}{})", false},
      {"syntax error", R"({"device_id":"d",})", false},
      {"device_id a number", R"({"device_id":5})", false},
      {"platform a bool", R"({"platform":true})", false},
      {"events an object", R"({"events":{"name":"a"}})", false},
      {"event not an object", R"({"events":["a"]})", false},
      {"name a number", R"({"events":[{"name":1}]})", false},
      {"ts a string", R"({"events":[{"name":"a","ts":"1"}]})", false},
      {"ts with a fraction", R"({"events":[{"name":"a","ts":1.5}]})", false},
      {"ts written 1.0", R"({"events":[{"name":"a","ts":1.0}]})", false},
      {"ts with an exponent", R"({"events":[{"name":"a","ts":1e3}]})", false},
      {"ts above int64", R"({"events":[{"ts":9223372036854775808}]})", false},
      {"props an array", R"({"events":[{"name":"a","props":[1]}]})", false},
      {"props a string", R"({"events":[{"name":"a","props":"{}"}]})", false},
      {"invalid UTF-8 in a string", "{\"device_id\":\"\xff\"}", false},
      {"nesting beyond the depth limit", R"({"events":[{"props":{"a":)" + std::string(20000, '[') +
                                             std::string(20000, ']') + "}}]}", false},
  };
  for (const auto& c : cases) {
    auto r = DecodeEvents(c.body);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    // The error's identity is checked only when a refusal was both wanted and got; an unexpected
    // success or failure is already reported by the line above.
    if (!c.ok && !r.ok()) {
      EXPECT_TRUE(r.error().Is(ErrInvalidJSON)) << c.name;
    }
  }
}

TEST(DecodeEvents, CarriesFieldsAndKeepsEventOrder) {
  auto r = DecodeEvents(
      R"({"device_id":"dev","session_id":"s","app_version":"1.2","platform":"Win",)"
      R"("events":[{"name":"b","ts":-5},{"name":"a","props":{"k":1}}]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->device_id, "dev");
  EXPECT_EQ(r->session_id, "s");
  EXPECT_EQ(r->app_version, "1.2");
  EXPECT_EQ(r->platform, "Win");
  ASSERT_EQ(r->events.size(), 2u);
  EXPECT_EQ(r->events[0].name, "b");
  EXPECT_EQ(r->events[0].ts, -5);
  // Members absent from an event keep the EventIn defaults: props "{}" here, ts 0 for the second
  // event.
  EXPECT_EQ(r->events[0].props, "{}");
  EXPECT_EQ(r->events[1].name, "a");
  EXPECT_EQ(r->events[1].ts, 0);
  EXPECT_EQ(r->events[1].props, R"({"k":1})");
}

// Members the heartbeat does not list, such as platform, are only checked for validity and
// skipped, so their type does not matter.
TEST(DecodeHeartbeat, AcceptsOnlyTheDocumentedShape) {
  const BodyCase cases[] = {
      {"full", R"({"device_id":"d","session_id":"s","app_version":"v"})", true},
      {"platform of any type ignored", R"({"device_id":"d","platform":7})", true},
      {"empty object", "{}", true},
      {"empty body", "", false},
      {"device_id a number", R"({"device_id":1})", false},
      {"app_version an object", R"({"device_id":"d","app_version":{}})", false},
      {"cut in the middle", R"({"device_id":"d)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHeartbeat(c.body).ok(), c.ok) << c.name;
}

TEST(CanonicalProps, WritesSortedCompactTextWithExactNumbers) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"null", "{}"},
      {"{}", "{}"},
      {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {R"({ "z" : { "y" : [ 1 , { "d" : 1, "c" : 2 } ] }, "a" : null })", R"({"a":null,"z":{"y":[1,{"c":2,"d":1}]}})"},
      // Byte order of keys: upper case before lower case, multi-byte characters last.
      {R"({"é":1,"a":2,"B":3})", R"({"B":3,"a":2,"é":1})"},
      // Integers beyond 2^53 kept exactly, across the whole 64-bit range.
      {R"({"n":9007199254740993})", R"({"n":9007199254740993})"},
      {R"({"n":18446744073709551615})", R"({"n":18446744073709551615})"},
      {R"({"n":-9223372036854775808})", R"({"n":-9223372036854775808})"},
      // Beyond 64 bits the number is a double: shortest text that reads back the same.
      {R"({"n":18446744073709551617})", R"({"n":18446744073709551616})"},
      {R"({"f":1.0,"g":-2.50,"h":0.1,"i":1e21,"j":1.5e-7,"k":100.0})",
       R"({"f":1,"g":-2.5,"h":0.1,"i":1e+21,"j":1.5e-07,"k":100})"},
      {R"({"f":0.30000000000000004})", R"({"f":0.30000000000000004})"},
      {R"({"t":true,"u":false})", R"({"t":true,"u":false})"},
      {R"({"s":"q\"b\\s\/ \n\t\u0001<>&中"})", R"({"s":"q\"b\\s/ \n\t\u0001<>&中"})"},
      {R"({"s":"\ud83d\ude00"})", "{\"s\":\"\xF0\x9F\x98\x80\"}"},
      {R"({"\u0041":"\u00e9\u4e2d"})", "{\"A\":\"\xC3\xA9\xE4\xB8\xAD\"}"},
      // Of repeated keys the last one counts, at every level.
      {R"({"a":1,"b":{"x":1,"x":[2]},"a":"last"})", R"({"a":"last","b":{"x":[2]}})"},
      {R"({"z":-0,"y":-0.0,"x":0.0,"w":1e-400,"v":1E+2,"u":[],"t":{}})",
       R"({"t":{},"u":[],"v":100,"w":0,"x":0,"y":0,"z":0})"},
      {" \t\r\n{ } ", "{}"},
  };
  // ASSERT stops at the first refused input, since comparing its text would mean nothing.
  for (const auto& c : cases) {
    auto r = CanonicalProps(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r.value(), c.want) << c.in;
  }
}

// The canonical text encodes to itself (found by fuzzing: -0.0 gave "-0", which gave "0").
TEST(CanonicalProps, IsAFixedPoint) {
  // Each input goes through twice. With -0.0 the first pass must already write "0".
  // 18446744073709551617 becomes the double written 18446744073709551616, which the second pass
  // finds past the 64-bit range and reads as the same double.
  for (const char* in : {R"({"n":-0.0})", R"({"n":-0e5,"m":[-0.0,{"k":-1e-400}]})",
                         R"({"b":1,"a":[1.5,"x",{"d":null,"c":true}],"n":-0.0})",
                         R"({"n":-0,"f":1e21,"g":1.5e-7,"h":18446744073709551617})"}) {
    auto once = CanonicalProps(in);
    ASSERT_TRUE(once.ok()) << in;
    auto twice = CanonicalProps(once.value());
    ASSERT_TRUE(twice.ok()) << once.value();
    EXPECT_EQ(twice.value(), once.value()) << in;
  }
}

TEST(CanonicalProps, DoublesReadBackUnchanged) {
  // nlohmann writes each double, CanonicalProps rewrites it, and parsing must give back an equal
  // double. The list reaches the smallest subnormal, the smallest normal double, and
  // 9007199254740993.0, which as a double is 2^53.
  for (double d : {0.1, 1.0 / 3, 123456.789e200, -4.9e-324, 2.2250738585072014e-308, 9007199254740993.0}) {
    auto r = CanonicalProps(nlohmann::json{{"d", d}}.dump());
    ASSERT_TRUE(r.ok());
    auto back = nlohmann::json::parse(r.value())["d"];
    EXPECT_EQ(back.get<double>(), d) << r.value();
  }
}

TEST(CanonicalProps, RefusesWhatIsNotAnObjectOfJSON) {
  // Each input is refused. The list has texts that are not an object, bad syntax, a leading zero,
  // 1e400 that overflows a double, lone or unpaired surrogates, a raw tab, cut or
  // surrogate-encoded UTF-8 bytes, a second document, and 1001 nested arrays, past the depth
  // limit.
  const std::string cases[] = {
      "", "[]", "\"{}\"", "1", "true", "{", R"({"a":})", R"({"a":1,})", R"({a:1})", R"({"a":01})",
      R"({"a":1.})", R"({"a":.5})", R"({"a":+1})", R"({"a":-})", R"({"a":1e})", R"({"a":1e400})",
      R"({"a":tru})", R"({"a":nul})", R"({"a":"\x"})", R"({"a":"\u12"})", R"({"a":"\udc00"})",
      R"({"a":"\ud800"})", R"({"a":"\ud800\u0041"})", "{\"a\":\"tab\there\"}", "{\"a\":\"\xC3\"}",
      "{\"a\":\"\xED\xA0\x80\"}", R"({"a":1} {})", R"({"a":[1,]})", R"({"a":[1 2]})",
      "{\"a\":" + std::string(1001, '[') + std::string(1001, ']') + "}",
  };
  for (const auto& c : cases) {
    auto r = CanonicalProps(c);
    EXPECT_FALSE(r.ok()) << c << " gave " << (r.ok() ? r.value() : "");
  }
  // Deep but within the limit: no stack trouble.
  auto deep = CanonicalProps("{\"a\":" + std::string(999, '[') + std::string(999, ']') + "}");
  ASSERT_TRUE(deep.ok());
  // 1998 brackets plus the 6 bytes of {"a": and the closing brace.
  EXPECT_EQ(deep->size(), 1998u + 6);
}

TEST(DecodeEvents, RepeatedMembersKeepTheLast) {
  // A repeated "events" clears the list before reading its array, so only the second array's
  // single event remains; within that event the later name and ts win.
  auto r = DecodeEvents(R"({"device_id":"a","events":[{"name":"x"}],"device_id":"b",)"
                        R"("events":[{"name":"y","name":"z","ts":1,"ts":2}]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->device_id, "b");
  ASSERT_EQ(r->events.size(), 1u);
  EXPECT_EQ(r->events[0].name, "z");
  EXPECT_EQ(r->events[0].ts, 2);
}

}  // namespace
}  // namespace internal::ingest
