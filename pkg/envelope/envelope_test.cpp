// Envelope encoding: exact JSON text as the console and game client receive it.
#include "pkg/envelope/envelope.h"

#include <gtest/gtest.h>

namespace pkg::envelope {
namespace {

// Each case pins the whole output string, so a change to member order, escaping or number
// formatting fails here rather than in a client parsing the reply.
TEST(Encode, ExactText) {
  struct Case {
    const char* name;
    Json value;
    std::string want;
  };
  // Json is ordered_json, so the first case expects members in insertion order, b before a.
  const Case cases[] = {
      {"compact, members in insertion order", Json{{"b", 1}, {"a", Json::array({1, 2})}},
       R"({"b":1,"a":[1,2]})"},
      {"html characters escaped", Json{{"m", "<a href='x'>&</a>"}},
       R"({"m":"\u003ca href='x'\u003e\u0026\u003c/a\u003e"})"},
      {"line and paragraph separators escaped", Json{{"m", "a\u2028b\u2029c"}},
       R"({"m":"a\u2028b\u2029c"})"},
      {"other non-ASCII as is", Json{{"m", "权限不足 é"}}, "{\"m\":\"权限不足 é\"}"},
      {"64-bit integers in full", Json{{"id", uint64_t{18446744073709551615u}}, {"n", int64_t{-9007199254740993}}},
       R"({"id":18446744073709551615,"n":-9007199254740993})"},
      {"escapes inside keys too", Json{{"<k>", true}}, R"({"\u003ck\u003e":true})"},
      {"invalid UTF-8 replaced, no throw", Json{{"m", std::string("a\xff" "b")}},
       "{\"m\":\"a\xEF\xBF\xBD" "b\"}"},
  };
  // The case name goes into the failure message, so a mismatch names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(Encode(c.value), c.want) << c.name;
}

}  // namespace
}  // namespace pkg::envelope
