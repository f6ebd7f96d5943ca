#include "web/openai/sink.h"

#include <utility>

namespace openai {
namespace {

using Json = nlohmann::ordered_json;

constexpr auto kBeatEvery = std::chrono::seconds(1);

std::string encode(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Json ErrorObject(const std::string& message, const char* type, const std::string& param) {
  return {{"error",
           {{"message", message}, {"type", type}, {"param", param.empty() ? Json() : Json(param)}, {"code", nullptr}}}};
}

int ErrorStatus(const base::Error& err, const char** type) {
  if (err.message() == capabilities::kChatCancelled) {
    // a newer request from the same address took over: retrying would cancel that one
    *type = "cancelled";
    return 409;
  }
  *type = "server_error";
  return 500;
}

CompletionSink::CompletionSink(http::Response& w, ReplyInfo info) : w_(w), info_(std::move(info)) {}

void CompletionSink::begin(int status, const char* type) {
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
  if (w_.Write(data)) return;
  // nobody reads the rest: free the worker for others
  gone_ = true;
  if (stop_) std::exchange(stop_, nullptr)();
}

std::string CompletionSink::chunk(const Json& delta, const Json& finish) const {
  Json c = {{"id", info_.id},
            {"object", "chat.completion.chunk"},
            {"created", info_.created},
            {"model", info_.model},
            {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"logprobs", nullptr}, {"finish_reason", finish}}})}};
  return "data: " + encode(c) + "\n\n";
}

void CompletionSink::SetStop(base::CancelFunc stop) {
  std::lock_guard lk(mu_);
  if (gone_) return stop();
  stop_ = std::move(stop);
}

void CompletionSink::beginStream() {
  if (begun_) return;
  begin(200, "text/event-stream");
  write(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
}

void CompletionSink::OnToken(std::string_view piece) {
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
  if (gone_ || std::chrono::steady_clock::now() - sent_ < kBeatEvery) return;
  if (!info_.stream) {
    begin(200, "application/json");
    write(" ");
  } else if (!begun_) {
    beginStream();
  } else {
    write(": keep-alive\n\n");
  }
}

void CompletionSink::OnError(const base::Error& err) {
  std::lock_guard lk(mu_);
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
  if (!err_ && !finished_) err_ = base::Error::New("the generation ended without an answer");
  if (err_) {
    const char* type = nullptr;
    int status = ErrorStatus(err_, &type);
    Json e = ErrorObject(err_.message(), type);
    if (info_.stream && begun_) {
      write("data: " + encode(e) + "\n\n");
      return;
    }
    begin(status, "application/json");
    write(encode(e) + "\n");
    return;
  }
  Json usage = {{"prompt_tokens", finish_.prompt_tokens},
                {"completion_tokens", finish_.completion_tokens},
                {"total_tokens", finish_.prompt_tokens + finish_.completion_tokens}};
  if (info_.stream) {
    beginStream();
    write(chunk(Json::object(), finish_.reason));
    if (info_.include_usage) {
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
