/*
 * Turns the events of one model call into an HTTP reply. OnToken either sends a chunk or collects
 * text, OnError and OnFinish only record how the call ended, and Finish writes whatever closes the
 * reply. Status and headers go out through begin, which acts once, so begun_ decides whether an
 * error can still have its own status. All writes pass through write, which falls silent once
 * gone_ is set, and mu_ guards this state against Beat.
 */
#include "web/openai/sink.h"

#include <utility>

#include "core/interfaces/core_llm.h"

namespace openai {
namespace {

using Json = nlohmann::ordered_json;

// Measured from the last write. With Beat called every 250 ms, a silent stream gets a keep-alive
// roughly 1 to 1.25 seconds after its last data.
constexpr auto kBeatEvery = std::chrono::seconds(1);

std::string encode(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Json ErrorObject(const std::string& message, const char* type, const std::string& param, const std::string& code) {
  auto orNull = [](const std::string& v) { return v.empty() ? Json() : Json(v); };
  return {{"error", {{"message", message}, {"type", type}, {"param", orNull(param)}, {"code", orNull(code)}}}};
}

ErrorReply ReplyFor(const base::Error& err) {
  // Context overflow is the client's to mend, hence 400 and the field "messages". Cancellation is
  // recognised by its message text, so that text must stay equal to kChatCancelled.
  if (err.Is(core::ErrContextLengthExceeded()))
    return {400, "invalid_request_error", "messages", "context_length_exceeded"};
  // a stop from outside: the server is shutting down (a hang-up has nobody to answer)
  if (err.message() == capabilities::kChatCancelled) return {503, "server_error", "", "cancelled"};
  return {500, "server_error", "", ""};
}

// Only references to the response and request are kept, so both must outlive the sink.
CompletionSink::CompletionSink(http::Response& w, const http::Request& r, ReplyInfo info)
    : w_(w), r_(r), info_(std::move(info)) {}

void CompletionSink::begin(int status, const char* type) {
  // The first caller fixes the status and content type; later calls change nothing.
  if (begun_) return;
  begun_ = true;
  w_.SetStatus(status);
  w_.SetHeader("Content-Type", type);
  w_.SetHeader("Cache-Control", "no-cache");
  if (status >= 400) w_.SetHeader("x-should-retry", "false");
}

void CompletionSink::write(const std::string& data) {
  if (gone_) return;
  sent_ = std::chrono::steady_clock::now();
  if (!w_.Write(data)) markGone();
}

void CompletionSink::markGone() {
  // nobody reads the rest: free the worker for others
  gone_ = true;
  // The callback is taken out of stop_ before it runs, so it cannot be called a second time from
  // here. It runs with mu_ held, and mu_ is not recursive, so it must not call back into the
  // sink's locking methods.
  if (stop_) std::exchange(stop_, nullptr)();
}

Json CompletionSink::chunkObject(const Json& delta, const Json& finish) const {
  return {{"id", info_.id},
          {"object", "chat.completion.chunk"},
          {"created", info_.created},
          {"model", info_.model},
          {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"logprobs", nullptr}, {"finish_reason", finish}}})}};
}

std::string CompletionSink::chunk(const Json& delta, const Json& finish) const {
  // An event ends at a blank line. The compact dump escapes newlines inside strings, so the JSON
  // stays on one data line.
  return "data: " + encode(chunkObject(delta, finish)) + "\n\n";
}

void CompletionSink::SetStop(base::CancelFunc stop) {
  std::lock_guard lk(mu_);
  // Testing gone_ and storing the callback under one lock means a hang-up seen by Beat cannot slip
  // in between and leave the call running.
  if (gone_) return stop();
  stop_ = std::move(stop);
}

void CompletionSink::beginStream() {
  if (begun_) return;
  begin(200, "text/event-stream");
  // The role goes out once, ahead of any content. Finish also comes through here, so an answer
  // without tokens still opens with this chunk.
  write(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
}

void CompletionSink::OnToken(std::string_view piece) {
  // An empty piece must not open the stream, as that would commit status 200 before there is any
  // text.
  if (piece.empty()) return;
  std::lock_guard lk(mu_);
  if (!info_.stream) {
    text_ += piece;
    return;
  }
  beginStream();
  write(chunk({{"content", std::string(piece)}}, nullptr));
}

void CompletionSink::Beat() {
  std::lock_guard lk(mu_);
  if (gone_) return;
  if (r_.ClientGone()) return markGone();
  // A non-streamed reply has begun_ false until Finish, so no comment line can end up in its JSON
  // body.
  if (begun_ && std::chrono::steady_clock::now() - sent_ >= kBeatEvery) write(": keep-alive\n\n");
}

void CompletionSink::OnError(const base::Error& err) {
  std::lock_guard lk(mu_);
  // The first error is kept, since later ones may only be its consequences.
  if (!err_) err_ = err;
}

void CompletionSink::OnFinish(const capabilities::ChatFinish& f) {
  std::lock_guard lk(mu_);
  finished_ = true;
  finish_ = f;
}

std::string CompletionSink::Outcome() const {
  std::lock_guard lk(mu_);
  if (err_) return err_.message() == capabilities::kChatCancelled ? "cancelled" : "error";
  return finish_.reason;
}

void CompletionSink::Finish() {
  std::lock_guard lk(mu_);
  // A call that reported neither an error nor a finish counts as failed, so the client is not
  // given an empty or partial answer as a complete one.
  if (!err_ && !finished_) err_ = base::Error::New("the generation ended without an answer");
  if (err_) {
    ErrorReply e = ReplyFor(err_);
    Json obj = ErrorObject(err_.message(), e.type, e.param, e.code);
    // Status 200 has already been sent here, so the error can only travel inside the stream. A
    // streamed call that fails before its first token takes the plain path below and gets a real
    // status.
    if (info_.stream && begun_) {
      // the deltas sent stay; the stream still ends as streams do
      Json last = chunkObject(Json::object(), "error");
      last["error"] = obj["error"];
      write("data: " + encode(last) + "\n\n");
      write("data: [DONE]\n\n");
      return;
    }
    begin(e.status, "application/json");
    write(encode(obj) + "\n");
    return;
  }
  Json usage = {{"prompt_tokens", finish_.prompt_tokens},
                {"completion_tokens", finish_.completion_tokens},
                {"total_tokens", finish_.prompt_tokens + finish_.completion_tokens}};
  if (info_.stream) {
    beginStream();
    write(chunk(Json::object(), finish_.reason));
    if (info_.include_usage) {
      // The usage chunk comes after the one with the finish reason and has an empty choices list,
      // so clients must not expect a first choice in every chunk.
      Json u = {{"id", info_.id},          {"object", "chat.completion.chunk"}, {"created", info_.created},
                {"model", info_.model},    {"choices", Json::array()},          {"usage", usage}};
      write("data: " + encode(u) + "\n\n");
    }
    write("data: [DONE]\n\n");
    return;
  }
  Json reply = {{"id", info_.id},
                {"object", "chat.completion"},
                {"created", info_.created},
                {"model", info_.model},
                {"choices", Json::array({{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", text_}}},
                                          {"logprobs", nullptr},
                                          {"finish_reason", finish_.reason}}})},
                {"usage", usage}};
  begin(200, "application/json");
  write(encode(reply) + "\n");
}

}  // namespace openai
