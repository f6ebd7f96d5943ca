// The OpenAI-compatible endpoints on a real loopback server over the real
// application object, engine and registry with the tiny generated models.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "capabilities/chat_completion.h"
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

// Runs chat requests against a complete application on a loopback port and checks refusals,
// answers, streams, limits and cancellation. Each Site owns a temporary folder, an application, a
// router and a server thread; its constructor brings them up in that order and its destructor
// stops serving before it closes the application. Tests build bodies with Greedy for repeatable
// text or Ask for long random answers, send them through Post, and read event streams back with
// StreamedText. Effects a reply cannot show are looked up in the log and in the cache folder.
class Site {
 public:
  // `model` empty: no model path stored.
  explicit Site(const std::string& model, const std::string& mmproj = "") {
    std::unique_ptr<store::DB> db;
    EXPECT_FALSE(store::NewDB((t_ / "config.toml").string(), &db));
    // Must happen before NewApp, which takes the database over by move and leaves `db` null.
    if (!model.empty()) EXPECT_FALSE(db->NoteModel({model, mmproj, ""}));
    std::filesystem::create_directories(t_ / "cache");
    EXPECT_FALSE(app::App::NewApp(false, std::move(db), 3, (t_ / "cache").string(), &app_));
    app_->SetExecutablePath(testkit::ZaruBinary());
    // The loader and the executable path are set before SetUp, which is where the model gets
    // loaded.
    app_->SetModelLoader(app::LoadEngine);
    (void)app_->SetUp();  // without a model this reports why; LLM() says it again
    router_.Use(middleware::RealAddr);
    openai::Register(router_, *app_);
    server_ = std::make_unique<http::Server>(router_.RootPtr());
    // Port 0 lets the system pick a free port, which Port() reports afterwards. Listening before
    // the thread starts means the port is known once the constructor returns.
    EXPECT_FALSE(server_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Site() {
    // Stop makes Serve return, so the join can finish; destroying a thread that is still joinable
    // would end the process. The application is closed last, when the serving thread no longer
    // runs.
    server_->Stop();
    serving_.join();
    app_->Close();
  }

  struct Reply {
    // Stays 0 when no HTTP reply came at all, such as after a refused connection or a read
    // timeout.
    int status = 0;
    std::string body;
    Json json;  // the body parsed, when it is JSON
  };
  Reply Post(const std::string& body, const char* path = "/v1/chat/completions") {
    // A client per call keeps parallel callers from sharing a connection.
    httplib::Client c("127.0.0.1", server_->Port());
    // A whole answer may be generated, or wait for a slot, before the first byte arrives, so the
    // limit is 300 seconds.
    c.set_read_timeout(300, 0);
    return ToReply(c.Post(path, body, "application/json"));
  }
  Reply Get(const char* path) {
    httplib::Client c("127.0.0.1", server_->Port());
    return ToReply(c.Get(path));
  }
  int Port() const { return server_->Port(); }
  app::App& App() { return *app_; }
  // The records of the application's JSON-lines log.
  std::vector<Json> Log() {
    std::vector<Json> out;
    std::ifstream in(t_ / "cache" / "zaru.log.log");
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions turns a half-written last line into a discarded value, which is
      // no object and is skipped. That allows reading the log while the application still writes
      // it.
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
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
    // An event stream is not JSON; it gives a discarded value here instead of an exception, and
    // the caller works from `body`.
    r.json = Json::parse(res->body, nullptr, false);
    return r;
  }

  // Declared first and therefore destroyed last, after the application that keeps its files in
  // this folder.
  testkit::TempDir t_;
  std::unique_ptr<app::App> app_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

// Temperature 0 with a fixed seed makes equal requests give equal text, which lets a streamed
// answer be compared with a whole one.
Json Greedy(Json extra = Json::object()) {
  Json body = {{"model", "anything"},
               {"messages", {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", "Hi"}}}},
               {"temperature", 0},
               {"seed", 7},
               {"max_tokens", 24}};
  // Replaces top-level keys as a whole: an extra "messages" drops both default messages and does
  // not append to them.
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
    // A last event without its blank line still counts and runs to the end of the body.
    if (end == std::string::npos) end = body.size();
    std::string event = body.substr(at, end - at);
    at = end + 2;
    // Skips blocks that carry no data, such as event-stream comment lines, which begin with a
    // colon.
    if (event.rfind("data: ", 0) != 0) continue;
    std::string data = event.substr(6);
    // Handled before the parse because [DONE] is not JSON. The loop then goes on, so text sent
    // after the marker would still be collected and spoil the comparison.
    if (data == "[DONE]") {
      *done = true;
      continue;
    }
    Json c = Json::parse(data);
    EXPECT_EQ(c["object"], "chat.completion.chunk");
    // The usage chunk has an empty "choices" array and adds nothing here.
    for (auto& ch : c["choices"]) {
      if (ch["delta"].contains("content")) text += ch["delta"]["content"].get<std::string>();
      // Null until the closing chunk. Without a finish_reason `*finish` keeps the caller's old
      // value, so a reused variable proves something only when the expected value differs from the
      // previous one.
      if (!ch["finish_reason"].is_null()) *finish = ch["finish_reason"];
    }
  }
  return text;
}

TEST(ChatCompletions, BadRequestsNameTheField) {
  Site site(testmodels::Never());
  struct Case {
    // `param` must match exactly, as a path such as messages[0].content[0].type; `message_part`
    // only has to occur somewhere in the message.
    std::string body, param, message_part;
  };
  // A picture that really decodes, so the assistant case below can fail only because of the role.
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
      // one choice per call: more are refused rather than silently missing
      {R"({"messages":[{"role":"user","content":"x"}],"n":2})", "n", "'n' must be 1"},
      {R"({"messages":[{"role":"user","content":"x"}],"n":0})", "n", "'n' must be 1"},
      {R"({"messages":[{"role":"user","content":"x"}],"n":"2"})", "n", "must be an integer"},
      // bytes that are no picture the model reads, whatever the URL claims
      {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,)" +
           files::Base64Encode("not an image at all") + R"("}}]}]})",
       "messages[0].content[0].image_url.url", "not a picture the model reads"},
      {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/webp;base64,)" +
           files::Base64Encode(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)) + R"("}}]}]})",
       "messages[0].content[0].image_url.url", "not a picture the model reads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = site.Post(c.body);
    EXPECT_EQ(r.status, 400);
    // Checked first because the lookups below need an error object to be there.
    ASSERT_TRUE(r.json.contains("error")) << r.body;
    EXPECT_EQ(r.json["error"]["type"], "invalid_request_error");
    EXPECT_EQ(r.json["error"]["param"], c.param);
    EXPECT_NE(r.json["error"]["message"].get<std::string>().find(c.message_part), std::string::npos) << r.body;
  }
  // Text that is no JSON, and JSON that is no object, have no field to name, so only the message
  // is checked.
  for (const char* body : {"not json", "[1,2]"}) {
    auto r = site.Post(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_TRUE(r.json["error"]["message"].is_string()) << r.body;
  }
  // Refused requests must leave no picture files behind, including those whose base64 decoded
  // before the refusal.
  EXPECT_TRUE(site.CachedUploads().empty());
}

TEST(ChatCompletions, WithoutAModelThe503NamesTheReason) {
  Site site("");
  auto r = site.Post(Greedy().dump());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json["error"]["message"], app::kErrNoModelPath) << r.body;
  // a bad request is still told as such
  EXPECT_EQ(site.Post(R"({"model":"m"})").status, 400);
  // Listing models still works without one: the reply is 200 with an empty list, not a 503.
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
  // The reply names the model that is loaded, not the "anything" the request asked for.
  EXPECT_EQ(whole.json["model"], m["id"]);
  EXPECT_TRUE(whole.json["id"].get<std::string>().starts_with("chatcmpl-"));
  const Json& choice = whole.json["choices"][0];
  EXPECT_EQ(choice["finish_reason"], "length");
  EXPECT_EQ(choice["message"]["role"], "assistant");
  std::string text = choice["message"]["content"];
  // The stop string is cut from the middle of this text, so there must be enough for three
  // characters with something left before them.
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
  // Asked for with include_usage; the counts come in a chunk of their own that has no choices.
  EXPECT_NE(streamed.body.find(R"("choices":[],)"), std::string::npos) << "usage chunk";
  EXPECT_NE(streamed.body.find(R"("completion_tokens":24)"), std::string::npos);

  // a stop string from the middle of that text cuts the answer just before it,
  // in both forms, and never shows any part of it
  std::string stop = text.substr(text.size() / 2, 3);
  // Searches from the start because the three characters may occur before the middle as well, and
  // the answer ends at their first occurrence. If the text were "abcabcabcabc", the piece taken at
  // 6 would be "abc" and `before` would be empty.
  std::string before = text.substr(0, text.find(stop));
  // The first string never matches, so this also shows that later entries of the array are looked
  // at.
  auto cut = site.Post(Greedy({{"stop", {"never-appears-xyz", stop}}}).dump());
  ASSERT_EQ(cut.status, 200);
  EXPECT_EQ(cut.json["choices"][0]["message"]["content"], before);
  EXPECT_EQ(cut.json["choices"][0]["finish_reason"], "stop");
  // Fewer than the 24 tokens allowed shows that generation ended at the match and was not merely
  // trimmed afterwards.
  EXPECT_LT(cut.json["usage"]["completion_tokens"].get<int>(), 24);
  auto cut_stream = site.Post(Greedy({{"stop", stop}, {"stream", true}}).dump());
  // Deltas cannot be taken back, so the start of a possible stop string has to be held until it is
  // ruled out.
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
  // The baseline: the same question without the picture, so the difference in prompt tokens comes
  // from the image part.
  auto text_only = site.Post(Greedy({{"messages", {{{"role", "user"}, {"content", "What is this?"}}}}}).dump());
  auto with_image = site.Post(Greedy({{"messages", {image_msg}}}).dump());
  ASSERT_EQ(with_image.status, 200) << with_image.body;
  // the projector's image tokens are part of the prompt
  EXPECT_GE(with_image.json["usage"]["prompt_tokens"].get<int>(),
            text_only.json["usage"]["prompt_tokens"].get<int>() + 16);
  EXPECT_TRUE(site.CachedUploads().empty());
}

// A site whose engine's contexts hold `n_ctx` tokens (ZARU_MAX_CTX while it loads).
std::unique_ptr<Site> CappedSite(int n_ctx) {
  ::setenv("ZARU_MAX_CTX", std::to_string(n_ctx).c_str(), 1);
  // The constructor loads the model, so the variable has to be set around this call alone. It
  // belongs to the whole process and would cap sites built later if it stayed set.
  auto site = std::make_unique<Site>(testmodels::Never());
  ::unsetenv("ZARU_MAX_CTX");
  return site;
}

std::string Words(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += "word ";
  return s;
}

// Sets no max_tokens, so with a model that never ends the answer runs until the context is full,
// unless `extra` brings a limit.
Json Ask(const std::string& user, Json extra = Json::object()) {
  Json body = {{"messages", {{{"role", "user"}, {"content", user}}}}, {"temperature", 1.5}};
  body.update(extra);
  return body;
}

// Characters of UTF-8 text.
size_t Chars(const std::string& s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted, so a three-byte character such
  // as "中" adds one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// An answer that fills the context ends as "length" with its text; a prompt
// the context cannot hold is a 400 before anything is evaluated.
TEST(ChatCompletions, TheContextLimitsAnswersAndPrompts) {
  auto site = CappedSite(512);
  struct {
    bool stream;
    std::string user;
    int status;
  } cases[] = {
      {false, "Say something long.", 200},
      {true, "Say something long.", 200},
      {false, Words(600), 400},
      {true, Words(600), 400},
      {false, Words(60000), 400},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stream) + " " + std::to_string(c.user.size()));
    auto r = site->Post(Ask(c.user, {{"stream", c.stream}, {"stream_options", {{"include_usage", c.stream}}}}).dump());
    ASSERT_EQ(r.status, c.status) << r.body.substr(0, 300);
    // A streamed request is refused in the same way: a plain JSON error with status 400, not a 200
    // stream that carries the error.
    if (c.status == 400) {
      EXPECT_EQ(r.json["error"]["code"], "context_length_exceeded") << r.body;
      EXPECT_EQ(r.json["error"]["type"], "invalid_request_error");
      EXPECT_EQ(r.json["error"]["param"], "messages");
      EXPECT_NE(r.json["error"]["message"].get<std::string>().find("512"), std::string::npos) << r.body;
      continue;
    }
    std::string text, finish;
    int completion = 0;
    if (c.stream) {
      bool done = false;
      text = StreamedText(r.body, &done, &finish);
      EXPECT_TRUE(done);
      size_t at = r.body.find(R"("completion_tokens":)");
      ASSERT_NE(at, std::string::npos);
      // 20 is the length of "completion_tokens": with its quotes and colon, so atoi starts at the
      // first digit and stops at the character after the number.
      completion = std::atoi(r.body.c_str() + at + 20);
    } else {
      text = r.json["choices"][0]["message"]["content"];
      finish = r.json["choices"][0]["finish_reason"];
      completion = r.json["usage"]["completion_tokens"];
    }
    EXPECT_EQ(finish, "length");
    // The prompt takes its share of the 512 tokens, so the answer stays below 512, but a short
    // prompt must leave it more than 400.
    EXPECT_GT(completion, 400);
    EXPECT_LT(completion, 512);
    // no byte holds the rest back: about a character per token (control tokens show nothing)
    EXPECT_GE(Chars(text) + 10, size_t(completion)) << text;
    EXPECT_EQ(text.find("[LIMIT_REACHED]"), std::string::npos);
  }
}

// A client that sends a request and hangs up after `ms`, without reading.
void HangUpAfter(int port, const std::string& body, int ms) {
  httplib::Client c("127.0.0.1", port);
  // The second argument is in microseconds: 700 ms become 700000. When the wait runs out Post
  // gives up, and the connection closes with the client.
  c.set_read_timeout(0, ms * 1000);
  (void)c.Post("/v1/chat/completions", body, "application/json");
}

// Calls from one address run side by side (queued for the three slots) and
// each answers with its own status; a failure after a wait is no 200, and a
// client that hangs up stops only its own call.
TEST(ChatCompletions, ParallelCallsFromOneAddressEachGetTheirAnswer) {
  auto site = CappedSite(1024);
  struct {
    Json body;
    int status;
    const char* finish_or_code;
  } cases[] = {
      {Ask("one"), 200, "length"},
      {Ask("two", {{"stream", true}}), 200, "length"},
      {Ask("three"), 200, "length"},
      {Ask("four", {{"max_tokens", 50}}), 200, "length"},
      {Ask("five", {{"stream", true}}), 200, "length"},
      // queued behind the others, then refused: its own status, not a 200
      {Ask(Words(3000)), 400, "context_length_exceeded"},
      {Ask(Words(3000), {{"stream", true}}), 400, "context_length_exceeded"},
  };
  const size_t n = std::size(cases);
  // Given its full size up front, so each thread fills its own element without a lock.
  std::vector<Site::Reply> replies(n);
  std::vector<std::thread> calls;
  // `i` is captured by value because the loop changes it while the threads run.
  for (size_t i = 0; i < n; i++) calls.emplace_back([&, i] { replies[i] = site->Post(cases[i].body.dump()); });
  std::thread leaver([&] { HangUpAfter(site->Port(), Ask("leaves").dump(), 700); });
  for (auto& t : calls) t.join();
  leaver.join();
  for (size_t i = 0; i < n; i++) {
    SCOPED_TRACE(cases[i].body.dump().substr(0, 80));
    const auto& r = replies[i];
    ASSERT_EQ(r.status, cases[i].status) << r.body.substr(0, 300);
    ASSERT_FALSE(r.body.empty());
    if (r.status == 400) {
      // Bytes sent to keep a waiting client connected would have fixed the status at 200 already,
      // so a queued refusal must begin with its error object.
      EXPECT_EQ(r.body[0], '{') << "nothing before the error object";
      EXPECT_EQ(r.json["error"]["code"], cases[i].finish_or_code) << r.body;
    } else if (cases[i].body.value("stream", false)) {
      bool done = false;
      std::string finish;
      EXPECT_FALSE(StreamedText(r.body, &done, &finish).empty());
      EXPECT_EQ(finish, cases[i].finish_or_code);
      EXPECT_TRUE(done);
    } else {
      EXPECT_EQ(r.body[0], '{') << "no keep-alive bytes before the answer";
      EXPECT_EQ(r.json["choices"][0]["finish_reason"], cases[i].finish_or_code);
    }
  }
  // the one that left was stopped, not run to its end
  std::vector<Json> gone;
  // The record may appear only some time after the client has left, so the log is read again every
  // 100 ms for up to 30 seconds. The loop ends with the first round that finds one, so no record
  // is collected twice.
  for (int i = 0; i < 300 && gone.empty(); i++) {
    for (auto& rec : site->Log())
      if (rec.value("msg", "") == "chat completion" && rec.value("client_gone", false)) gone.push_back(rec);
    if (gone.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Exactly one, so the eight calls that stayed were not taken for departed clients.
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["outcome"], "cancelled");
}

// A stream that fails after its first delta keeps what it sent and still
// ends as streams do: a last chunk with a finish_reason (and the error), then
// [DONE].
TEST(ChatCompletions, AStreamFailingMidwayEndsWithAFinishChunkAndDone) {
  Site site(testmodels::Never());
  // The high limit keeps the answer from finishing on its own before the stop arrives.
  std::string body = Ask("Tell a long story.", {{"stream", true}, {"max_tokens", 100000}}).dump();
  std::string got;
  bool stopped = false;
  httplib::Client c("127.0.0.1", site.Port());
  c.set_read_timeout(120, 0);
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/chat/completions";
  req.body = body;
  req.set_header("Content-Type", "application/json");
  // Runs for each piece as it arrives, while the call is still going; Site::Post would return only
  // after the stream had ended. Pieces can split an event anywhere, so the search runs over
  // everything received so far.
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    got.append(data, n);
    // stop the call from outside once a delta with text has come
    size_t content = got.find(R"("delta":{"content":")");
    // Waits for the blank line after the delta, so a complete event with text has arrived, and
    // `stopped` keeps the stop to a single call.
    if (!stopped && content != std::string::npos && got.find("\n\n", content) != std::string::npos) {
      size_t id = got.find(R"("id":")") + 6;
      // The call is known to the application as "v1 " followed by the completion id. The 6 added
      // above skips the opening "id":" so that the cut runs from there to the closing quote.
      site.App().StopWebCall({"v1 " + got.substr(id, got.find('"', id) - id)});
      stopped = true;
    }
    // Returning false would break off the transfer from this side, and the closing events would
    // never be seen.
    return true;
  };
  httplib::Response res;
  httplib::Error err;
  ASSERT_TRUE(c.send(req, res, err)) << int(err);
  // The status had gone out before the failure, so it stays 200 and the error can only travel in
  // the stream.
  EXPECT_EQ(res.status, 200);
  ASSERT_TRUE(stopped) << got.substr(0, 300);
  bool done = false;
  std::string finish;
  EXPECT_FALSE(StreamedText(got, &done, &finish).empty());
  EXPECT_EQ(finish, "error");
  EXPECT_TRUE(done);
  EXPECT_TRUE(got.ends_with("data: [DONE]\n\n")) << got.substr(got.size() > 300 ? got.size() - 300 : 0);
  // The brace makes the search pass over the [DONE] event and land on the last JSON chunk, whose
  // text begins 6 characters further on.
  size_t last = got.rfind("data: {");
  Json chunk = Json::parse(got.substr(last + 6, got.find("\n\n", last) - last - 6));
  EXPECT_EQ(chunk["error"]["message"], capabilities::kChatCancelled) << chunk.dump();
  EXPECT_EQ(chunk["choices"][0]["finish_reason"], "error");
}

}  // namespace
}  // namespace oaitest
