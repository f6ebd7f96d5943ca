// audio_extract on the real whisper.cpp with the tiny generated models and
// audio made by the real ffmpeg.
#include "capabilities/audio_extract.h"

#include <whisper.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/audio/without_ffmpeg.h"
#include "testkit/testkit.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kLibDir = std::string(ZARU_STAGE_DIR) + "/lib/zaru/whisper";

// Audio made once per test binary: a tone of the given length as WAV.
std::string Tone(const testkit::TempDir& dir, const std::string& name, int seconds, bool silent = false) {
  std::string out = (dir / name).string();
  // Both sources run at 16000 samples a second and have no end of their own, so -t sets the
  // length: 75 s gives 1200000 samples.
  std::string src = silent ? "anullsrc=r=16000:cl=mono" : "sine=frequency=440:sample_rate=16000";
  auto r = testkit::RunProgram({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", src, "-t",
                                std::to_string(seconds), "-ac", "1", "-y", out});
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

// What one whisper_full call was given: its number of samples and how many prompt tokens came with
// them.
struct Call {
  int n_samples;
  int prompt_tokens;
};

// Records every whisper_full call and how many ran at once.
struct Recorder {
  // Guards calls while runs are active. The tests read calls without it, once the runs have
  // returned or their threads are joined.
  std::mutex mu;
  std::vector<Call> calls;
  std::atomic<int> running{0}, max_running{0}, loads{0};
  std::function<void(int)> during;  // called inside call number i (0-based)

  // The hooks keep a pointer to this recorder, so it has to outlive the capability that uses them;
  // the tests declare it first for that reason.
  capabilities::SpeechOptions Options() {
    capabilities::SpeechOptions o;
    o.n_threads = 2;
    o.on_load = [this] { ++loads; };
    // Stands around the real call: it must invoke run itself and hand back its result, or no
    // transcription takes place.
    o.full = [this](const whisper_full_params& p, int n, const std::function<int()>& run) {
      int idx;
      {
        // The index is taken and the record added under one lock, so number i given to during is
        // also calls[i].
        std::lock_guard lk(mu);
        idx = static_cast<int>(calls.size());
        calls.push_back({n, p.prompt_n_tokens});
      }
      int now = ++running;
      // Raises max_running to now without overwriting a higher value from another thread. A failed
      // exchange reloads m, and the loop ends when m has reached now or the exchange succeeds.
      for (int m = max_running; now > m && !max_running.compare_exchange_weak(m, now);) {
      }
      // Runs after the call is counted but before whisper starts on the chunk, so a test can
      // cancel or close at a known point.
      if (during) during(idx);
      int rc = run();
      --running;
      return rc;
    };
    return o;
  }
};

capabilities::CapContext Payload(const std::string& path, base::Context ctx = base::Context::Background()) {
  capabilities::CapContext cc;
  cc.Ctx = ctx;
  cc.Payload = core::Payload{{"path", path}};
  return cc;
}

class AudioExtract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made when the suite starts and deleted when it ends, so ffmpeg runs once per file. The tests
    // share the recordings and must not change them.
    dir_ = new testkit::TempDir();
    long75_ = Tone(*dir_, "long.wav", 75);
    silence_ = Tone(*dir_, "silence.wav", 40, true);
  }
  static void TearDownTestSuite() { delete dir_; }
  static testkit::TempDir* dir_;
  static std::string long75_, silence_;
};
testkit::TempDir* AudioExtract::dir_;
std::string AudioExtract::long75_, AudioExtract::silence_;

TEST(AudioExtractBasics, NoModelSendsTheMessageAsText) {
  capabilities::MP3ExtractCab cab(nullptr, kLibDir, "");
  testkit::RecordingSink sink;
  // The audio file does not exist either, but no error mentions it: the model is looked at first,
  // and its absence counts as a normal answer.
  EXPECT_FALSE(cab.Run(Payload("/nowhere.mp3"), &sink));
  EXPECT_THAT(sink.Events(), ElementsAre("token:" + capabilities::MissingSpeechModelMessage(), "done"));
  EXPECT_THAT(capabilities::MissingSpeechModelMessage(), HasSubstr("ggml-model.bin"));
}

TEST(AudioExtractBasics, PayloadAndFileFailures) {
  Recorder rec;
  capabilities::MP3ExtractCab cab(nullptr, kLibDir, ZARU_WHISPER_MUTE, rec.Options());
  {
    testkit::RecordingSink sink;
    capabilities::CapContext cc;
    // A failure is reported twice, as the returned error and as an error event, and the sink still
    // gets its done.
    EXPECT_TRUE(cab.Run(cc, &sink));
    EXPECT_THAT(sink.Events(), ElementsAre("error:missing 'path' parameter", "done"));
  }
  {
    testkit::RecordingSink sink;
    cab.Run(Payload("/no/such/file.mp3"), &sink);
    // The message carries the file name alone, not the directory it was looked for in.
    EXPECT_THAT(sink.Events(), ElementsAre("error:open file.mp3: no such file or directory", "done"));
  }
  {
    capabilities::MP3ExtractCab missing(nullptr, kLibDir, "/no/such/model.bin");
    testkit::RecordingSink sink;
    // Model and audio file are both missing here. The error names the model, which fixes the order
    // of the checks.
    missing.Run(Payload("/no/such/file.mp3"), &sink);
    EXPECT_THAT(sink.Events(), ElementsAre("error:open /no/such/model.bin: no such file or directory", "done"));
  }
  {
    testkit::TempDir d;
    testkit::WriteFile(d / "bad.bin", "not a model at all");
    capabilities::MP3ExtractCab bad(nullptr, kLibDir, (d / "bad.bin").string());
    testkit::RecordingSink sink;
    // The model file exists but cannot be loaded, and this is again reported ahead of the missing
    // audio file.
    bad.Run(Payload("/no/such/file.mp3"), &sink);
    ASSERT_EQ(sink.Errors().size(), 1u);
    EXPECT_THAT(sink.Errors()[0], HasSubstr("failed to load the speech model"));
  }
}

TEST(AudioExtractBasics, SamplesFromLittleEndianPCM) {
  // Low byte first: 00 80 is -32768 and becomes -1.0, ff 7f is 32767, 01 00 is 1. The seventh byte
  // has no partner and is dropped, so 7 bytes give 3 samples. Dividing by 32768 keeps the results
  // from -1 up to just below 1.
  std::string bytes = {'\x00', '\x80', '\xff', '\x7f', '\x01', '\x00', '\x07'};
  auto f = capabilities::PCM16ToFloats(bytes);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], -1.0f);
  EXPECT_EQ(f[1], 32767.0f / 32768.0f);
  EXPECT_EQ(f[2], 1.0f / 32768.0f);
}

TEST_F(AudioExtract, ChunksOf30SecondsCarryThePrompt) {
  Recorder rec;
  capabilities::MP3ExtractCab cab(nullptr, kLibDir, ZARU_WHISPER_CHATTY, rec.Options());
  testkit::RecordingSink sink;
  EXPECT_FALSE(cab.Run(Payload(long75_), &sink));
  ASSERT_EQ(rec.calls.size(), 3u);
  // 30 s at 16000 samples a second is 480000; the 75 s file leaves 15 s, or 240000, for the third
  // chunk.
  EXPECT_EQ(rec.calls[0].n_samples, 480000);
  EXPECT_EQ(rec.calls[1].n_samples, 480000);
  EXPECT_EQ(rec.calls[2].n_samples, 240000);
  EXPECT_EQ(rec.calls[0].prompt_tokens, 0);
  // The first chunk has no earlier text to go on. The later ones get tokens from what came before,
  // 64 at the most.
  for (int i : {1, 2}) {
    EXPECT_GT(rec.calls[i].prompt_tokens, 0);
    EXPECT_LE(rec.calls[i].prompt_tokens, 64);
  }
  auto ev = sink.Events();
  EXPECT_TRUE(sink.Errors().empty());
  EXPECT_EQ(ev.back(), "done");
  EXPECT_EQ(sink.DoneCount(), 1);
  // The random model always says something; segments keep their leading blank.
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[0].rfind("token: ", 0), 0u) << ev[0];
}

TEST_F(AudioExtract, SilenceGivesNothing) {
  Recorder rec;
  capabilities::MP3ExtractCab cab(nullptr, kLibDir, ZARU_WHISPER_MUTE, rec.Options());
  testkit::RecordingSink sink;
  cab.Run(Payload(silence_), &sink);
  EXPECT_THAT(sink.Events(), ElementsAre("done"));
  // 40 s make two chunks, of 30 s and 10 s. Both reach whisper, so the empty result comes from the
  // transcription and not from skipping the file.
  EXPECT_EQ(rec.calls.size(), 2u);
}

TEST_F(AudioExtract, ReusesTheContextUntilClose) {
  Recorder rec;
  capabilities::MP3ExtractCab cab(nullptr, kLibDir, ZARU_WHISPER_MUTE, rec.Options());
  for (int i = 0; i < 2; ++i) {
    testkit::RecordingSink sink;
    cab.Run(Payload(silence_), &sink);
  }
  // Two runs but one load: the context is kept between runs.
  EXPECT_EQ(rec.loads, 1);
  EXPECT_FALSE(cab.Close());
  // A second Close finds nothing to free and must still succeed.
  EXPECT_FALSE(cab.Close());
  testkit::RecordingSink sink;
  cab.Run(Payload(silence_), &sink);
  // Close is not final; the next run loads the model again.
  EXPECT_EQ(rec.loads, 2);
  EXPECT_THAT(sink.Events(), ElementsAre("done"));
}

TEST_F(AudioExtract, ConcurrentRunsTakeTurns) {
  Recorder rec;
  capabilities::MP3ExtractCab cab(nullptr, kLibDir, ZARU_WHISPER_MUTE, rec.Options());
  testkit::RecordingSink a, b;
  std::thread ta([&] { cab.Run(Payload(silence_), &a); });
  std::thread tb([&] { cab.Run(Payload(silence_), &b); });
  ta.join();
  tb.join();
  EXPECT_EQ(rec.loads, 1);
  // Two chunks from each of the two runs. A peak of 1 shows that no two of them were inside
  // whisper together, and the single load that both threads share one context.
  EXPECT_EQ(rec.calls.size(), 4u);
  EXPECT_EQ(rec.max_running, 1);
  EXPECT_THAT(a.Events(), ElementsAre("done"));
  EXPECT_THAT(b.Events(), ElementsAre("done"));
}

TEST_F(AudioExtract, CancelDuringSecondChunkKeepsTheFirstText) {
  Recorder rec;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The explicit copy of cancel is there because it is a structured binding, which not every
  // compiler lets a lambda capture directly.
  rec.during = [&, cancel = cancel](int i) {
    if (i == 1) cancel();
  };
  capabilities::MP3ExtractCab cab(nullptr, kLibDir, ZARU_WHISPER_CHATTY, rec.Options());
  testkit::RecordingSink sink;
  EXPECT_FALSE(cab.Run(Payload(long75_, ctx), &sink));
  // The cancel comes inside call 1, so that call is the last and the third chunk is not started.
  // Text from the second chunk is dropped, and the cancellation is reported neither as an error
  // event nor as a returned error.
  EXPECT_EQ(rec.calls.size(), 2u);
  auto ev = sink.Events();
  ASSERT_EQ(ev.size(), 2u) << "one segment from the first chunk, then done";
  EXPECT_EQ(ev[0].rfind("token:", 0), 0u);
  EXPECT_EQ(ev[1], "done");
}

TEST_F(AudioExtract, CloseEndsARunningTranscription) {
  Recorder rec;
  capabilities::MP3ExtractCab cab(nullptr, kLibDir, ZARU_WHISPER_CHATTY, rec.Options());
  std::thread closer;
  rec.during = [&](int i) {
    // Close gets its own thread because this hook runs inside the transcription; if Close waited
    // for the run to end, calling it from here would block both.
    if (i == 0) closer = std::thread([&] { cab.Close(); });
    // Close must have flagged the run before this chunk ends.
    for (int k = 0; k < 500 && !closer.joinable(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A joinable closer has been started but may not have done anything yet; this pause gives
    // Close time to reach the run.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  testkit::RecordingSink sink;
  cab.Run(Payload(long75_), &sink);
  closer.join();
  // Without the Close, the 75 s file would have taken three calls.
  EXPECT_EQ(rec.calls.size(), 1u) << "the run stopped after its current chunk";
  EXPECT_EQ(sink.Events().back(), "done");
  EXPECT_TRUE(sink.Errors().empty());
  // The joined closer is no longer joinable, so with the hook left in place each later call would
  // sit through all 500 turns of its wait.
  rec.during = nullptr;
  testkit::RecordingSink again;
  cab.Run(Payload(silence_), &again);
  EXPECT_EQ(rec.loads, 2) << "loaded again after Close";
}

TEST_F(AudioExtract, RealRecordingThroughFFmpeg) {
  Recorder rec;
  capabilities::MP3ExtractCab cab(nullptr, kLibDir, ZARU_WHISPER_CHATTY, rec.Options());
  testkit::RecordingSink sink;
  cab.Run(Payload(ZARU_JFK_MP3), &sink);
  // 11 s fit into one 30 s chunk. At 16000 samples a second that is 176000, and 1600 allows a
  // tenth of a second for MP3 padding.
  ASSERT_EQ(rec.calls.size(), 1u);
  // The recording lasts 11 seconds.
  EXPECT_NEAR(rec.calls[0].n_samples, 176000, 1600);
  EXPECT_TRUE(sink.Errors().empty());
}

TEST_F(AudioExtract, NotAudioFailsInFFmpeg) {
  testkit::TempDir d;
  testkit::WriteFile(d / "x.mp3", "this is not audio");
  Recorder rec;
  capabilities::MP3ExtractCab cab(nullptr, kLibDir, ZARU_WHISPER_MUTE, rec.Options());
  testkit::RecordingSink sink;
  cab.Run(Payload((d / "x.mp3").string()), &sink);
  ASSERT_EQ(sink.Errors().size(), 1u);
  // The prefix is fixed; what follows is ffmpeg's own wording, so it is left open.
  EXPECT_EQ(sink.Errors()[0].rfind("ffmpeg: ", 0), 0u) << sink.Errors()[0];
  EXPECT_EQ(sink.Events().back(), "done");

  // A well-formed file that holds no samples is a failure too, not an empty success.
  testkit::WriteFile(d / "empty.wav", std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0"
                                                  "\0\x7d\0\0\x02\0\x10\0data\0\0\0\0", 44));
  testkit::RecordingSink empty;
  cab.Run(Payload((d / "empty.wav").string()), &empty);
  EXPECT_THAT(empty.Events(), ElementsAre("error:ffmpeg: the file holds no audio that could be decoded", "done"));
}

TEST(AudioExtractBasics, FFmpegMissing) {
  // The checks below run only where the helper returns true, in a process that cannot find ffmpeg;
  // elsewhere the test ends here.
  if (!audiotest::InChildWithoutFFmpeg()) return;
  Recorder rec;
  capabilities::MP3ExtractCab cab(nullptr, kLibDir, ZARU_WHISPER_MUTE, rec.Options());
  testkit::RecordingSink sink;
  // Recording and model are both valid, so the missing program is the one thing that can fail.
  cab.Run(Payload(ZARU_JFK_MP3), &sink);
  EXPECT_THAT(sink.Events(), ElementsAre("error:binary not found on PATH", "done"));
}

}  // namespace
