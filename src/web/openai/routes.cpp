/*
 * Answers the model list and chat completion endpoints. A completion request is read, parsed and
 * given a model and saved images first, and a failure in any of these steps is answered at once
 * with its own status. From then on the reply belongs to a CompletionSink inside the Stream
 * callback: the model call feeds it, a Heartbeat thread polls it for a vanished client, and Finish
 * closes the reply. Finish and the log line after it rely on the call having returned and the
 * heartbeat thread having been joined.
 */
#include "web/openai/routes.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <memory>
#include <random>

#include "web/openai/images.h"
#include "web/openai/request.h"
#include "web/openai/sink.h"

namespace openai {
namespace {

using Json = nlohmann::ordered_json;

// Image parts arrive inline, so a body may be large; the engine refuses
// single images above 50 MiB anyway.
constexpr size_t kBodyLimit = 128u << 20;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The generator is thread_local, so concurrent requests need no lock. 16 divides the generator's
// 2^64 range evenly, so each hex digit is equally likely; an id is 9 prefix characters plus 24
// digits, 33 in all.
std::string completionID() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string id = "chatcmpl-";
  for (int i = 0; i < 24; i++) id += hex[rng() % 16];
  return id;
}

// Invalid UTF-8 in the body is replaced by U+FFFD, where a plain dump() would throw. The retry
// header tells the OpenAI client libraries not to repeat a failed call by themselves.
void reply(http::Response& w, int status, const Json& body) {
  w.SetStatus(status);
  w.SetHeader("Content-Type", "application/json");
  if (status >= 400) w.SetHeader("x-should-retry", "false");
  w.Write(body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

void fail(http::Response& w, int status, const std::string& message, const char* type, const std::string& param = "") {
  reply(w, status, ErrorObject(message, type, param));
}

// Calls sink.Beat() a few times a second while it lives.
class Heartbeat {
 public:
  explicit Heartbeat(CompletionSink& sink)
      : thread_([this, &sink] {
          std::unique_lock lk(mu_);
          while (!cv_.wait_for(lk, std::chrono::milliseconds(250), [&] { return done_; })) sink.Beat();
        }) {}
  ~Heartbeat() {
    {
      // done_ changes under the mutex so the thread cannot miss the wake-up between testing it and
      // going to sleep. A Beat in progress holds the same mutex, so the destructor waits for it to
      // end.
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last because members are initialised in order: the thread uses the mutex, the
  // condition variable and done_ as soon as it starts.
  std::thread thread_;
};

// The reason no model is loaded, or null with the model.
core::CoreLLM* model(core::App& app, std::string* reason) {
  auto [llm, err] = app.LLM();
  if (!llm) *reason = err ? err.message() : "未检测到模型，请先配置模型";
  return llm;
}

void completions(core::App& app, http::Request& r, http::Response& w) {
  std::string body;
  if (auto err = r.ReadBody(&body, kBodyLimit))
    return fail(w, 400, "the request body could not be read: " + err.message(), "invalid_request_error");
  ChatRequest in;
  BadField bad;
  if (!ParseChatRequest(body, &in, &bad)) return fail(w, 400, bad.message, "invalid_request_error", bad.param);
  body.clear();
  std::string reason;
  core::CoreLLM* llm = model(app, &reason);
  if (!llm) return fail(w, 503, reason, "model_not_loaded");

  auto images = std::make_shared<SavedImages>();
  if (auto err = images->Save(in.images, app.Dir()))
    return fail(w, 500, "saving the image failed: " + err.message(), "server_error");
  in.images.clear();

  core::Payload payload = {{"messages", core::HistoryToJson(in.messages)},
                     {"images", images->Paths()},
                     {"sampler", in.sampler},
                     {"stop", in.stop}};
  int32_t max = app.MaxOutput();
  // A request can only lower the app's limit: with a limit of 4096, 100 gives 100 and 10000 stays
  // 4096. Comparing in 64 bits before the cast keeps a huge value from being truncated to a small
  // one.
  if (in.max_tokens && *in.max_tokens < max) max = int32_t(*in.max_tokens);
  ReplyInfo info{completionID(), unixNow(), llm->DESC(), in.stream, in.include_usage};
  // each API call is its own key: calls from one machine run side by side
  // (queued for the web call slots) and never supersede one another
  core::WebCaller key{"v1 " + info.id, r.Arrived()};
  // Copied out because info moves into the callback and then into the sink, while the log line
  // still needs both values.
  std::string id = info.id;
  bool stream = info.stream;
  w.Stream([&app, &w, &r, images, payload = std::move(payload), max, info = std::move(info), key, id, stream]() mutable {
    CompletionSink sink(w, r, std::move(info));
    {
      // The inner scope joins the heartbeat thread before Finish runs, and the sink, declared
      // outside it, outlives the thread.
      Heartbeat beat(sink);
      app.RunWebCall("chat_completion", std::move(payload), max, &sink, key);
    }
    sink.Finish();
    const auto& u = sink.Usage();
    app.Logger()->Info("chat completion", {{"id", id},
                                           {"stream", stream},
                                           {"outcome", sink.Outcome()},
                                           {"client_gone", sink.ClientGone()},
                                           {"prompt_tokens", u.prompt_tokens},
                                           {"completion_tokens", u.completion_tokens}});
  });
}

}  // namespace

void Register(http::Router& r, core::App& app) {
  // Taken once at registration, so the model's "created" value stays the same across calls.
  const int64_t started = unixNow();
  r.Route("v1", [&](http::Router& r) {
    r.Get("/models", [&app, started](http::Request&, http::Response& w) {
      Json list = Json::array();
      auto [llm, err] = app.LLM();
      // With no model loaded the list is empty and the status is still 200.
      if (llm) {
        std::string desc = llm->DESC();
        list.push_back({{"id", desc}, {"object", "model"}, {"created", started}, {"owned_by", "zaru"},
                        {"description", desc}});
      }
      reply(w, 200, {{"object", "list"}, {"data", list}});
    });
    r.Post("/chat/completions", [&app](http::Request& r, http::Response& w) { completions(app, r, w); });
  });
}

}  // namespace openai
