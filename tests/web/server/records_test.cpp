// Body decoding, record checks, multipart spilling, CacheFile and the sinks, over real HTTP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "web/http/multipart.h"
#include "fixture.h"
#include "web/requests/records.h"
#include "web/sinks/sinks.h"

namespace {

using wuitest::Served;

// Builds a router with one POST route that decodes the body into T and writes back show(T), so a
// test can see over HTTP what the decoder made of its input.
template <typename T>
std::shared_ptr<http::Mux> Echo(std::function<std::string(const T&)> show) {
  auto r = std::make_shared<http::Router>();
  r->Post("/r", [show](http::Request& req, http::Response& w) {
    T rec;
    // On a bad body ValidBody has written the error reply itself, so the handler just leaves.
    if (!requests::ValidBody(w, req, &rec)) return;
    w.Write(show(rec));
  });
  // Keep the router alive with its root.
  auto root = r->RootPtr();
  // Each T has its own static vector, so the routers stay alive until the program ends, well past
  // the Served that uses them.
  static std::vector<std::shared_ptr<http::Router>> keep;
  keep.push_back(r);
  return root;
}

// Takes the message out of an error envelope. A body that is not JSON, or has no string under
// "data", throws and so fails the test.
std::string Err(const std::string& body) { return nlohmann::json::parse(body)["data"].get<std::string>(); }

TEST(ValidBody, DecodesByContentType) {
  Served s(Echo<requests::ChatRequest>([](const requests::ChatRequest& h) { return h.message + "|" + h.more.dump(); }));
  // The accepted rows fix these rules: names match whatever their case, unknown fields are
  // dropped, text after the JSON object is ignored, a null list reads as empty, and a form body
  // leaves the list empty even when it sends a value for it. JSON is also taken from
  // text/javascript, but not from text/plain.
  struct Case {
    std::string type, body;
    int status;
    std::string result;  // body for 200, data for 400
  } cases[] = {
      {"application/json", R"({"message":"hi","more":[{"role":"user","content":"x","extra":1}],"other":true})", 200,
       R"(hi|[{"Role":"user","Content":"x"}])"},
      {"application/json; charset=utf-8", R"({"MESSAGE":"ci"} trailing)", 200, "ci|[]"},
      {"text/javascript", R"({"message":"js","more":null})", 200, "js|[]"},
      {"text/xml", "<?xml version=\"1.0\"?><HunYuan><message>a &amp; b</message></HunYuan>", 200, "a & b|[]"},
      {"application/xml", "<x><Message><![CDATA[<c>]]></Message></x>", 200, "<c>|[]"},
      {"application/x-www-form-urlencoded", "message=a+b%21&more=zzz", 200, "a b!|[]"},
      {"text/plain", R"({"message":"hi"})", 400, "render: unable to automatically decode the request content type"},
      {"multipart/form-data; boundary=x", "--x--", 400, "render: unable to automatically decode the request content type"},
      {"application/json", "", 400, "EOF"},
      {"application/json", R"({"message":5})", 400, "json: cannot unmarshal number into field HunYuan.message of type string"},
      {"application/json", R"({"message":"m","more":["x"]})", 400,
       "json: cannot unmarshal string into field HunYuan.more of type ChatMessage"},
      {"application/json", "[1]", 400, "json: cannot unmarshal array into value of type rqs.HunYuan"},
  };
  for (const auto& c : cases) {
    auto res = s.Client()->Post("/r", c.body, c.type);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.type << " " << c.body;
    // One column serves both outcomes: the echoed record for a 200, the envelope's "data" for the
    // rest.
    EXPECT_EQ(c.status == 200 ? res->body : Err(res->body), c.result) << c.type << " " << c.body;
  }
}

TEST(ValidBody, RecordChecksAndNumbers) {
  Served b64(Echo<requests::Base64File>([](const requests::Base64File& f) { return f.text; }));
  auto res = b64.Client()->Post("/r", R"({"text":""})", "application/json");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Err(res->body), " Base64 to File: empty text");
  Served tt(Echo<requests::TingTing>([](const requests::TingTing& f) { return f.text; }));
  res = tt.Client()->Post("/r", "{}", "application/json");
  EXPECT_EQ(Err(res->body), "TingTing(): empty text");

  Served b62(Echo<requests::B62>([](const requests::B62& f) { return f.input + ":" + std::to_string(f.action); }));
  EXPECT_EQ(b62.Client()->Post("/r", R"({"input":"x","action":2})", "application/json")->body, "x:2");
  // In a form body every value is text, so "1" is converted to a number here, while the quoted "1"
  // in JSON below is refused.
  EXPECT_EQ(b62.Client()->Post("/r", "input=y&action=1", "application/x-www-form-urlencoded")->body, "y:1");
  EXPECT_EQ(b62.Client()->Post("/r", R"({"action":1.5})", "application/json")->status, 400);
  EXPECT_EQ(b62.Client()->Post("/r", R"({"action":"1"})", "application/json")->status, 400);
  // A whole number is not enough: 300 is refused while 2 passed above, so the value must also fit
  // the field's range.
  EXPECT_EQ(b62.Client()->Post("/r", R"({"action":300})", "application/json")->status, 400);

  Served img(Echo<requests::GenImg>([](const requests::GenImg& g) {
    return g.prompt + "/" + g.negative_prompt + "/" + std::to_string(g.width) + "x" + std::to_string(g.height);
  }));
  EXPECT_EQ(img.Client()->Post("/r", R"({"prompt":"p","negative_prompt":"n","width":512,"height":768})", "application/json")->body,
            "p/n/512x768");
}

TEST(Multipart, SpillsPastTheThresholdAndCacheFileNamesAreUnique) {
  testkit::TempDir dir;
  // Filled by the handler on a server thread through the reference capture. Reading it in the test
  // is in order once the reply has arrived, because the handler writes that reply after its last
  // push_back.
  std::vector<std::string> kept;
  http::Router r;
  r.Post("/up", [&](http::Request& req, http::Response& w) {
    http::Form form;
    // With a threshold of 1000 the 600-byte file stays in memory, the 5000-byte one goes to disk,
    // and the 10-byte one after it is still held in memory.
    if (auto err = http::ParseMultipartForm(req, 1000, &form)) {
      w.SetStatus(400);
      w.Write(err.message());
      return;
    }
    std::string out = form.Value("question") + ";";
    for (const auto* f : form.Files("files")) {
      // The form is local to the handler, so the test can later read just the copies made here.
      // Both sources are covered, as the uploads include files in memory and on disk.
      auto [path, err] = http::CacheFile(*f, dir.str());
      EXPECT_FALSE(err) << err.message();
      kept.push_back(path);
      // An empty TempPath marks a file held in memory. The client's name is echoed raw, "../../"
      // included, to show that the parser leaves it alone.
      out += f->Filename + (f->TempPath().empty() ? ":mem" : ":disk") + ";";
    }
    w.Write(out);
  });
  Served s(r.RootPtr());
  httplib::MultipartFormDataItems items = {
      {"question", "what?", "", ""},
      {"files", std::string(600, 'a'), "small.png", "image/png"},
      {"files", std::string(5000, 'b'), "../../escape.jpg", "image/jpeg"},
      {"files", std::string(10, 'c'), "small.png", "image/png"},
  };
  auto res = s.Client()->Post("/up", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "what?;small.png:mem;../../escape.jpg:disk;small.png:mem;");
  ASSERT_EQ(kept.size(), 3u);
  // A set drops duplicates, so a size of 3 means the two uploads named "small.png" got different
  // paths.
  EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()).size(), 3u);
  // The directories in "../../escape.jpg" must not steer the copy: each file lands directly in the
  // cache directory.
  for (const auto& p : kept) EXPECT_EQ(std::filesystem::path(p).parent_path(), dir.path()) << p;
  EXPECT_EQ(std::filesystem::path(kept[0]).extension(), ".png");
  EXPECT_EQ(std::filesystem::path(kept[1]).extension(), ".jpg");
  // The stem is 36 characters long where the uploaded "small" has 5, so the name is a new one and
  // only the extension is carried over.
  EXPECT_EQ(std::filesystem::path(kept[0]).stem().string().size(), 36u);
  EXPECT_EQ(testkit::ReadFile(kept[1]), std::string(5000, 'b'));
  EXPECT_EQ(testkit::ReadFile(kept[2]), std::string(10, 'c'));

  // Plain fields may use the threshold plus 10 MiB, no more.
  httplib::MultipartFormDataItems huge = {{"question", std::string((10 << 20) + 2000, 'q'), "", ""}};
  auto big = s.Client()->Post("/up", huge);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 400);
  EXPECT_EQ(big->body, "multipart: message too large");

  auto plain = s.Client()->Post("/up", "x", "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "request Content-Type isn't multipart/form-data");
}

TEST(Sinks, QSinkPrefixRawAndLines) {
  http::Router r;
  std::string raw;
  r.Post("/q", [&](http::Request& req, http::Response& w) {
    w.Stream([&] {
      sinks::CollectingPageSink sink(w, req);
      // The prefix goes through OnToken like other text, which is why it appears both as the first
      // line of the body and at the start of Raw.
      sink.OnToken(sink.SPrefix());
      for (const char* t : {"a", "b", "c"}) sink.OnToken(t);
      // Capturing starts right before OnDone so that nothing printed earlier is included. The
      // capture is process-wide, and a second one must not begin before this one is fetched.
      testing::internal::CaptureStdout();
      sink.OnDone();
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "Done.\n");
      // Copied out because the sink ends with this callback, while the comparison is made after
      // the reply.
      raw = sink.Raw;
    });
  });
  r.Post("/err", [&](http::Request& req, http::Response& w) {
    w.Stream([&] {
      sinks::PageSink sink(w, req, "");
      // No token has been sent yet, so the status can still be chosen; once body bytes are out,
      // HTTP leaves no way to change it.
      sink.OnError(base::Error::New("early"));
    });
  });
  Served s(r.RootPtr());
  auto res = s.Client()->Post("/q", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"content\":\"AI 回答：\"}\n{\"content\":\"a\"}\n{\"content\":\"b\"}\n{\"content\":\"c\"}\n");
  EXPECT_EQ(raw, "AI 回答：abc");
  // Browsers would otherwise hold back the first kilobyte to guess the type.
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  // An error before any token is a plain 500 envelope.
  auto err = s.Client()->Post("/err", "", "text/plain");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->status, 500);
  EXPECT_EQ(err->body, "{\"code\":-100,\"msg\":\"Internal server error\",\"data\":\"early\"}\n");

  http::Response w;
  http::Router unused;
  // An empty prefix already means the default "▷ ", so asking for no prefix takes the separate
  // value kNoPrefix. Other text is used as given, its newline included.
  struct Prefix {
    std::string in, out;
  } cases[] = {{"", "▷ "}, {sinks::kNoPrefix, ""}, {"▷ 正在润色...\n", "▷ 正在润色...\n"}};
  for (const auto& c : cases) {
    http::Request req;
    sinks::PageSink sink(w, req, c.in);
    EXPECT_EQ(sink.SPrefix(), c.out);
  }
}

}  // namespace
