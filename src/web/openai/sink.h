#pragma once
// The token sink of one chat completion: server-sent event chunks ending
// with "data: [DONE]" when streaming, one JSON object otherwise. Used inside
// http::Response::Stream by the call's task only.
//
// Nothing is sent before the first token, so a failure until then (a prompt
// too long, a bad image, shutdown) still gets its own status and error
// object, and a non-streamed reply is only ever sent whole, with its status.
// Meanwhile Beat looks at the connection without writing
// (Request::ClientGone), so a client that hung up is noticed and its call
// stopped even while the model produces no text; once a stream has begun,
// Beat also keeps it alive with comment lines. Beat may run on another thread
// than the call; everything else runs on the call's task.
#include <chrono>
#include <mutex>
#include <string>

#include "capabilities/chat_completion.h"
#include "web/http/request.h"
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
  CompletionSink(http::Response& w, const http::Request& r, ReplyInfo info);

  void OnToken(std::string_view piece) override;
  void OnError(const base::Error& err) override;
  void OnFinish(const capabilities::ChatFinish& f) override;
  void OnDone() override {}
  std::string SPrefix() override { return ""; }
  // A client already gone (while the call waited for a slot) stops it at once.
  void SetStop(base::CancelFunc stop) override;

  // After the call has returned: the closing chunks, the whole answer, or the
  // error object. A stream that has begun ends with a chunk whose
  // finish_reason is "error" and which carries the error object, then
  // "data: [DONE]".
  void Finish();
  // Looks whether the client is gone; keeps a begun stream alive.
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
  void markGone();
  nlohmann::ordered_json chunkObject(const nlohmann::ordered_json& delta, const nlohmann::ordered_json& finish) const;
  std::string chunk(const nlohmann::ordered_json& delta, const nlohmann::ordered_json& finish) const;

  mutable std::mutex mu_;  // the reply and its state below, shared with Beat
  http::Response& w_;
  const http::Request& r_;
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

// {"error": {"message", "type", "param", "code"}} as the standard clients read
// it; empty param and code are null.
nlohmann::ordered_json ErrorObject(const std::string& message, const char* type, const std::string& param = "",
                                   const std::string& code = "");
// How an error reported by the call is answered.
struct ErrorReply {
  int status;
  const char* type;
  std::string param, code;
};
ErrorReply ReplyFor(const base::Error& err);

}  // namespace openai
