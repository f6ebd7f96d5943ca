#include "ai/streams.h"

#include "eatxr/envelope.h"
#include "mw/mw.h"
#include "rqs/records.h"
#include "wps/sinks.h"

namespace ai {
namespace {

// Runs one capability call with its answer streamed into the reply.
void StreamCall(duck::App& app, eatx::Request& r, eatx::Response& w, std::string cap, duck::D payload,
                std::string prefix) {
  auto [llm, err] = app.LLM();
  if (llm == nullptr) {
    eatxr::Error(w, r, err ? err : base::Error::New("未检测到模型，请先配置模型"));
    return;
  }
  std::string key = mw::ClientIPX(r);
  int32_t max = app.MaxOutput();
  w.Stream([&app, &r, &w, cap = std::move(cap), payload = std::move(payload), prefix = std::move(prefix), key, max] {
    wps::wpSink sink(w, r, prefix);
    app.CallCapWP(cap, payload, max, &sink, key);
  });
}

eatx::Handler Chat(duck::App& app, const char* cap, bool images) {
  return [&app, cap, images](eatx::Request& r, eatx::Response& w) {
    rqs::HunYuan in;
    if (!rqs::ValidBody(w, r, &in)) return;
    duck::D payload = duck::D::object();
    if (images) payload["images"] = duck::D::array();
    payload["question"] = in.message;
    payload["history"] = duck::D::parse(in.more.dump());
    StreamCall(app, r, w, cap, std::move(payload), wps::kNoPrefix);
  };
}

}  // namespace

const char* ToolbarPrefix(const std::string& action) {
  if (action == "ft-polish") return "▷ 正在润色...\n";
  if (action == "ft-explain") return "▷ 正在解读...\n";
  if (action == "ft-summarize") return "▷ 正在总结...\n";
  if (action == "ft-key-points") return "▷ 正在提取要点...\n";
  return nullptr;
}

void Register(eatx::Router& r, duck::App& app) {
  r.Post("/chat_stream", Chat(app, "ask_anything", true));
  r.Post("/kr_stream", [&app](eatx::Request& r, eatx::Response& w) {
    rqs::KrPen in;
    if (!rqs::ValidBody(w, r, &in)) return;
    if (const char* prefix = ToolbarPrefix(in.kr_action)) {
      StreamCall(app, r, w, "kr_tool_bar", duck::D{{"text", in.kr_text}, {"way", in.kr_action}}, prefix);
    } else {
      StreamCall(app, r, w, "text_translate", duck::D{{"source", in.kr_text}, {"target", in.kr_lang}}, "");
    }
  });
  r.Post("/stop_gen", [&app](eatx::Request& r, eatx::Response& w) {
    app.StopGenWP(mw::ClientIPX(r));
    eatxr::Succeed(w, r);
  });
}

void RegisterZero(eatx::Router& r, duck::App& app) { r.Post("/chat_stream", Chat(app, "ask_zero", false)); }

}  // namespace ai
