#include "web/http/request.h"

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

namespace http {
namespace {

std::pair<std::string, int> numericName(const sockaddr_storage& a, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {"", -1};
  return {host, std::atoi(port)};
}

// The descriptor of the request's connection: httplib does not hand it out,
// so find the socket whose two ends are the request's. -1 when none is.
int connectionFd(const httplib::Request& raw) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    struct stat st;
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    if (numericName(a, len) != std::make_pair(raw.remote_addr, raw.remote_port)) continue;
    len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || numericName(a, len).second != raw.local_port)
      continue;
    found = fd;
    break;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool Request::ClientGone() const {
  // the connection stays open while its exchange lives (its thread waits for
  // the handler and the stream), so the descriptor found is this request's
  int fd = connectionFd(raw_);
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Request::Request(const httplib::Request& raw, const httplib::ContentReader* reader)
    : routing_path(raw.path), raw_(raw), reader_(reader) {}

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
  if (reader_ == nullptr) {
    // httplib read it already (requests without a content reader).
    body_read_ = raw_.body.size();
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
      return false;
    }
    out->append(data, n);
    return true;
  });
  if (too_large) return base::Error::New("http: request body too large");
  if (!ok) return base::Error::New("http: error reading the request body");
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
  return {};
}

void Request::DrainAndDetach() {
  if (!body_taken_ && reader_ != nullptr) {
    body_taken_ = true;
    if (IsMultipart()) {
      (*reader_)([](const httplib::MultipartFormData&) { return true; },
                 [this](const char*, size_t n) {
                   body_read_ += n;
                   return true;
                 });
    } else {
      (*reader_)([this](const char*, size_t n) {
        body_read_ += n;
        return true;
      });
    }
  }
  reader_ = nullptr;
  body_taken_ = true;
}

}  // namespace http
