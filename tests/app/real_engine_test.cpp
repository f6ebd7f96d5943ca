// The application object with the real engine and registry on tiny models.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/app.h"
#include "core/store/db.h"
#include "models/test_models.h"
#include "testkit/testkit.h"

namespace apptest {
namespace {

// Builds an application whose store already names the model. The order matters: the model is noted
// before the store is moved into the application, and the executable path and the loader are set
// before SetUp, which uses them. The checks are EXPECT because ASSERT cannot be used in a function
// that returns a value.
std::unique_ptr<app::App> StartWith(const testkit::TempDir& t, const std::string& model) {
  std::unique_ptr<store::DB> db;
  EXPECT_FALSE(store::NewDB((t / "config.toml").string(), &db));
  EXPECT_FALSE(db->NoteModel({model, "", ""}));
  std::filesystem::create_directories(t / "cache");
  std::unique_ptr<app::App> a;
  EXPECT_FALSE(app::App::NewApp(false, std::move(db), 3, (t / "cache").string(), &a));
  a->SetExecutablePath(testkit::ZaruBinary());  // libraries from the staged tree
  a->SetModelLoader(app::LoadEngine);
  EXPECT_FALSE(a->SetUp());
  return a;
}

TEST(RealEngine, TheStoredModelIsLoadedAndEveryCapabilityIsRegistered) {
  testkit::TempDir t;
  auto a = StartWith(t, testmodels::Never());
  auto [llm, err] = a->LLM();
  ASSERT_NE(llm, nullptr) << err.message();
  EXPECT_FALSE(core::HYMT(*a));

  // CallCap shares ownership of the sink and the test has to wait for the answer, here up to 120
  // s. RunWebCall below borrows a plain pointer and is finished when it returns, so its sink can
  // live on the stack.
  auto desk = std::make_shared<testkit::RecordingSink>();
  a->CallCap("ask_anything", core::Payload{{"question", "hi"}, {"history", core::Payload::array()}, {"images", core::Payload::array()}}, 8,
             desk);
  ASSERT_TRUE(desk->WaitDone(120));
  // The message after << is evaluated only when the check fails, so Errors()[0] is not read from
  // an empty list.
  EXPECT_TRUE(desk->Errors().empty()) << desk->Errors()[0];
  EXPECT_FALSE(desk->Text().empty());
  EXPECT_EQ(desk->Events().back(), "done");

  for (const char* name : {"image_describe", "image_extract", "text_translate", "text_explain", "ask_anything",
                           "pdf_extract", "pdf_question", "kr_tool_bar", "ask_zero", "audio_extract"}) {
    testkit::RecordingSink web;
    a->RunWebCall(name, core::Payload::object(), 8, &web, {"127.0.0.1"});  // an empty payload fails validation
    EXPECT_EQ(web.DoneCount(), 1) << name;
    ASSERT_FALSE(web.Errors().empty()) << name;
    // Any other error shows that the name was found in the registry and that the call got as far
    // as the capability's own checks.
    EXPECT_EQ(web.Errors()[0].find("unknown cap"), std::string::npos) << name;
  }
  a->Close();
}

TEST(RealEngine, AHunyuanModelIsRecognised) {
  testkit::TempDir t;
  auto a = StartWith(t, testmodels::Hunyuan());
  ASSERT_NE(a->LLM().first, nullptr) << a->LLM().second.message();
  // The counterpart of the HYMT check in the test above: the answer depends on which model was
  // loaded.
  EXPECT_TRUE(core::HYMT(*a));
  a->Close();
}

// Through the application as the web page and the window call it, at the
// web's output limit: an answer that fills the context ends with the limit
// notice and no error; a prompt the context cannot hold is an error naming
// the limit, and nothing is generated.
TEST(RealEngine, TheContextLimitsReachWebAndDesktopSinksAsNoticeOrClearError) {
  testkit::TempDir t;
  ::setenv("ZARU_MAX_CTX", "512", 1);
  // The limit is picked up while the application starts, so the variable can be removed right
  // afterwards and does not leak into later tests.
  auto a = StartWith(t, testmodels::Never());
  ::unsetenv("ZARU_MAX_CTX");
  ASSERT_NE(a->LLM().first, nullptr);
  // 800 times "word " makes 4000 characters, which the test expects not to fit into 512 tokens.
  const std::string words = [] {
    std::string s;
    for (int i = 0; i < 800; i++) s += "word ";
    return s;
  }();
  // Both questions go through both routes, as the limits must look the same on each. A refused
  // case must end with one error and no notice.
  struct {
    bool desktop;
    std::string question;
    bool refused;
  } cases[] = {
      {false, "hi", false},
      {true, "hi", false},
      {false, words, true},
      {true, words, true},
  };
  for (auto& c : cases) {
    // Names the failing case by route and question length: "1 4000" is the desktop call with the
    // long question.
    SCOPED_TRACE(std::to_string(c.desktop) + " " + std::to_string(c.question.size()));
    auto sink = std::make_shared<testkit::RecordingSink>();
    core::Payload p{{"question", c.question}, {"history", core::Payload::array()}, {"images", core::Payload::array()}};
    if (c.desktop)
      a->CallCap("ask_anything", p, a->MaxOutput(), sink);
    else
      a->RunWebCall("ask_anything", p, a->MaxOutput(), sink.get(), {"127.0.0.1"});
    ASSERT_TRUE(sink->WaitDone(120));
    if (c.refused) {
      ASSERT_EQ(sink->Errors().size(), 1u);
      EXPECT_NE(sink->Errors()[0].find("the context holds 512 tokens"), std::string::npos) << sink->Errors()[0];
      EXPECT_EQ(sink->Text().find("[LIMIT_REACHED]"), std::string::npos);
    } else {
      EXPECT_TRUE(sink->Errors().empty()) << sink->Errors()[0];
      EXPECT_TRUE(sink->Text().ends_with("[LIMIT_REACHED]")) << sink->Text().substr(sink->Text().size() - 40);
      // The notice alone is far shorter than this, so an answer must have been generated before
      // it.
      EXPECT_GT(sink->Text().size(), 300u);
    }
  }
  a->Close();
}

}  // namespace
}  // namespace apptest
