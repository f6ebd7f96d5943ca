#pragma once
// One HTTP request as handlers see it. Lives for one exchange; used by the
// connection's thread (and by the stream task of Response::Stream, which the
// connection thread waits for). A request without Content-Length and
// without chunked encoding has an empty body. The body can be read once, either whole
// (ReadBody) or as multipart parts (see web/http/multipart.h); what a handler
// leaves unread is drained by the server after the handler returns.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "web/http/http.h"

namespace http {

class Connection;

using Params = std::vector<std::pair<std::string, std::string>>;

class Request {
 public:
  // `reader` is null for requests httplib routed without a content reader.
  Request(const httplib::Request& raw, const httplib::ContentReader* reader);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& Method() const { return raw_.method; }
  // The percent-decoded path, without the query.
  const std::string& Path() const { return raw_.path; }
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
  const httplib::Request& Raw() const { return raw_; }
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
  using PartHeaderFn = std::function<bool(const httplib::MultipartFormData& part)>;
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
  bool DrainAndDetach(size_t limit);

 private:
  const httplib::Request& raw_;
  const httplib::ContentReader* reader_;
  bool body_taken_ = false;
  bool body_complete_ = false;
  bool body_too_large_ = false;
  size_t body_limit_ = SIZE_MAX;
  uint64_t body_read_ = 0;
  http::Params params_;
  std::string route_pattern_;
  std::map<std::string, std::string> values_;
  Connection* conn_;  // null for requests made outside a server
};

}  // namespace http
