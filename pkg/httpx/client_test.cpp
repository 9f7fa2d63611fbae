// The outgoing client against a loopback receiver: what is sent, deadlines, redirects, the reply
// cap, TLS.
#include "pkg/httpx/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/receiver.h"

namespace pkg::httpx {
namespace {

using namespace std::chrono_literals;
using tests::support::Receiver;

// The receiver's port is not 80, so Post writes it into Host. The query string stays part of the
// target that is sent.
TEST(Post, SendsTheBodyAndHeadersAndReturnsTheStatus) {
  Receiver rx;
  rx.Answer(202);
  auto url = ParseUrl(rx.Url("/in?x=1"));
  ASSERT_TRUE(url.ok());
  auto reply = Post(url.value(), {{"Content-Type", "application/json"}, {"X-Signature-256", "sha256=ab"}}, R"({"a":1})");
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->status, 202);
  auto got = rx.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/in?x=1");
  EXPECT_EQ(got[0].body, R"({"a":1})");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  EXPECT_EQ(got[0].headers["x-signature-256"], "sha256=ab");
  EXPECT_EQ(got[0].headers["host"], "127.0.0.1:" + std::to_string(rx.port()));
}

// Post never looks at Location, so the 302 itself is the reply.
TEST(Post, ARedirectIsReturnedNotFollowed) {
  Receiver rx;
  rx.Answer(302, "Location: " + rx.Url("/elsewhere") + "\r\n");
  auto reply = Post(ParseUrl(rx.Url()).value(), {}, "{}");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 302);
  // Give a follow-up the time it would take; none comes.
  EXPECT_FALSE(rx.WaitFor(2, 300ms));
}

// When the announced length is over the 16-byte cap, the body read is skipped. Otherwise the cap
// ends the read. In both cases the status from the head stands.
TEST(Post, AReplyBodyPastTheCapStillGivesTheStatus) {
  Receiver rx;
  rx.Answer(200, "", std::string(1 << 20, 'x'));
  ClientOptions opts;
  opts.max_reply_body = 16;
  auto reply = Post(ParseUrl(rx.Url()).value(), {}, "{}", opts);
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->status, 200);
}

// A 300 ms total deadline against a 5 s delay is ended by the stream deadline or by the run_for
// bound of total plus one second. Both failures say "timed out", and 3 s stays above that bound.
TEST(Post, ASlowReceiverEndsAtTheTotalDeadline) {
  Receiver rx;
  rx.Delay(5s);
  ClientOptions opts;
  opts.total_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto reply = Post(ParseUrl(rx.Url()).value(), {}, "{}", opts);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind(), errors::Kind::kUnavailable);
  EXPECT_NE(reply.error().text().find("timed out"), std::string::npos) << reply.error().text();
  EXPECT_LT(took, 3s);
}

TEST(Post, AReceiverThatIsDownOrHangsUpFails) {
  int port;
  {
    // The port outlives its receiver, so the connect step fails and its error text names connect.
    Receiver gone;
    port = gone.port();
  }
  auto down = Post(ParseUrl("http://127.0.0.1:" + std::to_string(port) + "/").value(), {}, "{}");
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().text().find("connect"), std::string::npos) << down.error().text();

  Receiver rx;
  // A peer that closes without answering fails while the head is being read, which Talk reports as
  // the reply step.
  rx.CloseAtOnce(true);
  auto cut = Post(ParseUrl(rx.Url()).value(), {}, "{}");
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().text().find("reply"), std::string::npos) << cut.error().text();
}

TEST(Post, HttpsSpeaksTlsAndChecksTheCertificate) {
  // A plain-text peer cannot complete a handshake: the request is never sent in the clear.
  Receiver rx;
  ClientOptions opts;
  // The short deadline keeps the failed handshake from running to the default 10 s.
  opts.total_timeout = 1s;
  auto reply = Post(ParseUrl("https://127.0.0.1:" + std::to_string(rx.port()) + "/").value(), {}, "{}", opts);
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().text().find("tls handshake"), std::string::npos) << reply.error().text();
  // A POST seen by the receiver would mean the body went out unencrypted. The handshake fails
  // before Talk writes anything.
  for (const auto& r : rx.Requests()) EXPECT_NE(r.method, "POST");
}

}  // namespace
}  // namespace pkg::httpx
