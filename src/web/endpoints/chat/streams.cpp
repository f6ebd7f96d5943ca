/*
 * Streams the answers of model calls to the chat page and the text toolbar. The handlers validate
 * the request, build a payload for a named capability and hand both to StreamCall, which runs the
 * call with a sink writing into the reply. The caller key from PageCaller links a running call to
 * a later /stop_gen request.
 */
#include "web/endpoints/chat/streams.h"

#include "web/responses/envelope.h"
#include "web/middleware/middleware.h"
#include "web/requests/records.h"
#include "web/sinks/sinks.h"

namespace chat_endpoints {
namespace {

// Runs one capability call with its answer streamed into the reply.
void StreamCall(core::App& app, http::Request& r, http::Response& w, std::string cap, core::Payload payload,
                std::string prefix) {
  auto [llm, err] = app.LLM();
  // Checked before the stream starts, while an ordinary error reply can still be sent.
  if (llm == nullptr) {
    responses::Error(w, r, err ? err : base::Error::New("未检测到模型，请先配置模型"));
    return;
  }
  core::WebCaller key = middleware::PageCaller(r);
  int32_t max = app.MaxOutput();
  // The closure owns the capability name, payload and prefix, but holds app, r and w by reference,
  // so these must live until the stream ends.
  w.Stream([&app, &r, &w, cap = std::move(cap), payload = std::move(payload), prefix = std::move(prefix), key, max] {
    sinks::PageSink sink(w, r, prefix);
    app.RunWebCall(cap, payload, max, &sink, key);
  });
}

http::Handler Chat(core::App& app, const char* cap, bool images) {
  return [&app, cap, images](http::Request& r, http::Response& w) {
    requests::ChatRequest in;
    if (!requests::ValidBody(w, r, &in)) return;
    core::Payload payload = core::Payload::object();
    // An empty list is sent for ask_anything; the ask_zero payload has no images key.
    if (images) payload["images"] = core::Payload::array();
    payload["question"] = in.message;
    // Goes through text to turn the request's JSON value into a Payload.
    payload["history"] = core::Payload::parse(in.more.dump());
    StreamCall(app, r, w, cap, std::move(payload), sinks::kNoPrefix);
  };
}

}  // namespace

// Returns the line shown before a toolbar answer, or null for an unknown action, which /kr_stream
// then treats as a translation.
const char* ToolbarPrefix(const std::string& action) {
  if (action == "ft-polish") return "▷ 正在润色...\n";
  if (action == "ft-explain") return "▷ 正在解读...\n";
  if (action == "ft-summarize") return "▷ 正在总结...\n";
  if (action == "ft-key-points") return "▷ 正在提取要点...\n";
  return nullptr;
}

void Register(http::Router& r, core::App& app) {
  r.Post("/chat_stream", Chat(app, "ask_anything", true));
  r.Post("/kr_stream", [&app](http::Request& r, http::Response& w) {
    requests::KrPen in;
    if (!requests::ValidBody(w, r, &in)) return;
    if (const char* prefix = ToolbarPrefix(in.kr_action)) {
      StreamCall(app, r, w, "kr_tool_bar", core::Payload{{"text", in.kr_text}, {"way", in.kr_action}}, prefix);
    } else {
      StreamCall(app, r, w, "text_translate", core::Payload{{"source", in.kr_text}, {"target", in.kr_lang}}, "");
    }
  });
  r.Post("/stop_gen", [&app](http::Request& r, http::Response& w) {
    // Uses the same key that StreamCall gave to RunWebCall, so a page stops its own call.
    app.StopWebCall(middleware::PageCaller(r));
    responses::Succeed(w, r);
  });
}

// Same path as in Register, but answered by ask_zero.
void RegisterZero(http::Router& r, core::App& app) { r.Post("/chat_stream", Chat(app, "ask_zero", false)); }

}  // namespace chat_endpoints
