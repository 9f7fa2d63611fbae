// Client address with trusted proxies: peer, forwarding headers, ranges, invalid settings.
#include "pkg/httpx/clientip.h"

#include <gtest/gtest.h>

namespace pkg::httpx {
namespace {

TEST(TrustedProxies, ClientIP) {
  struct Case {
    const char* name;
    std::vector<std::string> trusted;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const Case cases[] = {
      {"nothing trusted: headers ignored", {}, "10.0.0.5", {{"X-Forwarded-For", "1.2.3.4"}}, "10.0.0.5"},
      {"untrusted peer with XFF", {"10.0.0.1"}, "10.0.0.5", {{"X-Forwarded-For", "1.2.3.4"}}, "10.0.0.5"},
      {"trusted peer, one entry", {"10.0.0.5"}, "10.0.0.5", {{"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
      {"last untrusted entry wins", {"10.0.0.0/8"}, "10.0.0.5",
       {{"X-Forwarded-For", "6.6.6.6, 1.2.3.4 , 10.1.1.1"}}, "1.2.3.4"},
      {"all trusted: first entry", {"10.0.0.0/8"}, "10.0.0.5",
       {{"X-Forwarded-For", "10.9.9.9, 10.1.1.1"}}, "10.9.9.9"},
      {"CIDR boundary outside", {"192.168.1.0/25"}, "192.168.1.200",
       {{"X-Forwarded-For", "1.2.3.4"}}, "192.168.1.200"},
      {"CIDR boundary inside", {"192.168.1.0/25"}, "192.168.1.127",
       {{"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
      {"IPv6 peer in IPv6 range", {"fd00::/8"}, "fd12::1", {{"X-Forwarded-For", "2001:db8::7"}}, "2001:db8::7"},
      {"IPv6 loopback address", {"::1"}, "::1", {{"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
      {"IPv4 range does not cover IPv6", {"0.0.0.0/0"}, "::1", {{"X-Forwarded-For", "1.2.3.4"}}, "::1"},
      {"invalid XFF entry: falls to X-Real-IP", {"10.0.0.5"}, "10.0.0.5",
       {{"X-Forwarded-For", "1.2.3.4, bogus"}, {"X-Real-IP", "5.6.7.8"}}, "5.6.7.8"},
      {"no usable header: peer", {"10.0.0.5"}, "10.0.0.5", {{"X-Forwarded-For", "unknown"}}, "10.0.0.5"},
      {"X-Real-IP alone", {"10.0.0.5"}, "10.0.0.5", {{"X-Real-IP", " 5.6.7.8 "}}, "5.6.7.8"},
      {"header name case", {"10.0.0.5"}, "10.0.0.5", {{"x-forwarded-for", "1.2.3.4"}}, "1.2.3.4"},
  };
  for (const auto& c : cases) {
    auto tp = TrustedProxies::Parse(c.trusted);
    // Every trusted list in the table is meant to parse, so a failure here points at Parse and not
    // at ClientIP.
    ASSERT_TRUE(tp.ok()) << c.name << ": " << tp.error().text();
    Headers h;
    // Add keeps the header name exactly as written, so the lower-case "x-forwarded-for" case
    // checks that lookup ignores case.
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    EXPECT_EQ(tp->ClientIP(c.peer, h), c.want) << c.name;
  }
}

TEST(TrustedProxies, InvalidEntries) {
  for (std::string bad : {"10.0.0.0/33", "::/129", "10.0.0", "10.0.0.0/", "10.0.0.0/x", "proxy.local",
                          "", "1.2.3.4/-1", "fe80::1%eth0"}) {
    auto tp = TrustedProxies::Parse({"127.0.0.1", bad});
    ASSERT_FALSE(tp.ok()) << bad;
    EXPECT_NE(tp.error().text().find("invalid trusted proxy"), std::string::npos) << bad;
  }
  // This is the positive control: bare IPv4 and IPv6 addresses and ranges of either family all
  // parse together.
  EXPECT_TRUE(TrustedProxies::Parse({"10.0.0.0/8", "::1", "2001:db8::/32", "1.2.3.4/32"}).ok());
}

TEST(UnmapV4, MappedAddresses) {
  EXPECT_EQ(UnmapV4("::ffff:127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(UnmapV4("::1"), "::1");
}

// Any two addresses that share their first 64 bits map to one text: ::1 and ff..ff in the same /64
// give equal results, while 2001:db8:1:3:: gives a different /64. Upper case and leading zeros are
// normalised, and ::1 becomes "::/64" because its first 64 bits are zero.
TEST(LimitNetwork, IPv6CountsByItsSlash64AndMappedIPv4AsIPv4) {
  const std::pair<std::string, std::string> cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"::ffff:203.0.113.9", "203.0.113.9"},
      {"::FFFF:cb00:7109", "203.0.113.9"},  // the same mapped address in hex
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:DB8:0001:0002:0:0:0:7", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1%eth0", "fe80::1%eth0"},  // no address: unchanged
      {"", ""},
  };
  // Streaming the input makes a failing case name itself.
  for (const auto& [ip, want] : cases) EXPECT_EQ(LimitNetwork(ip), want) << ip;
}

}  // namespace
}  // namespace pkg::httpx
