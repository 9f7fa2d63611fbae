// The outgoing client: one io_context per call, run until the exchange ends or its deadline.
#include "pkg/httpx/client.h"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>


namespace pkg::httpx {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using errors::Error;
using errors::Kind;
using errors::Result;
using tcp = net::ip::tcp;

struct Exchange {
  const Url& url;
  const OutHeaders& headers;
  const std::string& body;
  const ClientOptions& options;
  std::chrono::steady_clock::time_point deadline;
  std::optional<Result<ClientReply>> result;

  Error Fail(std::string_view step, const beast::error_code& ec) {
    if (ec == beast::error::timeout || ec == net::error::operation_aborted) {
      return Error::New(Kind::kUnavailable, std::string(step) + ": timed out");
    }
    return Error::New(Kind::kUnavailable, std::string(step) + ": " + ec.message());
  }

  template <class Stream>
  net::awaitable<Result<ClientReply>> Talk(Stream& stream) {
    beast::error_code ec;
    http::request<http::string_body> req{http::verb::post, url.target, 11};
    const bool default_port = url.port == (url.tls ? "443" : "80");
    const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    req.set(http::field::host, default_port ? host : host + ":" + url.port);
    req.set(http::field::connection, "close");
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    req.prepare_payload();
    co_await http::async_write(stream, req, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return Fail("send", ec);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // The head is judged whatever length it announces; the body only up to the cap.
    parser.body_limit(boost::none);
    co_await http::async_read_header(stream, buf, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return Fail("reply", ec);
    ClientReply reply{static_cast<int>(parser.get().result_int())};
    // A body that fits under the cap is read, so the peer is not cut off mid-write; a longer one
    // is left unread (the connection closes). Either way, and on any failure after the head, the
    // status stands.
    const auto length = parser.content_length();
    if (!length || *length <= options.max_reply_body) {
      parser.body_limit(options.max_reply_body);
      co_await http::async_read(stream, buf, parser, net::redirect_error(net::use_awaitable, ec));
    }
    co_return reply;
  }

  net::awaitable<void> Run(ssl::context* tls) {
    auto ex = co_await net::this_coro::executor;
    beast::error_code ec;
    tcp::resolver resolver(ex);
    beast::tcp_stream tcp_stream(ex);
    const auto connect_by = std::min(deadline, std::chrono::steady_clock::now() + options.connect_timeout);
    net::steady_timer guard(ex, connect_by);
    // The resolver has no deadline of its own: the guard cancels it.
    guard.async_wait([&](const beast::error_code& e) {
      if (!e) resolver.cancel();
    });
    auto found = co_await resolver.async_resolve(url.host, url.port, net::redirect_error(net::use_awaitable, ec));
    guard.cancel();
    if (ec) {
      result = Fail("resolve " + url.host, ec);
      co_return;
    }
    tcp_stream.expires_at(connect_by);
    co_await tcp_stream.async_connect(found, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      result = Fail("connect", ec);
      co_return;
    }
    tcp_stream.expires_at(deadline);
    if (tls == nullptr) {
      result = co_await Talk(tcp_stream);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *tls);
    if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
      result = Error::New(Kind::kUnavailable, "tls: cannot set the server name");
      co_return;
    }
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(url.host));
    co_await stream.async_handshake(ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      result = Fail("tls handshake", ec);
      co_return;
    }
    result = co_await Talk(stream);
  }
};

}  // namespace

Result<ClientReply> Post(const Url& url, const OutHeaders& headers, const std::string& body,
                         const ClientOptions& options) {
  // Declared before the io_context: an exchange cut off by the deadline is destroyed with it,
  // and its streams still refer to these.
  std::optional<ssl::context> tls;
  if (url.tls) {
    tls.emplace(ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  }
  Exchange ex{url, headers, body, options, std::chrono::steady_clock::now() + options.total_timeout, {}};
  net::io_context ioc(1);
  net::co_spawn(ioc, ex.Run(tls ? &*tls : nullptr), net::detached);
  // The streams' own deadlines end every step; this only bounds a step they do not cover.
  ioc.run_for(options.total_timeout + std::chrono::seconds(1));
  if (!ex.result) return Error::New(Kind::kUnavailable, "timed out");
  return *ex.result;
}

}  // namespace pkg::httpx
