/*
 * Builds one HTTP reply and sends it over its connection. A handler fills in status, headers and
 * body, and Deliver then sends a buffered body, a file or a stream. For a stream, fn runs on
 * worker_ and passes pieces through chunks_ to the thread inside DeliverStream; the two sides meet
 * on mu_ and cv_. The first streamed Write sets committed_, which freezes status and headers from
 * then on. Each way of delivering ends in RunFinish. mu_ is not recursive, so code holding it must
 * not call a method that locks it.
 */
#include "web/http/response.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <ctime>

#include "core/base/log.h"
#include "web/http/compress.h"
#include "web/http/connection.h"
#include "web/http/request.h"
#include "util/files/mime.h"
#include "util/files/sniff.h"

namespace http {

// The worker uses this object's members, so it must end before they go; destroying a joinable
// std::thread would also end the process.
Response::~Response() { JoinWorker(); }

void Response::SetStatus(int code) {
  std::lock_guard lk(mu_);
  if (!committed_) status_ = code;
}

int Response::Status() const {
  std::lock_guard lk(mu_);
  return status_ == 0 ? 200 : status_;
}

void Response::SetHeader(const std::string& key, std::string value) {
  std::lock_guard lk(mu_);
  if (committed_) return;
  headers_.erase(key);
  headers_.emplace(key, std::move(value));
}

void Response::AddHeader(const std::string& key, std::string value) {
  std::lock_guard lk(mu_);
  if (!committed_) headers_.emplace(key, std::move(value));
}

void Response::DelHeader(const std::string& key) {
  std::lock_guard lk(mu_);
  if (!committed_) headers_.erase(key);
}

std::string Response::Header(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = headers_.find(key);
  return it == headers_.end() ? std::string() : it->second;
}

bool Response::HasHeader(const std::string& key) const {
  std::lock_guard lk(mu_);
  return headers_.count(key) > 0;
}

bool Response::Write(std::string_view data) {
  std::unique_lock lk(mu_);
  length_ += data.size();
  if (!streaming_) {
    body_.append(data);
    return true;
  }
  if (std::chrono::steady_clock::now() > deadline_) broken_ = true;
  if (broken_) return false;
  if (!committed_) committed_ = true;
  // An empty piece would be framed as "0\r\n\r\n", which ends a chunked body, so it commits the
  // reply but is not queued.
  if (data.empty()) return true;
  chunks_.emplace_back(data);
  cv_.notify_all();
  // Back-pressure: the next piece is made only once this one is written.
  // The connection's own thread writes the pieces, so it must not wait.
  if (Connection::Current() != nullptr) return true;
  // The sender takes a piece out of chunks_ before writing it, so an empty queue alone does not
  // mean the bytes are out; writing_ covers that gap.
  cv_.wait(lk, [&] { return (chunks_.empty() && !writing_) || broken_; });
  return !broken_;
}

void Response::SendFile(std::string path, int64_t size) {
  std::lock_guard lk(mu_);
  file_path_ = std::move(path);
  body_.clear();
  length_ = size_t(size);
}

void Response::Discard(int status) {
  std::lock_guard lk(mu_);
  if (committed_) return;
  headers_.clear();
  body_.clear();
  file_path_.clear();
  length_ = 0;
  status_ = status;
}

size_t Response::Length() const {
  std::lock_guard lk(mu_);
  return length_;
}

bool Response::Streaming() const {
  std::lock_guard lk(mu_);
  return streaming_;
}

bool Response::Committed() const {
  std::lock_guard lk(mu_);
  return committed_;
}

void Response::OnFinish(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  finish_.push_back(std::move(fn));
}

// Once the reply is committed, fn goes on running after Stream returns, so it must not refer to
// the handler's locals. Call this once per reply: assigning to a joinable worker_ ends the
// process.
void Response::Stream(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    // Set before the thread starts, so that fn's first Write already takes the streaming path.
    streaming_ = true;
  }
  worker_ = std::thread([this, fn = std::move(fn)] {
    std::exception_ptr fault;
    try {
      fn();
    } catch (...) {
      fault = std::current_exception();
    }
    std::lock_guard lk(mu_);
    // With nothing sent yet the exception can still become an error reply, so it is kept for
    // Stream to rethrow; after that it can only be logged.
    if (fault && !committed_) {
      early_fault_ = fault;
    } else if (fault) {
      try {
        std::rethrow_exception(fault);
      } catch (const std::exception& e) {
        base::Eprint(std::string("panic in a streamed reply: ") + e.what());
      } catch (...) {
        base::Eprint("panic in a streamed reply: unknown exception");
      }
      broken_ = true;  // cut the connection: the reply is incomplete
    }
    fn_done_ = true;
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return committed_ || fn_done_; });
  if (!committed_) {
    // Nothing streamed: an ordinary buffered reply.
    streaming_ = false;
    lk.unlock();
    JoinWorker();
    if (early_fault_) {
      auto f = early_fault_;
      early_fault_ = nullptr;
      std::rethrow_exception(f);
    }
  }
}

void Response::JoinWorker() {
  if (worker_.joinable()) worker_.join();
}

// Callbacks run in reverse order of registration (A then B runs B, A) and without mu_, so they may
// call this object's methods. finished_ lets only the first call run them; one added later is not
// run.
void Response::RunFinish() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(mu_);
    if (finished_) return;
    finished_ = true;
    fns.swap(finish_);
  }
  for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
}

namespace {

std::string NowHttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char out[64];
  std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return out;
}

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range of `size` bytes: 1 and the
// span when it is satisfiable, -1 when it is not, 0 to ignore the header
// (malformed, or several ranges: the whole body is sent then).
int SingleRange(const std::string& h, uint64_t size, uint64_t* off, uint64_t* len) {
  if (h.rfind("bytes=", 0) != 0) return 0;
  std::string spec = h.substr(6);
  if (spec.find(',') != std::string::npos) return 0;
  auto dash = spec.find('-');
  if (dash == std::string::npos) return 0;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  // At most 18 digits fit in 64 bits, so std::stoull below cannot overflow and throw; a longer
  // number makes the header ignored.
  auto digits = [](const std::string& t) { return !t.empty() && t.size() < 19 && t.find_first_not_of("0123456789") == std::string::npos; };
  if (a.empty()) {
    if (!digits(b)) return 0;
    uint64_t n = std::stoull(b);
    if (n == 0) return -1;
    // Of 1000 bytes, "bytes=-200" gives off 800 and len 200. A suffix longer than the body is cut
    // to it: "bytes=-5000" gives off 0 and len 1000.
    n = std::min(n, size);
    *off = size - n;
    *len = n;
    return size == 0 ? -1 : 1;
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return 0;
  uint64_t first = std::stoull(a);
  // For an empty body size - 1 wraps round, but first >= size then holds for any first, and -1 is
  // returned before last is used.
  uint64_t last = b.empty() ? size - 1 : std::stoull(b);
  if (!b.empty() && last < first) return 0;
  if (first >= size) return -1;
  last = std::min(last, size - 1);
  *off = first;
  *len = last - first + 1;
  return 1;
}

// Smaller replies gain too little from gzip to pay for it.
constexpr size_t kGzipFrom = 1024;

bool BodylessStatus(int status) { return status < 200 || status == 204 || status == 304; }

std::string Reason(int status) {
  auto r = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(unsigned(status)));
  return r.empty() ? "status code " + std::to_string(status) : std::string(r);
}

}  // namespace

// Builds the head up to and including the blank line. framing must consist of complete lines, each
// ending in "\r\n". headers_ is read without locking here, so the caller must hold mu_ or know
// that the headers no longer change.
std::string Response::HeadText(int status, const std::string& type, const std::string& framing, bool close) const {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  bool dated = false;
  for (auto& [k, v] : headers_) {
    // The caller decides these four through its arguments; a handler's own copy could contradict
    // or double them.
    if (::strcasecmp(k.c_str(), "Content-Type") == 0 || ::strcasecmp(k.c_str(), "Content-Length") == 0 ||
        ::strcasecmp(k.c_str(), "Transfer-Encoding") == 0 || ::strcasecmp(k.c_str(), "Connection") == 0)
      continue;
    if (::strcasecmp(k.c_str(), "Date") == 0) dated = true;
    out += k + ": " + v + "\r\n";
  }
  if (!dated) out += "Date: " + NowHttpDate() + "\r\n";
  if (!type.empty()) out += "Content-Type: " + type + "\r\n";
  out += framing;
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

void Response::Deliver(const Request& req, Connection& conn) {
  std::unique_lock lk(mu_);
  const bool head_only = req.Method() == "HEAD";
  auto conn_header = headers_.find("Connection");
  // CloseAfter comes before ClosingAfter is read, so that a close asked for by the handler also
  // shows in the head.
  if (conn_header != headers_.end() && ::strcasecmp(conn_header->second.c_str(), "close") == 0) conn.CloseAfter();
  const bool close = conn.ClosingAfter();
  auto ct = headers_.find("Content-Type");
  const bool has_type = ct != headers_.end();
  int status = status_ == 0 ? 200 : status_;
  if (streaming_) {
    std::string type = has_type ? ct->second : files::SniffContentType(chunks_.empty() ? "" : chunks_.front());
    // DeliverStream locks mu_ itself, first through Status(), so it must be free here.
    lk.unlock();
    return DeliverStream(req, conn, type, head_only, close);
  }
  if (!file_path_.empty()) {
    std::string type = has_type ? ct->second : "application/octet-stream";
    lk.unlock();
    return DeliverFile(req, conn, status, type, head_only, close);
  }
  std::string type = has_type ? ct->second : (body_.empty() ? "" : files::SniffContentType(body_));
  std::string_view body = body_;
  std::string framing;
  auto ranges = headers_.find("Accept-Ranges");
  std::string range = req.Header("Range");
  if (status == 200 && !range.empty() && ranges != headers_.end() && ranges->second == "bytes") {
    uint64_t off = 0, len = 0;
    int r = SingleRange(range, body.size(), &off, &len);
    if (r > 0) {
      status = 206;
      framing = "Content-Range: bytes " + std::to_string(off) + "-" + std::to_string(off + len - 1) + "/" +
                std::to_string(body.size()) + "\r\n";
      body = body.substr(size_t(off), size_t(len));
    } else if (r < 0) {
      status = 416;
      framing = "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n";
      body = {};
    }
  }
  // body may become a view into packed, so packed must live until conn.Write has returned.
  std::string packed;
  // A 206 stays plain because its offsets count bytes of the unpacked body, and a body the handler
  // has already encoded is not packed again. If GzipBody returns nothing, the plain body is sent.
  if (status == 200 && !head_only && body.size() >= kGzipFrom && CompressibleType(type) &&
      headers_.count("Content-Encoding") == 0 && AcceptsGzip(req.Header("Accept-Encoding"))) {
    packed = GzipBody(body);
    if (!packed.empty()) {
      body = packed;
      framing += "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
    }
  }
  if (BodylessStatus(status)) {
    body = {};
  } else {
    // Counted after packing, so it matches the bytes that are sent; a HEAD reply carries the
    // header too, though no body follows.
    framing += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  std::string head = HeadText(status, type, framing, close);
  std::vector<boost::asio::const_buffer> out{boost::asio::buffer(head)};
  if (!head_only && !body.empty()) out.push_back(boost::asio::buffer(body.data(), body.size()));
  lk.unlock();
  conn.Write(out);
  RunFinish();
}

void Response::DeliverFile(const Request& req, Connection& conn, int status, std::string type, bool head_only,
                           bool close) {
  // The file is opened only now, so a missing one shows up here, and the 404 replaces the status
  // the handler set.
  int fd = ::open(file_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::string body = "404 page not found\n";
    std::string head = HeadText(404, "text/plain; charset=utf-8", "Content-Length: " + std::to_string(body.size()) + "\r\n", close);
    conn.Write({boost::asio::buffer(head), boost::asio::buffer(body)});
    RunFinish();
    return;
  }
  uint64_t size = length_, off = 0, len = size;
  std::string framing;
  std::string range = req.Header("Range");
  if (status == 200 && !range.empty()) {
    int r = SingleRange(range, size, &off, &len);
    if (r > 0) {
      status = 206;
      framing = "Content-Range: bytes " + std::to_string(off) + "-" + std::to_string(off + len - 1) + "/" +
                std::to_string(size) + "\r\n";
    } else if (r < 0) {
      status = 416;
      framing = "Content-Range: bytes */" + std::to_string(size) + "\r\n";
      off = len = 0;
    }
  }
  framing += "Content-Length: " + std::to_string(len) + "\r\n";
  std::string head = HeadText(status, type, framing, close);
  bool ok = conn.Write({boost::asio::buffer(head)});
  std::vector<char> buf(256 << 10);
  while (ok && !head_only && len > 0) {
    // pread takes its position from off, so a range can start anywhere without a seek, and a short
    // read just leads to another round.
    ssize_t n = ::pread(fd, buf.data(), size_t(std::min<uint64_t>(len, buf.size())), off_t(off));
    if (n <= 0) {
      // The file shrank under us: the reply cannot be completed.
      base::Eprint("http: reading " + file_path_ + " failed while sending it");
      conn.CloseAfter();
      break;
    }
    ok = conn.Write({boost::asio::buffer(buf.data(), size_t(n))});
    off += uint64_t(n);
    len -= uint64_t(n);
  }
  ::close(fd);
  RunFinish();
}

void Response::DeliverStream(const Request& req, Connection& conn, std::string type, bool head_only, bool close) {
  // HTTP/1.0 clients take the bytes as they come, ended by the close.
  const bool chunked = req.HttpVersion() >= 11;
  if (!chunked) conn.CloseAfter();
  // Status() locks mu_, so the head is built before the lock below is taken; committed_ keeps the
  // headers from changing meanwhile.
  std::string head = HeadText(Status(), type, chunked ? "Transfer-Encoding: chunked\r\n" : "", close || !chunked);
  bool ok = conn.Write({boost::asio::buffer(head)});
  std::unique_lock lk(mu_);
  // For HEAD this makes fn's later Writes return false, so that it can stop early.
  if (!ok || head_only) broken_ = true;
  cv_.notify_all();
  for (;;) {
    cv_.wait(lk, [&] { return !chunks_.empty() || fn_done_; });
    while (!chunks_.empty()) {
      // Moved out of the queue because the write runs unlocked; c keeps the bytes alive until it
      // returns.
      std::string c = std::move(chunks_.front());
      chunks_.pop_front();
      if (broken_) continue;
      writing_ = true;
      lk.unlock();
      char size[24];
      // A 300-byte piece goes out as "12c\r\n", the bytes, then "\r\n".
      int k = std::snprintf(size, sizeof size, "%zx\r\n", c.size());
      std::vector<boost::asio::const_buffer> out;
      if (chunked) out.push_back(boost::asio::buffer(size, size_t(k)));
      out.push_back(boost::asio::buffer(c));
      if (chunked) out.push_back(boost::asio::buffer("\r\n", 2));
      bool wrote = conn.Write(out);
      lk.lock();
      writing_ = false;
      if (!wrote) broken_ = true;
      cv_.notify_all();
    }
    // mu_ has been held since the queue was found empty, so no piece can slip in before this test.
    if (fn_done_) break;
  }
  bool broken = broken_;
  lk.unlock();
  JoinWorker();
  // The final zero chunk marks the reply as complete, so it is held back when the stream broke.
  if (!broken && chunked) {
    if (!conn.Write({boost::asio::buffer("0\r\n\r\n", 5)})) conn.CloseAfter();
  } else if (broken && !head_only) {
    conn.CloseAfter();  // the reply is incomplete
  }
  RunFinish();
}

}  // namespace http
