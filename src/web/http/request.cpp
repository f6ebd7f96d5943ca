/*
 * Splits a request's target into decoded path and query, answers look-ups in its headers and
 * parameters, and reads its body once. ReadBody and ReadParts both claim the body through
 * body_taken_ and pull it through Pump, which takes bytes from the connection or from given_body_,
 * inflates them when needed and hands them to a sink. DrainAndDetach uses the same loop to discard
 * an unclaimed body. The parameters and the route pattern grow as the request goes down through
 * nested muxes.
 */
#include "web/http/request.h"

#include <strings.h>

#include <algorithm>

#include "web/http/inflate.h"


namespace http {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Request::Request() : Request(RequestHead{"GET", "/", {}, {}}, nullptr) {}

Request::Request(RequestHead head, Connection* conn) : head_(std::move(head)), conn_(conn) {
  const std::string& target = head_.target;
  auto q = target.find('?');
  // Decoded before routing, so an escaped "%2F" becomes a separator for the router. Without a "?",
  // q is npos and the whole target is the path.
  path_ = PercentDecode(std::string_view(target).substr(0, q));
  if (q != std::string::npos) query_ = ParseQueryText(std::string_view(target).substr(q + 1));
  routing_path = path_;
  std::string enc = Header("Content-Encoding");
  if (enc == "gzip" || enc == "x-gzip" || enc == "deflate") {
    inflater_ = std::make_unique<Inflater>();
  } else if (!enc.empty() && enc != "identity") {
    // Only noted here; it is Pump that refuses the body.
    bad_encoding_ = true;
  }
}

Request::Request(RequestHead head, std::string body) : Request(std::move(head), nullptr) {
  given_body_ = std::move(body);
}

// Defined here because the header only declares Inflater, and unique_ptr needs the full type to
// delete it.
Request::~Request() = default;

bool Request::ClientGone() const { return conn_ != nullptr && conn_->ClientGone(); }

std::string Request::RawQuery() const {
  auto q = head_.target.find('?');
  return q == std::string::npos ? std::string() : head_.target.substr(q + 1);
}

std::string Request::Query(const std::string& key) const {
  for (const auto& [k, v] : query_)
    if (k == key) return v;
  return {};
}

bool Request::HasQuery(const std::string& key) const {
  for (const auto& kv : query_)
    if (kv.first == key) return true;
  return false;
}

std::string Request::Header(const std::string& name) const {
  for (const auto& [k, v] : head_.headers)
    if (SameName(k, name)) return v;
  return {};
}

bool Request::HasHeader(const std::string& name) const {
  for (const auto& kv : head_.headers)
    if (SameName(kv.first, name)) return true;
  return false;
}

std::string Request::RemoteAddr() const {
  std::string host = head_.peer.remote_addr;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(head_.peer.remote_port);
}

std::string Request::Param(std::string_view name) const {
  // From the back, so a sub-router's parameter hides one of the same name from the mux above it.
  for (auto it = params_.rbegin(); it != params_.rend(); ++it)
    if (it->first == name) return it->second;
  return {};
}

void Request::AddParam(std::string key, std::string value) { params_.emplace_back(std::move(key), std::move(value)); }

void Request::AppendPattern(std::string_view part) {
  // Mount patterns end in "/*"; the sub-router's own pattern follows.
  if (route_pattern_.size() >= 2 && route_pattern_.compare(route_pattern_.size() - 2, 2, "/*") == 0)
    route_pattern_.resize(route_pattern_.size() - 2);
  // Avoids a double slash: "/api/" followed by "/" stays "/api/".
  if (!route_pattern_.empty() && route_pattern_.back() == '/' && !part.empty() && part.front() == '/') part.remove_prefix(1);
  route_pattern_ += part;
}

void Request::DropParam(std::string_view name) {
  for (auto it = params_.rbegin(); it != params_.rend(); ++it) {
    if (it->first == name) {
      // base() points one element past a reverse iterator, hence the step before converting. The
      // erase invalidates the iterator, so the loop must not go on.
      params_.erase(std::next(it).base());
      return;
    }
  }
}

std::string Request::Value(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

bool Request::IsMultipart() const { return !MultipartBoundary(Header("Content-Type")).empty(); }

bool Request::Pump(const std::function<bool(const char*, size_t)>& sink) {
  // Without a connection, a body that is empty or used up ends well here, whatever
  // Content-Encoding says.
  if (conn_ == nullptr && given_at_ >= given_body_.size()) return true;
  if (bad_encoding_) return false;
  char buf[65536];
  for (;;) {
    long n = 0;
    if (conn_ != nullptr) {
      n = conn_->ReadBody(buf, sizeof buf);
    } else {
      n = long(std::min(sizeof buf, given_body_.size() - given_at_));
      given_body_.copy(buf, size_t(n), given_at_);
      given_at_ += size_t(n);
    }
    if (n < 0) return false;
    // The bytes have ended; a compressed stream must have ended as well, or the body was cut
    // short.
    if (n == 0) return !inflater_ || inflater_->Ended();
    body_wire_ += uint64_t(n);
    if (inflater_ ? !inflater_->Push(buf, size_t(n), sink) : !sink(buf, size_t(n))) return false;
  }
}

base::Error Request::ReadBody(std::string* out, size_t limit) {
  out->clear();
  if (body_taken_) return base::Error::New("http: request body already read");
  // Claimed before the other checks, so a failed call cannot be repeated.
  body_taken_ = true;
  const bool route_limit = limit == SIZE_MAX;
  if (route_limit) limit = body_limit_;
  if (IsMultipart()) return base::Error::New("http: multipart body read as a whole");
  bool too_large = false;
  bool ok = Pump([&](const char* data, size_t n) {
    body_read_ += n;
    // Checked before appending and on inflated bytes, so out never grows past the limit: with a
    // limit of 10 and 8 bytes held, a piece of 3 fails and the 8 stay.
    if (out->size() + n > limit) {
      too_large = true;
      // Set only for the route's own limit, not for one the caller passed.
      body_too_large_ = route_limit;
      return false;
    }
    out->append(data, n);
    return true;
  });
  if (too_large) return base::Error::New("http: request body too large");
  if (!ok) return base::Error::New("http: error reading the request body");
  body_complete_ = true;
  return {};
}

base::Error Request::ReadParts(const PartHeaderFn& on_part, const PartDataFn& on_data) {
  if (body_taken_) return base::Error::New("http: request body already read");
  body_taken_ = true;
  std::string boundary = MultipartBoundary(Header("Content-Type"));
  if (boundary.empty()) return base::Error::New("request Content-Type isn't multipart/form-data");
  bool stopped = false;
  FormDataParser parser(
      boundary, [&](const Part& part) { return stopped = !on_part(part), !stopped; },
      [&](const char* data, size_t n) {
        body_read_ += n;
        return stopped = !on_data(data, n), !stopped;
      });
  bool ok = Pump([&](const char* data, size_t n) { return parser.Feed(data, n); });
  // Both checks are needed: the body can arrive whole and still stop before the parser is done.
  if (!ok || !parser.Done()) return base::Error::New("multipart: NextPart: bad or truncated multipart body");
  body_complete_ = true;
  return {};
}

bool Request::DrainAndDetach(size_t limit) {
  if (conn_ == nullptr) {
    body_taken_ = true;
    return true;
  }
  // A body the client has not been asked for is not asked for now.
  if (!body_taken_ && !conn_->AwaitingContinue()) {
    body_taken_ = true;
    uint64_t start = body_wire_;
    // Counted on the wire: the bytes are only thrown away.
    inflater_.reset();
    bad_encoding_ = false;
    // Pump counts a piece before this check sees it, so the read that passes the limit has already
    // happened. The result is ignored because BodyDone decides.
    Pump([&](const char*, size_t) { return body_wire_ - start <= limit; });
  }
  return conn_->BodyDone();
}

}  // namespace http
