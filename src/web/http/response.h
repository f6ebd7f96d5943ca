#pragma once
// The reply as handlers see it, with Go-like semantics: set the status and
// headers, then Write. Outside Stream the body is buffered and sent when the
// handler returns. Inside Stream every Write is pushed to the client at once
// (chunked) and returns once it is written (back-pressure); the status and
// headers go out with the first Write; later status or header changes are
// ignored. Buffered text replies of 1 KiB or more go out gzipped to clients
// that accept it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <strings.h>

namespace http {

class Connection;
class Request;

// Header names compare without regard to case.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const { return ::strcasecmp(a.c_str(), b.c_str()) < 0; }
};

class Response {
 public:
  Response() = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  void SetStatus(int code);
  // The status set so far; 200 when none was set.
  int Status() const;
  void SetHeader(const std::string& key, std::string value);
  void AddHeader(const std::string& key, std::string value);
  void DelHeader(const std::string& key);
  std::string Header(const std::string& key) const;
  bool HasHeader(const std::string& key) const;

  // Appends to the reply. False when the bytes cannot reach the client (it
  // went away, or the write deadline passed); only possible inside Stream.
  bool Write(std::string_view data);
  // The body is the file at `path` (`size` bytes), read as it is sent, so
  // large downloads need no memory; range requests work on it.
  void SendFile(std::string path, int64_t size);
  // Body bytes written so far.
  size_t Length() const;
  // True once the status line has been decided (first streamed Write).
  bool Committed() const;

  // Drops the buffered headers and body and sets `status` (fault recovery);
  // no effect once committed.
  void Discard(int status);

  // Runs `fn` on a task of its own; the calling handler waits until fn's
  // first Write (or its end) and should then return. The reply ends when fn
  // returns; the connection's thread waits for that. An exception from fn
  // before its first Write is rethrown here (so recovery middleware sees it).
  void Stream(std::function<void()> fn);

  // Runs once, after the last byte of the reply (after the stream, if any).
  void OnFinish(std::function<void()> fn);

  // True when the reply is sent as a stream.
  bool Streaming() const;

  // Server side.
  void SetWriteDeadline(std::chrono::steady_clock::time_point t) { deadline_ = t; }
  // Writes the reply to `req` on `conn`: the head, then the buffered body,
  // the file or the stream; HEAD gets the head alone, and a single byte
  // range is served where the reply sets "Accept-Ranges: bytes". Returns
  // once the last byte is out (or the connection failed).
  void Deliver(const Request& req, Connection& conn);

 private:
  void RunFinish();
  void JoinWorker();
  std::string HeadText(int status, const std::string& type, const std::string& framing, bool close) const;
  void DeliverFile(const Request& req, Connection& conn, int status, std::string type, bool head_only, bool close);
  void DeliverStream(const Request& req, Connection& conn, std::string type, bool head_only, bool close);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 0;
  std::multimap<std::string, std::string, CaseLess> headers_;
  std::string body_;
  size_t length_ = 0;
  std::string file_path_;
  bool streaming_ = false;
  bool committed_ = false;
  bool fn_done_ = false;
  bool broken_ = false;
  bool writing_ = false;  // a streamed piece is being written
  std::exception_ptr early_fault_;
  std::deque<std::string> chunks_;
  std::thread worker_;
  std::vector<std::function<void()>> finish_;
  bool finished_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace http
