/*
 * Checks the ffmpeg wrapper in two ways. The first tests put a fake tool in ffmpeg's place, which
 * records its arguments and prints or fails as scripted, so exact command lines and error texts
 * can be compared. The RealFFmpeg tests then run the installed program on small generated media
 * and a speech recording, and inspect the results with ffprobe. Outputs go to a temporary
 * directory under fresh UUID names. The last test cancels a conversion whose input does not end by
 * itself.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <streambuf>
#include <thread>

#include <gtest/gtest.h>

#include "media/programs/fake_tool.h"
#include "media/programs/resolve.h"
#include "media/programs/run.h"
#include "media/ffmpeg/ffmpeg.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The shape of a random (version 4) UUID in lower case: the third group starts with 4 and the
// fourth with 8, 9, a or b.
const std::regex kUuidName("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// `path` is <dir>/<uuid><ext>.
void ExpectOutputName(const std::string& path, const fs::path& dir, const std::string& ext) {
  fs::path p(path);
  EXPECT_EQ(p.parent_path(), dir) << path;
  EXPECT_EQ(p.extension(), ext) << path;
  // regex_match has to cover the whole stem, so a prefix or suffix around the UUID fails.
  EXPECT_TRUE(std::regex_match(p.stem().string(), kUuidName)) << path;
}

TEST(New, SearchPathThenFallbacks) {
  testkit::TempDir dir;
  // The lambda limits how long PATH is changed: it is restored on return, before the results are
  // checked. The temporary directory is the whole search path meanwhile, so an ffmpeg installed
  // elsewhere on PATH cannot be picked up.
  auto [viaFallback, err, viaPath, err2, fake] = [&] {
    faketool::ScopedEnv path("PATH", dir.str().c_str());
    auto [a, e1] = ffmpeg::New();
    // Written between the two lookups on purpose: the first must find nothing on PATH and use a
    // fallback, the second must find this file.
    std::string f = faketool::Write((dir / "ffmpeg").string());
    auto [b, e2] = ffmpeg::New();
    return std::tuple{a, e1, b, e2, f};
  }();

  // Not on PATH: the first fallback that is an executable file, exactly as listed.
  auto [want, werr] = programs::ResolveBinary("/nonexistent/ffmpeg", ffmpeg::FFmpegFallbacks());
  ASSERT_FALSE(werr) << "ffmpeg is installed at one of the fallbacks here";
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(viaFallback.Binary(), want);
  ASSERT_FALSE(err2);
  EXPECT_EQ(viaPath.Binary(), fake);

  // A path given explicitly is kept as it is. It does not exist here and New still reports no
  // error, so a wrong path shows up only when the tool is run.
  auto [given, gerr] = ffmpeg::New("/some/where/ffmpeg");
  EXPECT_FALSE(gerr);
  EXPECT_EQ(given.Binary(), "/some/where/ffmpeg");
}

// Presets 1 to 4 have their own rate and width. Other numbers, here 0, 5 and -1, get the default,
// which has the same rate and width as preset 1 but adds the lanczos scaler.
TEST(GifFilter, Presets) {
  std::pair<int, const char*> cases[] = {{1, "fps=10,scale=640:-1"},
                                         {2, "fps=8,scale=480:-1"},
                                         {3, "fps=12,scale=800:-1"},
                                         {4, "fps=15,scale=1024:-1"},
                                         {0, "fps=10,scale=640:-1:flags=lanczos"},
                                         {5, "fps=10,scale=640:-1:flags=lanczos"},
                                         {-1, "fps=10,scale=640:-1:flags=lanczos"}};
  for (auto [preset, want] : cases) EXPECT_EQ(ffmpeg::GifFilter(preset), want) << preset;
}

TEST(FFmpeg, ArgumentListsAndOutputNames) {
  testkit::TempDir dir;
  // The fake prints PCM to its standard output, which is what ToPCM16Bytes must hand back. Args
  // gives the arguments of the latest run, so each check has to follow its own call directly.
  std::string bin = faketool::Write((dir / "ffmpeg").string(), "printf PCM");
  auto [f, err] = ffmpeg::New(bin);
  ASSERT_FALSE(err);
  auto ctx = base::Context::Background();
  using V = std::vector<std::string>;

  // Each command line must begin with these. -nostdin keeps ffmpeg from reading the terminal, and
  // the log level leaves only error lines on stderr.
  const V head = {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error"};
  auto with = [&](std::initializer_list<V> parts) {
    V all = head;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // ffmpeg applies input options to the next -i, so the whitelists must be repeated before each
  // input. The file: prefix keeps a name containing a colon from being taken for a protocol.
  auto input = [](const std::string& path, const std::string& formats) {
    return V{"-protocol_whitelist", "file", "-format_whitelist", formats, "-i", "file:" + path};
  };

  auto [pcm, perr] = f.ToPCM16Bytes(ctx, "/in/talk.m4a");
  EXPECT_FALSE(perr) << perr.message();
  EXPECT_EQ(pcm, "PCM");
  // The sound goes to pipe:1, standard output, as raw 16-bit mono samples at 16 kHz. No output
  // file is made, so no name is checked.
  EXPECT_EQ(faketool::Args(bin), with({input("/in/talk.m4a", ffmpeg::kAudioFormats),
                                       {"-vn", "-f", "s16le", "-acodec", "pcm_s16le", "-ac", "1", "-ar", "16000",
                                        "pipe:1"}}));

  auto [mp3, e1] = f.Aiff2MP3(ctx, "/in/voice.wav", dir.str());
  EXPECT_FALSE(e1);
  ExpectOutputName(mp3, dir.path(), ".mp3");
  EXPECT_EQ(faketool::Args(bin), with({input("/in/voice.wav", "wav"), {"-y", mp3}}));

  auto [mp4, e2] = f.MergeGifWithMp3(ctx, "/in/a.gif", "/in/b.mp3", dir.str());
  EXPECT_FALSE(e2);
  ExpectOutputName(mp4, dir.path(), ".mp4");
  // -stream_loop -1 stands between the inputs because it applies to the one after it, the MP3. The
  // sound then repeats without end, and -shortest stops the result when the GIF is over.
  EXPECT_EQ(faketool::Args(bin),
            with({input("/in/a.gif", "gif"), {"-stream_loop", "-1"}, input("/in/b.mp3", "mp3"),
                  {"-shortest", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-movflags",
                   "+faststart", "-y", mp4}}));

  auto [gif, e3] = f.MOV2GIF(ctx, "/in/clip.mov", dir.str(), 0);
  EXPECT_FALSE(e3);
  ExpectOutputName(gif, dir.path(), ".gif");
  EXPECT_EQ(faketool::Args(bin), with({input("/in/clip.mov", ffmpeg::kVideoFormats),
                                       {"-vf", "fps=10,scale=640:-1:flags=lanczos", "-pix_fmt", "rgb8", "-loop", "0",
                                        "-y", gif}}));
  // hls, concat and image2 can open further files, and lavfi makes its input from a filter graph.
  // Commas are put around both the list and the name so that only whole entries match: "image2"
  // would not be found inside a longer format name.
  for (const char* listed : {"hls", "concat", "image2", "tty", "lavfi"})
    for (const char* formats : {ffmpeg::kAudioFormats, ffmpeg::kVideoFormats})
      EXPECT_EQ(("," + std::string(formats) + ",").find("," + std::string(listed) + ","), std::string::npos) << listed;

  auto [gif2, e4] = f.MOV2GIF(ctx, "/in/clip.mov", dir.str(), 0);
  EXPECT_NE(gif, gif2);  // a fresh name every time
}

TEST(FFmpeg, FailureTextsNameNoPathAndKeepNoOutput) {
  testkit::TempDir dir;
  auto ctx = base::Context::Background();
  // The stderr line carries a path on purpose. The messages expected below contain a fixed
  // sentence in its place, so neither the path nor ffmpeg's own wording reaches the caller.
  std::string noisy = faketool::Write(
      (dir / "noisy").string(), "echo '/srv/secret/a.ts: Invalid data found when processing input' >&2; exit 1");
  std::string quiet = faketool::Write((dir / "quiet").string(), "exit 2");
  auto [f, e0] = ffmpeg::New(noisy);
  auto [q, e1] = ffmpeg::New(quiet);

  const std::string why = "the upload is not a media file ffmpeg can read";
  EXPECT_EQ(f.ToPCM16Bytes(ctx, "x").second.message(), "ffmpeg: exit status 1: " + why);
  // This tool writes nothing to stderr, so the message ends after the exit status, with no colon
  // or explanation.
  EXPECT_EQ(q.ToPCM16Bytes(ctx, "x").second.message(), "ffmpeg: exit status 2");
  // File conversions put the explanation on a second line, while ToPCM16Bytes joins it with a
  // colon.
  EXPECT_EQ(f.MergeGifWithMp3(ctx, "a", "b", dir.str()).second.message(), "gif merge: exit status 1\n" + why);
  EXPECT_EQ(f.MOV2GIF(ctx, "a", dir.str(), 1).second.message(), "mov 2 gif: exit status 1\n" + why);
  auto [mp3, err] = q.Aiff2MP3(ctx, "a", dir.str());
  EXPECT_EQ(err.message(), "wav to mp3: exit status 2");
  ExpectOutputName(mp3, dir.path(), ".mp3");  // the path comes back with the failure
  // the reserved outputs went with the failures
  for (auto& e : fs::directory_iterator(dir.path()))
    EXPECT_TRUE(e.path().extension() == "" || e.path().extension() == ".args") << e.path();

  // Explain looks for known phrases anywhere in the line, whatever stands before them, and returns
  // a fixed sentence. An unknown line gets a general one, and empty input stays empty.
  EXPECT_EQ(ffmpeg::Explain("[hls @ 0x1] Format not on whitelist 'gif'"), "the upload is in a format this tool does not read");
  EXPECT_EQ(ffmpeg::Explain("x.mp4: moov atom not found"), "the file is incomplete: its index is missing");
  EXPECT_EQ(ffmpeg::Explain("something else"), "ffmpeg could not read or convert the file");
  EXPECT_EQ(ffmpeg::Explain(""), "");
}

// Runs ffmpeg itself, for making fixtures and probing results.
std::string Probe(const std::vector<std::string>& args) {
  // The program run here is ffprobe, looked up on PATH first and then at the one fallback.
  auto [ffprobe, err] = programs::ResolveBinary("ffprobe", {"/usr/bin/ffprobe"});
  EXPECT_FALSE(err);
  auto [out, perr] = programs::Output(base::Context::Background(), ffprobe,
                                  [&] {
                                    std::vector<std::string> a = {"-v", "error"};
                                    a.insert(a.end(), args.begin(), args.end());
                                    return a;
                                  }());
  EXPECT_FALSE(perr) << perr.message();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // The line breaks at the end are gone by now, so callers can compare the value directly, as with
  // "mp3" or "640".
  return out;
}

// ASSERT_FALSE returns only from this helper, which must therefore return void. The calling test
// goes on after a failure, so its later checks may fail as well.
void MakeWithFFmpeg(const ffmpeg::FFmpeg& f, const std::vector<std::string>& args) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error"};
  a.insert(a.end(), args.begin(), args.end());
  // This runs the binary directly and not through the wrapper's methods, so their format whitelist
  // does not apply and fixtures can come from lavfi.
  auto r = programs::Run(base::Context::Background(), {.path = f.Binary(), .args = a, .capture_stderr = true});
  ASSERT_FALSE(r.err) << r.err.message() << r.stderr_tail;
}

class RealFFmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [f, err] = ffmpeg::New();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use ff
    // without checking it.
    ASSERT_FALSE(err) << err.message();
    ff = f;
  }
  ffmpeg::FFmpeg ff;
  // GoogleTest builds a new fixture object for each test, so each one gets its own directory.
  testkit::TempDir dir;
};

TEST_F(RealFFmpeg, DecodesToExactSampleCountAt16kHz) {
  std::string wav = (dir / "tone.wav").string();
  // The source is stereo at 44.1 kHz, so both the mixing to mono and the resampling have to work
  // for the size below to come out.
  MakeWithFFmpeg(ff, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1.5", "-ac", "2", "-y", wav});
  auto [pcm, err] = ff.ToPCM16Bytes(base::Context::Background(), wav);
  ASSERT_FALSE(err) << err.message();
  // 16000 samples a second for 1.5 s make 24000 samples, or 48000 bytes. The product is taken
  // before the division, so the integer arithmetic loses nothing.
  EXPECT_EQ(pcm.size(), 2u * 16000 * 3 / 2);  // 1.5 s, mono, 2 bytes a sample

  // A real speech recording (MP3, 11 s), and the same as phones write it: an
  // M4A whose index follows the media, which only a seekable input can read.
  std::string m4a = (dir / "jfk.m4a").string();
  MakeWithFFmpeg(ff, {"-i", ZARU_JFK_MP3, "-c:a", "aac", "-y", m4a});
  for (const std::string& path : {std::string(ZARU_JFK_MP3), m4a}) {
    auto [jfk, jerr] = ff.ToPCM16Bytes(base::Context::Background(), path);
    ASSERT_FALSE(jerr) << jerr.message();
    // Same count as ffmpeg writing the file itself: nothing lost on our pipes.
    std::string raw = (dir / "jfk.raw").string();
    // The format, channel count and rate must stay equal to those ToPCM16Bytes passes, or the two
    // sizes are not comparable.
    MakeWithFFmpeg(ff, {"-i", path, "-f", "s16le", "-ac", "1", "-ar", "16000", "-y", raw});
    EXPECT_EQ(jfk.size(), fs::file_size(raw)) << path;
    // The bound is 320000 bytes, ten seconds of sound. It catches the case where both conversions
    // stop early and still agree.
    EXPECT_GT(jfk.size(), 2u * 16000 * 10) << path;  // about 11 s of speech
  }
}

TEST_F(RealFFmpeg, NotAudioFailsWithFFmpegsErrorLine) {
  testkit::WriteFile(dir / "notes.mp3", "this is plain text, not audio\n");
  auto [pcm, err] = ff.ToPCM16Bytes(base::Context::Background(), (dir / "notes.mp3").string());
  ASSERT_TRUE(err);
  EXPECT_TRUE(pcm.empty());
  // rfind with position 0 can match only at the start, so this is a prefix test. The explanation
  // after the prefix is left open.
  EXPECT_EQ(err.message().rfind("ffmpeg: exit status 1: ", 0), 0u) << err.message();
  EXPECT_EQ(err.message().find(dir.str()), std::string::npos) << err.message();
}

TEST_F(RealFFmpeg, WavToMp3GifWithMp3AndVideoToGif) {
  auto ctx = base::Context::Background();
  std::string wav = (dir / "voice.wav").string(), gif = (dir / "anim.gif").string(),
              video = (dir / "clip.mp4").string();
  // The sound lasts 0.4 s and the GIF below 1.2 s. The difference matters for the merge, where the
  // sound must be the shorter of the two.
  MakeWithFFmpeg(ff, {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=22050:duration=0.4", "-y", wav});
  MakeWithFFmpeg(ff, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1.2", "-y", gif});
  MakeWithFFmpeg(ff, {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=0.5", "-pix_fmt", "yuv420p",
                      "-y", video});

  auto [mp3, e1] = ff.Aiff2MP3(ctx, wav, dir.str());
  ASSERT_FALSE(e1) << e1.message();
  // csv=p=0 drops the section name, so ffprobe prints the bare value.
  EXPECT_EQ(Probe({"-show_entries", "stream=codec_name", "-of", "csv=p=0", mp3}), "mp3");

  // The short audio is looped; the video sets the length.
  auto [mp4, e2] = ff.MergeGifWithMp3(ctx, gif, mp3, dir.str());
  ASSERT_FALSE(e2) << e2.message();
  // The accepted range is 0.95 to 1.45 s. Without looping, -shortest would cut the result near 0.4
  // s, well outside it.
  EXPECT_NEAR(std::stod(Probe({"-show_entries", "format=duration", "-of", "csv=p=0", mp4})), 1.2, 0.25);
  EXPECT_EQ(Probe({"-select_streams", "a", "-show_entries", "stream=codec_name", "-of", "csv=p=0", mp4}), "aac");

  // The clip is 320 pixels wide, so both widths come from the preset's scale filter and not from
  // the source.
  std::pair<int, const char*> widths[] = {{0, "640"}, {2, "480"}};
  for (auto [preset, width] : widths) {
    auto [out, e3] = ff.MOV2GIF(ctx, video, dir.str(), preset);
    ASSERT_FALSE(e3) << e3.message();
    // The first six bytes of a GIF are its signature and version.
    EXPECT_EQ(testkit::ReadFile(out).substr(0, 6), "GIF89a");
    EXPECT_EQ(Probe({"-show_entries", "stream=width", "-of", "csv=p=0", out}), width) << preset;
  }

  // The file was never made, so ffmpeg itself fails. The message gives the cause but not the
  // missing path.
  auto [bad, e4] = ff.MOV2GIF(ctx, (dir / "missing.mov").string(), dir.str(), 1);
  EXPECT_EQ(e4.message(), "mov 2 gif: exit status 1\nan input file is missing");
}

TEST_F(RealFFmpeg, CancellingStopsALongConversion) {
  // A FIFO fed a WAV header and then silence, slowly: a conversion of it never ends.
  std::string fifo = (dir / "endless.wav").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  // Opening a FIFO for writing blocks until a reader opens it, so the feeder needs its own thread:
  // ffmpeg, started further down, is that reader.
  std::thread feeder([&] {
    sigset_t pipe_sig;
    sigemptyset(&pipe_sig);
    sigaddset(&pipe_sig, SIGPIPE);
    // The mask holds for this thread only. With the signal blocked, a write to a FIFO without a
    // reader returns -1, `ok` turns false and the loop ends, where SIGPIPE would by default end
    // the whole test program.
    pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);  // a killed reader gives EPIPE
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    static const unsigned char header[44] = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E',
                                             'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3E, 0, 0,
                                             0, 0x7D, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF};
    bool ok = ::write(fd, header, sizeof header) == sizeof header;
    std::string silence(8192, '\0');
    // The count bounds the feeder even if nothing stops it: 20000 rounds with a 5 ms sleep take at
    // least 100 s, far longer than the 1.5 s before the cancel.
    for (int i = 0; ok && !stop && i < 20000; ++i) {
      ok = ::write(fd, silence.data(), silence.size()) > 0;
      std::this_thread::sleep_for(5ms);
    }
    ::close(fd);
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init-capture gives the thread its own copy of cancel. The delay leaves time for ffmpeg to
  // start and be in the middle of reading.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(1500ms);
    cancel();
  });
  auto [pcm, err] = ff.ToPCM16Bytes(ctx, fifo);
  canceller.join();
  // Must be set before the join, so that the feeder leaves its loop even if no write has failed.
  stop = true;
  feeder.join();
  EXPECT_TRUE(err.Is(programs::ErrCancelled())) << err.message();
  // The text names both causes: the signal that ended ffmpeg and the cancelled context behind it.
  // The check above lets callers recognise the case without comparing text.
  EXPECT_EQ(err.message(), "ffmpeg: signal: killed: context canceled");
}

}  // namespace
