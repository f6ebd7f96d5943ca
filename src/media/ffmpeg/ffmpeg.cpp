/*
 * Builds ffmpeg command lines and runs one process per call. The conversions that write a file
 * share a path: reserve an empty output, join the common flags, the restricted input and the codec
 * flags, run, and on failure delete the reserved file and turn the result into an explained error.
 * PCM decoding reserves nothing and collects its samples from a pipe in memory. Argument order
 * matters throughout, since ffmpeg applies options to the next file named.
 */
#include "media/ffmpeg/ffmpeg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "core/base/log.h"
#include "media/programs/resolve.h"
#include "media/programs/run.h"
#include "util/common/uuid.h"
#include "util/files/unique_file.h"

namespace ffmpeg {
namespace {

// A fresh <uuid><ext> in `dir`, created exclusively so no other request can
// hold it; ffmpeg then writes over our empty file.
std::pair<std::string, base::Error> ReserveOutput(const std::string& dir, const char* ext) {
  // Only a name that already exists is tried again, for five opens at most; another errno ends the
  // loop at once.
  for (int attempt = 0;; ++attempt) {
    std::string name = util::NewUUIDv4() + ext;
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      // The empty file stays as a placeholder, and the caller must unlink it if the conversion
      // fails.
      return {path, {}};
    }
    if (errno != EEXIST || attempt >= 4) return {path, files::NameError("open", name, errno)};
  }
}

// Error level keeps banner and progress text out of the captured tail while still letting through
// the messages Explain searches for.
std::vector<std::string> Common() { return {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error"}; }

void Append(std::vector<std::string>* args, std::vector<std::string> more) {
  args->insert(args->end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// The failure as the client may see it: `step`, the run's error, and what
// went wrong in our words; ffmpeg's own text goes to the log only.
base::Error Failure(const std::string& step, const char* separator, const programs::Result& r) {
  // A cancelled run gets no explanation, since what ffmpeg printed before it was killed would
  // mislead. The explanation becomes part of the format given to Wrap, so Explain's sentences must
  // stay free of percent signs. With "\n" as separator the result reads "gif merge: <error>", then
  // the reason on its own line.
  base::DefaultLogger()->Warn("ffmpeg failed", {{"step", step}, {"err", r.err}, {"stderr", r.stderr_tail}});
  std::string why = r.err.Is(programs::ErrCancelled()) ? "" : Explain(r.stderr_tail);
  return base::Wrap(step + ": %w" + (why.empty() ? "" : separator + why), r.err);
}

}  // namespace

const std::vector<std::string>& FFmpegFallbacks() {
  static const std::vector<std::string> list = {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg",
                                                "/snap/bin/ffmpeg"};
  return list;
}

// A height of -1 follows from the aspect ratio: preset 1 turns 1920x1080 into 640x360.
std::string GifFilter(int preset) {
  switch (preset) {
    case 1: return "fps=10,scale=640:-1";
    case 2: return "fps=8,scale=480:-1";
    case 3: return "fps=12,scale=800:-1";
    case 4: return "fps=15,scale=1024:-1";
    default: return "fps=10,scale=640:-1:flags=lanczos";
  }
}

// These options bind only to the input that follows them, so a command with two inputs needs this
// list once for each.
std::vector<std::string> InputArgs(const std::string& path, const char* formats) {
  // "file:" keeps a name with a colon from being read as another protocol.
  return {"-protocol_whitelist", "file", "-format_whitelist", formats, "-i", "file:" + path};
}

// The first match wins, so specific causes come first: a file without its index also makes ffmpeg
// print "Invalid data found when processing input", which would hide the more useful answer.
std::string Explain(std::string_view tail) {
  auto has = [&](std::string_view s) { return tail.find(s) != std::string_view::npos; };
  if (has("not on whitelist")) return "the upload is in a format this tool does not read";
  if (has("moov atom not found")) return "the file is incomplete: its index is missing";
  if (has("Invalid data found when processing input") || has("could not find codec parameters") ||
      has("Error while decoding"))
    return "the upload is not a media file ffmpeg can read";
  if (has("does not contain any stream") || has("matches no streams") || has("Output file is empty"))
    return "the file has no usable audio or video";
  if (has("No such file or directory")) return "an input file is missing";
  if (has("Permission denied")) return "an input file cannot be read";
  if (has("No space left on device")) return "no space left on device";
  return tail.empty() ? "" : "ffmpeg could not read or convert the file";
}

// On failure the object comes back with an empty binary path, so check the error before using it.
// A wrong path given by the caller shows up only at the first run.
std::pair<FFmpeg, base::Error> New(std::string_view path) {
  FFmpeg f;
  if (path.empty()) {
    auto [found, err] = programs::ResolveBinary("ffmpeg", FFmpegFallbacks());
    if (err) return {f, err};
    f.binary_ = found;
  } else {
    f.binary_ = std::string(path);
  }
  return {f, {}};
}

std::pair<std::string, base::Error> FFmpeg::ToPCM16Bytes(const base::Context& ctx, const std::string& path) const {
  std::vector<std::string> args = Common();
  Append(&args, InputArgs(path, kAudioFormats));
  // Drops video and writes headerless samples to standard output. The whole result is held in
  // memory: one minute takes 16000 * 2 * 60 = 1,920,000 bytes.
  Append(&args, {"-vn", "-f", "s16le", "-acodec", "pcm_s16le", "-ac", "1", "-ar", "16000", "pipe:1"});
  std::ostringstream out;
  programs::Result r = programs::Run(ctx, {.path = binary_,
                                           .args = std::move(args),
                                           .env = {},
                                           .in = nullptr,
                                           .out = &out,
                                           .capture_stderr = true,
                                           .io_wait = std::chrono::seconds(2)});
  if (r.err) return {"", Failure("ffmpeg", ": ", r)};
  return {out.str(), {}};
}

std::pair<std::string, base::Error> FFmpeg::Aiff2MP3(const base::Context& ctx, const std::string& input,
                                                     const std::string& out_dir) const {
  auto [out, rerr] = ReserveOutput(out_dir, ".mp3");
  if (rerr) return {"", base::Wrap("wav to mp3: %w", rerr)};
  std::vector<std::string> args = Common();
  // Only the wav demuxer is allowed, so an AIFF file is refused despite the method's name.
  Append(&args, InputArgs(input, "wav"));
  // The reserved file already exists, and without -y ffmpeg would refuse to overwrite it.
  Append(&args, {"-y", out});
  programs::Result r = programs::Run(ctx, {.path = binary_, .args = std::move(args), .capture_stderr = true});
  if (r.err) {
    ::unlink(out.c_str());
    return {out, Failure("wav to mp3", ": ", r)};
  }
  return {out, {}};
}

std::pair<std::string, base::Error> FFmpeg::MergeGifWithMp3(const base::Context& ctx, const std::string& gif,
                                                            const std::string& audio,
                                                            const std::string& out_dir) const {
  auto [out, rerr] = ReserveOutput(out_dir, ".mp4");
  if (rerr) return {"", base::Wrap("gif merge: %w", rerr)};
  std::vector<std::string> args = Common();
  Append(&args, InputArgs(gif, "gif"));
  // Must stand before the audio input to loop that and not the GIF.
  Append(&args, {"-stream_loop", "-1"});
  Append(&args, InputArgs(audio, "mp3"));
  // The looped audio never ends, so -shortest stops the output with the animation: a 5-second GIF
  // with a 2-second MP3 gives about 5 seconds. The faststart flag moves the index to the front, so
  // playback can begin before the whole file has arrived.
  Append(&args, {"-shortest", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-movflags",
                 "+faststart", "-y", out});
  programs::Result r = programs::Run(ctx, {.path = binary_, .args = std::move(args), .capture_stderr = true});
  if (r.err) {
    ::unlink(out.c_str());
    return {"", Failure("gif merge", "\n", r)};
  }
  return {out, {}};
}

std::pair<std::string, base::Error> FFmpeg::MOV2GIF(const base::Context& ctx, const std::string& input,
                                                    const std::string& out_dir, int preset) const {
  auto [out, rerr] = ReserveOutput(out_dir, ".gif");
  if (rerr) return {"", base::Wrap("mov 2 gif: %w", rerr)};
  std::vector<std::string> args = Common();
  Append(&args, InputArgs(input, kVideoFormats));
  // Here -loop 0 makes the GIF repeat forever.
  Append(&args, {"-vf", GifFilter(preset), "-pix_fmt", "rgb8", "-loop", "0", "-y", out});
  programs::Result r = programs::Run(ctx, {.path = binary_, .args = std::move(args), .capture_stderr = true});
  if (r.err) {
    ::unlink(out.c_str());
    return {"", Failure("mov 2 gif", "\n", r)};
  }
  return {out, {}};
}

}  // namespace ffmpeg
