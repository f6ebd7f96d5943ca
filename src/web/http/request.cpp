#include "web/http/request.h"

#include <algorithm>

#include "web/http/connection.h"

namespace http {

Request::Request(const httplib::Request& raw, const httplib::ContentReader* reader)
    : routing_path(raw.path), raw_(raw), reader_(reader), conn_(Connection::Current()) {}

bool Request::ClientGone() const { return conn_ != nullptr && conn_->ClientGone(); }

std::string Request::RawQuery() const {
  auto q = raw_.target.find('?');
  return q == std::string::npos ? std::string() : raw_.target.substr(q + 1);
}

std::string Request::Query(const std::string& key) const {
  return raw_.has_param(key) ? raw_.get_param_value(key) : std::string();
}

bool Request::HasQuery(const std::string& key) const { return raw_.has_param(key); }

std::string Request::Header(const std::string& name) const {
  return raw_.has_header(name) ? raw_.get_header_value(name) : std::string();
}

bool Request::HasHeader(const std::string& name) const { return raw_.has_header(name); }

std::string Request::RemoteAddr() const {
  std::string host = raw_.remote_addr;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(raw_.remote_port);
}

std::string Request::Param(std::string_view name) const {
  for (auto it = params_.rbegin(); it != params_.rend(); ++it)
    if (it->first == name) return it->second;
  return {};
}

void Request::AddParam(std::string key, std::string value) { params_.emplace_back(std::move(key), std::move(value)); }

void Request::AppendPattern(std::string_view part) {
  // Mount patterns end in "/*"; the sub-router's own pattern follows.
  if (route_pattern_.size() >= 2 && route_pattern_.compare(route_pattern_.size() - 2, 2, "/*") == 0)
    route_pattern_.resize(route_pattern_.size() - 2);
  if (!route_pattern_.empty() && route_pattern_.back() == '/' && !part.empty() && part.front() == '/') part.remove_prefix(1);
  route_pattern_ += part;
}

void Request::DropParam(std::string_view name) {
  for (auto it = params_.rbegin(); it != params_.rend(); ++it) {
    if (it->first == name) {
      params_.erase(std::next(it).base());
      return;
    }
  }
}

std::string Request::Value(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

bool Request::IsMultipart() const { return raw_.is_multipart_form_data(); }

base::Error Request::ReadBody(std::string* out, size_t limit) {
  out->clear();
  if (body_taken_) return base::Error::New("http: request body already read");
  body_taken_ = true;
  const bool route_limit = limit == SIZE_MAX;
  if (route_limit) limit = body_limit_;
  if (reader_ == nullptr) {
    // httplib read it already (requests without a content reader).
    body_complete_ = true;
    body_read_ = raw_.body.size();
    body_too_large_ = route_limit && raw_.body.size() > limit;
    if (raw_.body.size() > limit) return base::Error::New("http: request body too large");
    *out = raw_.body;
    return {};
  }
  if (IsMultipart()) return base::Error::New("http: multipart body read as a whole");
  bool too_large = false;
  bool ok = (*reader_)([&](const char* data, size_t n) {
    body_read_ += n;
    if (out->size() + n > limit) {
      too_large = true;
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
  if (!IsMultipart()) return base::Error::New("request Content-Type isn't multipart/form-data");
  if (reader_ == nullptr) return base::Error::New("http: multipart body not available");
  bool ok = (*reader_)(
      [&](const httplib::MultipartFormData& part) { return on_part(part); },
      [&](const char* data, size_t n) {
        body_read_ += n;
        return on_data(data, n);
      });
  if (!ok) return base::Error::New("multipart: NextPart: bad or truncated multipart body");
  body_complete_ = true;
  return {};
}

bool Request::DrainAndDetach(size_t limit) {
  if (reader_ == nullptr) {
    body_taken_ = true;
    return true;
  }
  if (!body_taken_) {
    body_taken_ = true;
    uint64_t start = body_read_;
    auto count = [&](size_t n) {
      body_read_ += n;
      return body_read_ - start <= limit;
    };
    if (IsMultipart()) {
      body_complete_ = (*reader_)([](const httplib::MultipartFormData&) { return true; },
                                  [&](const char*, size_t n) { return count(n); });
    } else {
      body_complete_ = (*reader_)([&](const char*, size_t n) { return count(n); });
    }
  }
  reader_ = nullptr;
  return body_complete_;
}

}  // namespace http
