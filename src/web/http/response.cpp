#include "web/http/response.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "core/base/log.h"
#include "web/http/connection.h"
#include "util/files/mime.h"
#include "util/files/sniff.h"

namespace http {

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
  if (data.empty()) return true;
  chunks_.emplace_back(data);
  cv_.notify_all();
  // Back-pressure: the next piece is made only once this one is written.
  // The connection's own thread writes the pieces, so it must not wait.
  if (Connection::Current() != nullptr) return true;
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

void Response::Stream(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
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

void Response::Deliver(const std::shared_ptr<void>& owner, Response* self, httplib::Response& raw) {
  std::unique_lock lk(self->mu_);
  // Left unset, httplib answers 200, or 206 for a range request.
  raw.status = self->status_ == 0 ? (self->streaming_ ? 200 : -1) : self->status_;
  for (auto& [k, v] : self->headers_)
    if (httplib::detail::ci()(k, "Content-Type") || httplib::detail::ci()("Content-Type", k)) raw.headers.emplace(k, v);
  auto ct = self->headers_.find("Content-Type");
  bool has_type = ct != self->headers_.end();
  if (!self->streaming_ && !self->file_path_.empty()) {
    int fd = ::open(self->file_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      raw.status = 404;
      raw.set_content("404 page not found\n", "text/plain; charset=utf-8");
      lk.unlock();
      self->RunFinish();
      return;
    }
    std::string type = has_type ? ct->second : "application/octet-stream";
    size_t size = self->length_;
    lk.unlock();
    raw.set_content_provider(
        size, type,
        [fd](size_t offset, size_t length, httplib::DataSink& sink) {
          char buf[65536];
          ssize_t n = ::pread(fd, buf, std::min(length, sizeof buf), off_t(offset));
          if (n <= 0) return false;
          return sink.write(buf, size_t(n));
        },
        [fd, owner, self](bool) {
          ::close(fd);
          self->RunFinish();
        });
    return;
  }
  if (!self->streaming_) {
    std::string type = has_type ? ct->second : (self->body_.empty() ? "" : files::SniffContentType(self->body_));
    if (has_type || !self->body_.empty()) raw.set_header("Content-Type", type);
    raw.body = std::move(self->body_);
    lk.unlock();
    self->RunFinish();
    return;
  }
  std::string type = has_type ? ct->second : files::SniffContentType(self->chunks_.empty() ? "" : self->chunks_.front());
  lk.unlock();
  raw.set_chunked_content_provider(
      type,
      [owner, self](size_t, httplib::DataSink& sink) {
        std::unique_lock lk(self->mu_);
        for (;;) {
          self->cv_.wait(lk, [&] { return !self->chunks_.empty() || self->fn_done_; });
          while (!self->chunks_.empty()) {
            std::string c = std::move(self->chunks_.front());
            self->chunks_.pop_front();
            if (self->broken_) continue;
            self->writing_ = true;
            lk.unlock();
            bool ok = sink.write(c.data(), c.size());
            lk.lock();
            self->writing_ = false;
            if (!ok) self->broken_ = true;
            self->cv_.notify_all();
          }
          if (self->fn_done_) break;
        }
        bool broken = self->broken_;
        lk.unlock();
        self->JoinWorker();
        self->RunFinish();
        if (broken) return false;
        sink.done();
        return true;
      },
      [owner, self](bool) {
        // Also reached when httplib never called the provider (HEAD, or the
        // status line could not be written): the stream still runs to its end.
        {
          std::lock_guard lk(self->mu_);
          self->broken_ = true;
          self->cv_.notify_all();
        }
        self->JoinWorker();
        self->RunFinish();
      });
}

}  // namespace http
