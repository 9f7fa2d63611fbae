// What a middleware step or handler sees of one HTTP request, and the reply it builds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pkg::httpx {

// Header list with case-insensitive names; keeps order and repeated names.
class Headers {
 public:
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);  // replaces every header of that name
  void Remove(std::string_view name);
  std::optional<std::string_view> Get(std::string_view name) const;  // the first one
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }
  void Reserve(size_t n) { items_.reserve(n); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string method;     // "GET", "POST", ...
  std::string path;       // percent-decoded path
  std::string raw_query;  // without '?', not decoded
  Headers headers;
  std::string body;
  bool body_too_large = false;  // the body exceeded the route's limit and was not kept
  std::string client_ip;        // the connection's peer, or a forwarded address from a trusted proxy

  // First value of a query parameter, percent-decoded ("" when absent).
  std::string Query(std::string_view key) const;
};

// A body made piece by piece while the transport writes the pieces before it (an export read
// page by page). The transport calls Next on a worker thread, never a network one, and only
// once the previous piece has gone out, so memory holds one piece whatever the whole size.
class BodySource {
 public:
  enum class Step {
    kMore,    // `out` holds the next piece (it may be empty); call again
    kEnd,     // `out` holds the last piece (it may be empty)
    kFailed,  // the body cannot be finished: the connection is closed without its end
  };
  virtual ~BodySource() = default;
  virtual Step Next(std::string& out) = 0;
};

struct Response {
  int status = 0;  // 0 until something is written
  Headers headers;
  std::string body;
  // When set, the transport sends this file as the body (an image from the upload directory).
  std::string file_path;
  // When set, the transport sends this source's pieces as the body (chunked; on HTTP/1.0 up to
  // the connection's close) instead of `body`. The source is dropped when the connection ends.
  std::shared_ptr<BodySource> stream;
  // The connection is closed without any reply (the peer is gone).
  bool abandon = false;
  // The body is already in the form its Content-Encoding names (a stored gzip file): no step
  // encodes it again.
  bool encoded = false;
};

class Context;
using HandlerFunc = std::function<void(Context&)>;

// A chain that outlives the request (a router's route table); saves copying it per request.
struct ChainRef {
  explicit ChainRef(const std::vector<HandlerFunc>& chain) : steps(&chain) {}
  const std::vector<HandlerFunc>* steps;
};

class Context {
 public:
  Context(Request req, std::vector<HandlerFunc> chain,
          std::map<std::string, std::string, std::less<>> params = {})
      : req_(std::move(req)), chain_(std::move(chain)), params_(std::move(params)) {}
  Context(Request req, ChainRef chain, std::map<std::string, std::string, std::less<>> params = {})
      : req_(std::move(req)), shared_chain_(chain.steps), params_(std::move(params)) {}

  Request& req() { return req_; }
  const Request& req() const { return req_; }
  Response& res() { return res_; }
  const Response& res() const { return res_; }

  // A `:name` path parameter ("" when the route has none of that name).
  std::string Param(std::string_view name) const;

  // Runs the rest of the chain (middleware that wraps the chain calls it); a step that answers
  // and must stop the chain calls Abort().
  void Next();
  void Abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }
  bool written() const { return res_.status != 0; }

  // Writes a complete reply.
  void Write(int status, std::string content_type, std::string body);

 private:
  Request req_;
  Response res_;
  std::vector<HandlerFunc> chain_;
  const std::vector<HandlerFunc>* shared_chain_ = nullptr;  // used instead of chain_ when set
  size_t index_ = 0;
  bool aborted_ = false;
  std::map<std::string, std::string, std::less<>> params_;
};

}  // namespace pkg::httpx
