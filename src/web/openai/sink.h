#pragma once
// The token sink of one chat completion: server-sent event chunks ending
// with "data: [DONE]" when streaming, one JSON object otherwise. Used inside
// http::Response::Stream by the call's task only.
//
// Nothing is sent in the first second unless a token comes, so an early
// failure still gets its own status. After that Beat keeps bytes flowing
// (blanks before a JSON reply, which JSON allows; comment lines in a
// stream) so that a client that hung up is noticed and its generation
// stopped even while the model produces no text. Beat may run on another
// thread than the call; everything else runs on the call's task.
#include <chrono>
#include <mutex>
#include <string>

#include "capabilities/chat_completion.h"
#include "web/http/response.h"

namespace openai {

struct ReplyInfo {
  std::string id;     // "chatcmpl-..."
  int64_t created;    // seconds since the epoch
  std::string model;  // the model's id
  bool stream = false;
  bool include_usage = false;
};

class CompletionSink : public capabilities::ChatSink {
 public:
  CompletionSink(http::Response& w, ReplyInfo info);

  void OnToken(std::string_view piece) override;
  void OnError(const base::Error& err) override;
  void OnFinish(const capabilities::ChatFinish& f) override;
  void OnDone() override {}
  std::string SPrefix() override { return ""; }
  // A client already gone (while the call waited for a slot) stops it at once.
  void SetStop(base::CancelFunc stop) override;

  // After the call has returned: the closing chunks, the whole answer, or the
  // error object (as a chunk once a stream has begun).
  void Finish();
  // Sends a keep-alive when nothing has been sent for a second.
  void Beat();
  // For the log after Finish: the finish reason, "cancelled" or "error"; the
  // token counts; whether the client hung up.
  std::string Outcome() const;
  const capabilities::ChatFinish& Usage() const { return finish_; }
  bool ClientGone() const {
    std::lock_guard lk(mu_);
    return gone_;
  }

 private:
  // The caller holds mu_.
  void beginStream();
  void begin(int status, const char* type);
  void write(const std::string& data);
  std::string chunk(const nlohmann::ordered_json& delta, const nlohmann::ordered_json& finish) const;

  mutable std::mutex mu_;  // the reply and its state below, shared with Beat
  http::Response& w_;
  ReplyInfo info_;
  bool begun_ = false;
  bool gone_ = false;
  std::string text_;
  base::Error err_;
  bool finished_ = false;
  capabilities::ChatFinish finish_;
  base::CancelFunc stop_;
  std::chrono::steady_clock::time_point sent_ = std::chrono::steady_clock::now();  // the last write
};

// {"error": {"message", "type", "param", "code"}} as the standard clients read it.
nlohmann::ordered_json ErrorObject(const std::string& message, const char* type, const std::string& param = "");
// Status and error object for an error reported by the call.
int ErrorStatus(const base::Error& err, const char** type);

}  // namespace openai
