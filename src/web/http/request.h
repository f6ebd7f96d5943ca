#pragma once
// One HTTP request as handlers see it. Lives for one exchange; used by the
// exchange's thread (and by the stream task of Response::Stream, which that
// thread waits for). A request without Content-Length and
// without chunked encoding has an empty body. The body can be read once, either whole
// (ReadBody) or as multipart parts (see web/http/multipart.h); what a handler
// leaves unread is drained by the server after the handler returns. Bodies
// sent with Content-Encoding gzip or deflate are read inflated.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "web/http/connection.h"
#include "web/http/formdata.h"
#include "web/http/query.h"

namespace http {

class Inflater;

class Request {
 public:
  // An empty GET request without a connection (for tests and tools).
  Request();
  // A request read by `conn` (null: one made outside a server, with no body).
  Request(RequestHead head, Connection* conn);
  // A request made outside a server whose body, as sent, is `body` (tests and
  // fuzzing: the same parsing, inflating and limits as on a connection).
  Request(RequestHead head, std::string body);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& Method() const { return head_.method; }
  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  unsigned HttpVersion() const { return head_.version; }
  // The percent-decoded path, without the query.
  const std::string& Path() const { return path_; }
  // The query text after "?", undecoded; empty when none.
  std::string RawQuery() const;
  // First value of a query parameter (decoded), "" when absent.
  std::string Query(const std::string& key) const;
  bool HasQuery(const std::string& key) const;
  // Header value (case-insensitive name), "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  std::string Host() const { return Header("Host"); }
  // "ip:port" of the peer ("[v6]:port" for IPv6), as Go's RemoteAddr.
  std::string RemoteAddr() const;
  // Both socket addresses of the exchange.
  const Peer& Raw() const { return head_.peer; }
  std::chrono::steady_clock::time_point Arrived() const { return head_.arrived; }
  // True once the client has closed or reset its connection, seen without
  // reading a byte of it (a pipelined request is not a hang-up). Never blocks;
  // any thread while the exchange lives.
  bool ClientGone() const;

  // URL parameters of the matched route: "{name}" segments and "*" (the rest).
  std::string Param(std::string_view name) const;
  const http::Params& Params() const { return params_; }
  // The full pattern of the matched route, e.g. "/api/ai/chat_stream".
  const std::string& RoutePattern() const { return route_pattern_; }

  // Reads the whole (non-multipart) body. Fails when read before, when it
  // exceeds `limit` bytes (without one, the route's limit: see
  // BodyTooLarge), or when the connection fails.
  base::Error ReadBody(std::string* out, size_t limit = SIZE_MAX);
  // True when the declared type is multipart/form-data.
  bool IsMultipart() const;
  // Streams a multipart body: `on_part` for each part's headers, `on_data`
  // for its bytes; either returning false stops reading with an error.
  using PartHeaderFn = std::function<bool(const Part& part)>;
  using PartDataFn = std::function<bool(const char* data, size_t n)>;
  base::Error ReadParts(const PartHeaderFn& on_part, const PartDataFn& on_data);
  // Bytes of body read so far.
  uint64_t BodyLength() const { return body_read_; }

  // Values stored by middleware for later layers (request id, client IP...).
  void SetValue(const std::string& key, std::string value) { values_[key] = std::move(value); }
  std::string Value(const std::string& key) const;

  // Router bookkeeping: the path left to match inside the current mux, the
  // parameters and the pattern built so far.
  std::string routing_path;
  void AddParam(std::string key, std::string value);
  void AppendPattern(std::string_view part);
  void DropParam(std::string_view name);

  // Server bookkeeping: the route's limit for ReadBody, and whether a read
  // went past it; reads and discards up to `limit` bytes of an unread body
  // and detaches the reader, false when the body was not read to its end.
  void SetBodyLimit(size_t n) { body_limit_ = n; }
  bool BodyTooLarge() const { return body_too_large_; }
  // Content-Encoding is neither identity, gzip nor deflate.
  bool UnsupportedEncoding() const { return bad_encoding_; }
  bool DrainAndDetach(size_t limit);

 private:
  // Feeds the body (inflated) to `sink` until its end, a failure, or sink
  // returning false; false unless the end was reached.
  bool Pump(const std::function<bool(const char*, size_t)>& sink);

  RequestHead head_;
  std::string path_;
  http::Params query_;
  std::unique_ptr<Inflater> inflater_;
  bool bad_encoding_ = false;
  bool body_taken_ = false;
  bool body_complete_ = false;
  bool body_too_large_ = false;
  size_t body_limit_ = SIZE_MAX;
  uint64_t body_read_ = 0;  // as handed to the handler (inflated)
  uint64_t body_wire_ = 0;  // as received
  http::Params params_;
  std::string route_pattern_;
  std::map<std::string, std::string> values_;
  Connection* conn_;  // null for requests made outside a server
  std::string given_body_;  // their body
  size_t given_at_ = 0;     // how much of it was read
};

}  // namespace http
