// The OpenAI-compatible endpoints on a real loopback server over the real
// application object, engine and registry with the tiny generated models.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/app.h"
#include "core/store/db.h"
#include "web/http/http.h"
#include "web/http/router.h"
#include "web/http/server.h"
#include "util/files/base64.h"
#include "models/test_models.h"
#include "web/middleware/middleware.h"
#include "web/openai/routes.h"
#include "testkit/testkit.h"

namespace oaitest {
namespace {

using Json = nlohmann::json;

class Site {
 public:
  // `model` empty: no model path stored.
  explicit Site(const std::string& model, const std::string& mmproj = "") {
    std::unique_ptr<store::DB> db;
    EXPECT_FALSE(store::NewDB((t_ / "config.toml").string(), &db));
    if (!model.empty()) EXPECT_FALSE(db->NoteModel({model, mmproj, ""}));
    std::filesystem::create_directories(t_ / "cache");
    EXPECT_FALSE(app::App::NewApp(false, std::move(db), 3, (t_ / "cache").string(), &app_));
    app_->SetExecutablePath(testkit::ZaruBinary());
    app_->SetModelLoader(app::LoadEngine);
    (void)app_->SetUp();  // without a model this reports why; LLM() says it again
    router_.Use(middleware::RealAddr);
    openai::Register(router_, *app_);
    server_ = std::make_unique<http::Server>(router_.RootPtr());
    EXPECT_FALSE(server_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Site() {
    server_->Stop();
    serving_.join();
    app_->Close();
  }

  struct Reply {
    int status = 0;
    std::string body;
    Json json;  // the body parsed, when it is JSON
  };
  Reply Post(const std::string& body, const char* path = "/v1/chat/completions") {
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_read_timeout(300, 0);
    return ToReply(c.Post(path, body, "application/json"));
  }
  Reply Get(const char* path) {
    httplib::Client c("127.0.0.1", server_->Port());
    return ToReply(c.Get(path));
  }
  // Names in the application directory that carry the upload marker.
  std::vector<std::string> CachedUploads() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(t_ / "cache"))
      if (e.path().filename().string().find("zaru__cache__") != std::string::npos) out.push_back(e.path().string());
    return out;
  }

 private:
  static Reply ToReply(const httplib::Result& res) {
    Reply r;
    if (!res) return r;
    r.status = res->status;
    r.body = res->body;
    r.json = Json::parse(res->body, nullptr, false);
    return r;
  }

  testkit::TempDir t_;
  std::unique_ptr<app::App> app_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

Json Greedy(Json extra = Json::object()) {
  Json body = {{"model", "anything"},
               {"messages", {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", "Hi"}}}},
               {"temperature", 0},
               {"seed", 7},
               {"max_tokens", 24}};
  body.update(extra);
  return body;
}

// The content deltas of an event stream, and whether it ended with [DONE].
std::string StreamedText(const std::string& body, bool* done, std::string* finish) {
  std::string text;
  *done = false;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find("\n\n", at);
    if (end == std::string::npos) end = body.size();
    std::string event = body.substr(at, end - at);
    at = end + 2;
    if (event.rfind("data: ", 0) != 0) continue;
    std::string data = event.substr(6);
    if (data == "[DONE]") {
      *done = true;
      continue;
    }
    Json c = Json::parse(data);
    EXPECT_EQ(c["object"], "chat.completion.chunk");
    for (auto& ch : c["choices"]) {
      if (ch["delta"].contains("content")) text += ch["delta"]["content"].get<std::string>();
      if (!ch["finish_reason"].is_null()) *finish = ch["finish_reason"];
    }
  }
  return text;
}

TEST(ChatCompletions, BadRequestsNameTheField) {
  Site site(testmodels::Never());
  struct Case {
    std::string body, param, message_part;
  };
  const std::string png = "data:image/png;base64," + files::Base64Encode(testmodels::TinyPNG());
  const Case cases[] = {
      {R"({"model":"m"})", "messages", "'messages' is required"},
      {R"({"messages":"hi"})", "messages", "must be an array"},
      {R"({"messages":[]})", "messages", "at least one"},
      {R"({"messages":[7]})", "messages[0]", "must be an object"},
      {R"({"messages":[{"content":"x"}]})", "messages[0].role", "must be a string"},
      {R"({"messages":[{"role":"tool","content":"x"}]})", "messages[0].role", "one of system, user, assistant"},
      {R"({"messages":[{"role":"user","content":5}]})", "messages[0].content", "string or an array"},
      {R"({"messages":[{"role":"user","content":[{"type":"audio"}]}]})", "messages[0].content[0].type", "unsupported"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":1}]}]})", "messages[0].content[0].text",
       "must be a string"},
      {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"http://127.0.0.1/a.png"}}]}]})",
       "messages[0].content[0].image_url.url", "only data URLs"},
      {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,@@"}}]}]})",
       "messages[0].content[0].image_url.url", "not valid base64"},
      {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:text/plain;base64,aGk="}}]}]})",
       "messages[0].content[0].image_url.url", "must hold an image"},
      {R"({"messages":[{"role":"assistant","content":[{"type":"image_url","image_url":{"url":")" + png + R"("}}]}]})",
       "messages[0].content[0]", "only accepted in user messages"},
      {R"({"messages":[{"role":"user","content":"x"}],"temperature":"hot"})", "temperature", "must be a number"},
      {R"({"messages":[{"role":"user","content":"x"}],"temperature":3})", "temperature", "between 0 and 2"},
      {R"({"messages":[{"role":"user","content":"x"}],"top_p":1.5})", "top_p", "between"},
      {R"({"messages":[{"role":"user","content":"x"}],"top_k":2.5})", "top_k", "must be an integer"},
      {R"({"messages":[{"role":"user","content":"x"}],"seed":-1})", "seed", "between 0 and 4294967295"},
      {R"({"messages":[{"role":"user","content":"x"}],"max_tokens":0})", "max_tokens", "between 1"},
      {R"({"messages":[{"role":"user","content":"x"}],"max_tokens":"10"})", "max_tokens", "must be an integer"},
      {R"({"messages":[{"role":"user","content":"x"}],"presence_penalty":-3})", "presence_penalty", "between"},
      {R"({"messages":[{"role":"user","content":"x"}],"stop":[1]})", "stop", "string or an array of strings"},
      {R"({"messages":[{"role":"user","content":"x"}],"stream":"yes"})", "stream", "must be a boolean"},
      {R"({"messages":[{"role":"user","content":"x"}],"stream_options":{"include_usage":1}})",
       "stream_options.include_usage", "must be a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = site.Post(c.body);
    EXPECT_EQ(r.status, 400);
    ASSERT_TRUE(r.json.contains("error")) << r.body;
    EXPECT_EQ(r.json["error"]["type"], "invalid_request_error");
    EXPECT_EQ(r.json["error"]["param"], c.param);
    EXPECT_NE(r.json["error"]["message"].get<std::string>().find(c.message_part), std::string::npos) << r.body;
  }
  for (const char* body : {"not json", "[1,2]"}) {
    auto r = site.Post(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_TRUE(r.json["error"]["message"].is_string()) << r.body;
  }
  EXPECT_TRUE(site.CachedUploads().empty());
}

TEST(ChatCompletions, WithoutAModelThe503NamesTheReason) {
  Site site("");
  auto r = site.Post(Greedy().dump());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json["error"]["message"], app::kErrNoModelPath) << r.body;
  // a bad request is still told as such
  EXPECT_EQ(site.Post(R"({"model":"m"})").status, 400);
  auto models = site.Get("/v1/models");
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(models.json, Json::parse(R"({"object":"list","data":[]})"));
}

TEST(ChatCompletions, AnswersStreamsStopsAndCounts) {
  Site site(testmodels::Never());
  auto models = site.Get("/v1/models");
  ASSERT_EQ(models.status, 200);
  ASSERT_EQ(models.json["data"].size(), 1u) << models.body;
  const Json& m = models.json["data"][0];
  EXPECT_EQ(m["object"], "model");
  EXPECT_FALSE(m["description"].get<std::string>().empty());

  // a model that never ends runs to max_tokens: finish "length", every token counted
  auto whole = site.Post(Greedy({{"unknown_field", {1, 2}}, {"n", 1}}).dump());
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.json["object"], "chat.completion");
  EXPECT_EQ(whole.json["model"], m["id"]);
  EXPECT_TRUE(whole.json["id"].get<std::string>().starts_with("chatcmpl-"));
  const Json& choice = whole.json["choices"][0];
  EXPECT_EQ(choice["finish_reason"], "length");
  EXPECT_EQ(choice["message"]["role"], "assistant");
  std::string text = choice["message"]["content"];
  ASSERT_GE(text.size(), 12u) << whole.body;
  EXPECT_EQ(text.find("[LIMIT_REACHED]"), std::string::npos);
  const Json& usage = whole.json["usage"];
  EXPECT_EQ(usage["completion_tokens"], 24);
  EXPECT_GT(usage["prompt_tokens"].get<int>(), 5);
  EXPECT_EQ(usage["total_tokens"], usage["prompt_tokens"].get<int>() + 24);

  // greedy sampling is repeatable: the stream carries the same text
  auto streamed = site.Post(Greedy({{"stream", true}, {"stream_options", {{"include_usage", true}}}}).dump());
  ASSERT_EQ(streamed.status, 200);
  bool done = false;
  std::string finish;
  EXPECT_EQ(StreamedText(streamed.body, &done, &finish), text);
  EXPECT_TRUE(done);
  EXPECT_EQ(finish, "length");
  EXPECT_NE(streamed.body.find(R"("choices":[],)"), std::string::npos) << "usage chunk";
  EXPECT_NE(streamed.body.find(R"("completion_tokens":24)"), std::string::npos);

  // a stop string from the middle of that text cuts the answer just before it,
  // in both forms, and never shows any part of it
  std::string stop = text.substr(text.size() / 2, 3);
  std::string before = text.substr(0, text.find(stop));
  auto cut = site.Post(Greedy({{"stop", {"never-appears-xyz", stop}}}).dump());
  ASSERT_EQ(cut.status, 200);
  EXPECT_EQ(cut.json["choices"][0]["message"]["content"], before);
  EXPECT_EQ(cut.json["choices"][0]["finish_reason"], "stop");
  EXPECT_LT(cut.json["usage"]["completion_tokens"].get<int>(), 24);
  auto cut_stream = site.Post(Greedy({{"stop", stop}, {"stream", true}}).dump());
  EXPECT_EQ(StreamedText(cut_stream.body, &done, &finish), before);
  EXPECT_EQ(finish, "stop");
  EXPECT_TRUE(done);
}

TEST(ChatCompletions, ImagePartsReachTheModelAndLeaveNoFiles) {
  Site site(testmodels::Never(), testmodels::Projector());
  const std::string png = "data:image/png;base64," + files::Base64Encode(testmodels::TinyPNG());
  Json image_msg = {{"role", "user"},
                    {"content", {{{"type", "text"}, {"text", "What is this?"}},
                                 {{"type", "image_url"}, {"image_url", {{"url", png}}}}}}};
  auto text_only = site.Post(Greedy({{"messages", {{{"role", "user"}, {"content", "What is this?"}}}}}).dump());
  auto with_image = site.Post(Greedy({{"messages", {image_msg}}}).dump());
  ASSERT_EQ(with_image.status, 200) << with_image.body;
  // the projector's image tokens are part of the prompt
  EXPECT_GE(with_image.json["usage"]["prompt_tokens"].get<int>(),
            text_only.json["usage"]["prompt_tokens"].get<int>() + 16);
  EXPECT_TRUE(site.CachedUploads().empty());

  // bytes that are no image: the model's refusal, and still no file left
  Json junk = image_msg;
  junk["content"][1]["image_url"]["url"] = "data:image/png;base64," + files::Base64Encode("not an image at all");
  auto bad = site.Post(Greedy({{"messages", {junk}}}).dump());
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(bad.json["error"]["message"].is_string()) << bad.body;
  EXPECT_TRUE(site.CachedUploads().empty());
}

}  // namespace
}  // namespace oaitest
