// Asking on the question page with the real engine on tiny generated models.
#include "harness.h"
#include "models/test_models.h"

namespace duitest {
namespace {

// Counts the pieces that reach the page and reports the end with the answer.
constexpr const char* kWatch =
    "(function(){var o=window.kraiDone, a=window.appendToken; window.__pieces=0;"
    "window.appendToken=function(m,t){window.__pieces++; a(m,t);};"
    "window.kraiDone=function(){o(); probe('done', document.getElementById('output-text').textContent);};"
    "return 0;})()";

TEST(DesktopStreaming, AnAnswerStreamsIntoThePageAndEndsWithKraiDone) {
  Desk k(testmodels::End());
  ASSERT_NE(k.a->LLM().first, nullptr) << k.a->LLM().second.message();
  k.Load("zaru_ask");
  EXPECT_EQ(k.Js("document.body.innerText.indexOf('未检测到模型')"), -1);
  k.Js(kWatch);
  k.Js("(document.getElementById('ask-input').value='  hello  ', document.getElementById('send-btn').click(), 0)");
  EXPECT_EQ(k.Js("document.getElementById('send-btn').textContent"), "正在生成中...");
  json answer = k.WaitProbe("done", 180);
  ASSERT_TRUE(answer.is_string());
  EXPECT_EQ(answer.get<std::string>().rfind("▷ ", 0), 0u) << answer;
  EXPECT_GE(k.Js("window.__pieces"), 1);
  EXPECT_EQ(k.Js("document.getElementById('send-btn').textContent"), "发送");
  EXPECT_EQ(k.Js("document.getElementById('send-btn').disabled"), false);

  // A toolbar action appends below what is there, after its progress line.
  EXPECT_EQ(k.Js("muroXOutPutToolBar('zaru_ask', 'some text', 'ft-polish')"), "ok");
  json more = k.WaitProbe("done", 180);
  EXPECT_NE(more.get<std::string>().find(answer.get<std::string>() + "\n\n▷ 正在润色...\n"), std::string::npos) << more;
}

TEST(DesktopStreaming, CantoneseOnlyForAHunyuanModelOnTheTranslationPage) {
  Desk k(testmodels::Hunyuan());
  ASSERT_NE(k.a->LLM().first, nullptr) << k.a->LLM().second.message();
  k.Load("zaru");
  EXPECT_EQ(k.Js("!!document.querySelector('[data-lang=Cantonese]')"), true);
  EXPECT_EQ(k.Js("document.body.innerText.indexOf('多语言翻译') >= 0"), true);
  k.Load("x-model");
  EXPECT_EQ(k.Js("document.getElementById('cur-status').innerText"), "已加载");
  EXPECT_NE(k.Js("document.getElementById('mdesc').innerText").get<std::string>().find("hunyuan"), std::string::npos);
}

TEST(DesktopStreaming, LoadingAPageStopsTheGeneration) {
  Desk k(testmodels::Never());
  ASSERT_NE(k.a->LLM().first, nullptr) << k.a->LLM().second.message();
  k.Load("zaru_ask");
  k.Js(kWatch);
  k.Js("(document.getElementById('ask-input').value='tell me more', document.getElementById('send-btn').click(), 0)");
  ASSERT_TRUE(k.Until("window.__pieces > 3", 180))
      << k.Js("window.__pieces + ' | ' + document.getElementById('output-text').textContent + ' | ' +"
              " document.getElementById('notificationContainer').textContent");
  // The same page again: had the answer gone on, the rest of it (hundreds of
  // pieces) would land here; after the stop at most a few already on their way.
  k.Load("zaru_ask");
  xvfb::PumpFor(5000);
  EXPECT_LT(k.Js("document.getElementById('output-text').textContent.length").get<int>(), 20);
}

}  // namespace
}  // namespace duitest
