/*
 * Tests speech synthesis from the voice listing to the WAV file. The parsing tests feed single
 * lines and language codes. The others point Say at scripts that answer --voices with a chosen
 * listing, or at the real espeak-ng. Loaded voices are shared by the whole process and outlive a
 * Say object, so tests call ResetVoices before switching synthesiser and again when done.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "media/programs/fake_tool.h"
#include "media/programs/resolve.h"
#include "media/programs/run.h"
#include "media/speech/say.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

// Two layouts are accepted. In the column layout the File column becomes the ID and underscores in
// the name become blanks. In the name and locale layout the name doubles as the ID, and runs of
// blanks shrink to one. A locale that appears only after '#' does not count, so "Solo # en_US" is
// rejected.
TEST(ParseLine, Table) {
  struct Case {
    const char* line;
    bool ok;
    const char* id;
    const char* name;
    const char* lang;
  } cases[] = {
      // espeak-ng's columns: Pty Language Age/Gender VoiceName File Other
      {" 2  en-us           --/M      English_(America)  gmw/en-US            (en 3)", true, "gmw/en-US",
       "English (America)", "en_US"},
      {" 5  cmn             --/M      Chinese_(Mandarin,_latin_as_English) sit/cmn              (zh-cmn 5)(zh 5)",
       true, "sit/cmn", "Chinese (Mandarin, latin as English)", "zh_CN"},
      {"Pty Language       Age/Gender VoiceName          File                 Other Languages", false},
      // Name and locale lines: a comment after '#', names with blanks and parentheses.
      {"Samantha            en_US    # Hello, my name is Samantha.", true, "Samantha", "Samantha", "en_US"},
      {"  Tingting (Enhanced)   voice   zh_CN   # 你好", true, "Tingting (Enhanced) voice", "Tingting (Enhanced) voice",
       "zh_CN"},
      {"Lonely", false},
      {"   ", false},
      {"# just a comment", false},
      {"Solo # en_US", false},
  };
  for (const auto& c : cases) {
    auto sp = speech::parseLine(c.line);
    ASSERT_EQ(sp.has_value(), c.ok) << c.line;
    // Rejected rows leave id, name and lang null, so the comparisons below must not be reached for
    // them.
    if (!sp) continue;
    EXPECT_EQ(sp->ID, c.id) << c.line;
    EXPECT_EQ(sp->Name, c.name) << c.line;
    EXPECT_EQ(sp->Lang, c.lang) << c.line;
  }
}

// A two-part code gets its region in capitals. With three parts only the hyphens change, and the
// special mapping of cmn to zh_CN no longer applies.
TEST(LocaleOf, Table) {
  std::pair<const char*, const char*> cases[] = {{"en-us", "en_US"}, {"en-GB", "en_GB"}, {"cmn", "zh_CN"},
                                                 {"yue", "zh_HK"},   {"fr", "fr"},       {"en-us-nyc", "en_us_nyc"},
                                                 {"cmn-latn-pinyin", "cmn_latn_pinyin"}};
  for (auto [code, want] : cases) EXPECT_EQ(speech::LocaleOf(code), want) << code;
}

// A synthesiser whose voice listing is `listing`.
std::string FakeSynth(const fs::path& dir, const std::string& listing, const std::string& more = "") {
  // The listing goes through a file, so it needs no shell quoting inside the script. Calls without
  // --voices run `more`. A second call for the same directory overwrites both files and returns
  // the same path.
  std::string data = (dir / "voices.txt").string();
  std::ofstream(data) << listing;
  return faketool::Write((dir / "synth").string(),
                         "if [ \"$1\" = --voices ]; then cat '" + data + "'; exit 0; fi\n" + more);
}

// For zh_CN the later Sin-ji replaces Ting-Ting. For en_US Samantha replaces Alex, but Fred,
// though later, does not replace her. The line without a locale is skipped and does not fail the
// load.
TEST(LoadVoices, LastPerLocaleButSamanthaStays) {
  testkit::TempDir dir;
  std::string synth = FakeSynth(dir.path(),
                                "Alex                en_US    # first\n"
                                "Samantha            en_US    # kept\n"
                                "Fred                en_US    # too late\n"
                                "Mei-Jia             zh_TW\n"
                                "Ting-Ting           zh_CN\n"
                                "Sin-ji              zh_CN\n"
                                "lonely\n");
  speech::ResetVoices();
  ASSERT_FALSE(speech::loadVoices(synth));
  auto v = speech::Voices();
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v["en_US"].Name, "Samantha");
  EXPECT_EQ(v["zh_CN"].Name, "Sin-ji");
  EXPECT_EQ(v["zh_TW"].Name, "Mei-Jia");
  // The script logs its arguments before running its body, so the listing call is recorded as
  // well.
  EXPECT_EQ(faketool::Args(synth), std::vector<std::string>{"--voices"});
  speech::ResetVoices();
  EXPECT_TRUE(speech::Voices().empty());
}

TEST(Say, Failures) {
  testkit::TempDir dir;
  auto ctx = base::Context::Background();
  std::string french = FakeSynth(dir.path(), "Thomas fr_FR\n");
  // Without this, voices left by an earlier test could satisfy the lookups. The listing has only
  // fr_FR, so both the English and the Chinese voice are missing.
  speech::ResetVoices();
  EXPECT_EQ(speech::Say(french).Samantha(ctx, "hi", dir.str()).second.message(), "samantha(): voice not found");
  EXPECT_EQ(speech::Say(french).TingTing(ctx, "你好", dir.str()).second.message(), "TingTing(): voice not found");

  // Exits with 4 for --voices too, so the failure comes while loading, before any lookup.
  std::string broken = faketool::Write((dir / "broken").string(), "exit 4");
  speech::ResetVoices();
  EXPECT_EQ(speech::Say(broken).TingTing(ctx, "你好", dir.str()).second.message(),
            "TingTing(): failed to load voices: exit status 4");
  speech::ResetVoices();
  EXPECT_EQ(speech::Say((dir / "none").string()).Samantha(ctx, "hi", dir.str()).second.message(),
            "samantha(): failed to load voices: binary not found on PATH");

  // The synthesis itself fails: its failure and the output path.
  std::string mute = FakeSynth(dir.path(), "Samantha en_US\n", "exit 3");
  // Needed although the path is the same as for french: the script there has been replaced and its
  // new listing must be read.
  speech::ResetVoices();
  auto [path, err] = speech::Say(mute).Samantha(ctx, "hi", dir.str());
  EXPECT_EQ(err.message(), "exit status 3");
  // The path is returned together with the error, so the caller can tell which file the failed run
  // was given.
  EXPECT_EQ(fs::path(path).parent_path(), dir.path());
  EXPECT_EQ(fs::path(path).extension(), ".wav");
  // Each run rewrites the log, so this is the synthesis call and not the listing. The text is
  // absent because it travels on standard input.
  EXPECT_EQ(faketool::Args(mute), (std::vector<std::string>{"-v", "Samantha", "-b", "1", "-w", path, "--stdin"}));
  speech::ResetVoices();
}

// Makes the reference audio by running espeak-ng directly with the same options as Say, so its
// bytes can be compared with Say's output.
std::string Synthesise(const std::string& voice, const std::string& text, const fs::path& out) {
  auto [espeak, err] = programs::ResolveBinary("espeak-ng", {});
  EXPECT_FALSE(err);
  std::istringstream in(text);
  auto r = programs::Run(base::Context::Background(),
                     {.path = espeak, .args = {"-v", voice, "-b", "1", "-w", out.string(), "--stdin"}, .in = &in});
  EXPECT_FALSE(r.err) << r.err.message();
  return testkit::ReadFile(out);
}

TEST(Say, RealVoicesAndHyphenLeadingText) {
  testkit::TempDir dir, ref;
  auto ctx = base::Context::Background();
  speech::Say say;
  speech::ResetVoices();
  // Text that would change the voice and the output if it were read as options.
  std::string text = "-v zh -w " + (dir / "evil.wav").string() + " hello there";
  auto [path, err] = say.Samantha(ctx, text, dir.str());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fs::path(path).parent_path(), dir.path());
  // Exactly one file exists, so the -w inside the text did not create another.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.path()), {}), std::vector<fs::path>{path});
  std::string wav = testkit::ReadFile(path);
  // A WAV file starts with "RIFF", then a 4-byte size, then "WAVE" at offset 8.
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  // Byte for byte what the en_US voice makes of the whole text.
  auto en = speech::Voices()["en_US"];
  EXPECT_EQ(en.ID, "gmw/en-US");
  EXPECT_TRUE(wav == Synthesise(en.ID, text, ref / "en.wav"));
  // The counter-check: another voice gives different bytes, so the equality above does tell voices
  // apart.
  EXPECT_FALSE(wav == Synthesise("cmn", text, ref / "zh.wav"));

  auto [zh, zerr] = say.TingTing(ctx, "你好，世界", dir.str());
  ASSERT_FALSE(zerr) << zerr.message();
  EXPECT_EQ(speech::Voices()["zh_CN"].ID, "sit/cmn");
  // A bare WAV header is only a few dozen bytes, so this size means that sound was produced.
  EXPECT_GT(fs::file_size(zh), 10000u);
  speech::ResetVoices();
}

TEST(Say, ConcurrentResetAndSpeak) {
  testkit::TempDir dir;
  // The fake drains its input and succeeds without writing a WAV file; only the returned errors
  // matter here.
  std::string synth = FakeSynth(dir.path(), "Samantha en_US\nTing-Ting zh_CN\n", "cat > /dev/null");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Four threads make 80 calls, half in each language. A reset by one thread can fall between
      // another's loading and its lookup, and the voice must still be found.
      for (int i = 0; i < 20; ++i) {
        speech::ResetVoices();
        auto [p, e] = t % 2 ? speech::Say(synth).TingTing(base::Context::Background(), "你好", dir.str())
                            : speech::Say(synth).Samantha(base::Context::Background(), "hi", dir.str());
        if (e) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  speech::ResetVoices();
}

}  // namespace
