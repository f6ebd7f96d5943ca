#include "media/ffmpeg/ffmpeg.h"

#include <istream>
#include <ostream>
#include <sstream>

#include "media/programs/resolve.h"
#include "media/programs/run.h"
#include "util/common/uuid.h"

namespace ffmpeg {
namespace {

std::string OutputPath(const std::string& dir, const char* ext) { return dir + "/" + util::NewUUIDv4() + ext; }

}  // namespace

const std::vector<std::string>& FFmpegFallbacks() {
  static const std::vector<std::string> list = {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg",
                                                "/snap/bin/ffmpeg"};
  return list;
}

std::string GifFilter(int preset) {
  switch (preset) {
    case 1: return "fps=10,scale=640:-1";
    case 2: return "fps=8,scale=480:-1";
    case 3: return "fps=12,scale=800:-1";
    case 4: return "fps=15,scale=1024:-1";
    default: return "fps=10,scale=640:-1:flags=lanczos";
  }
}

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

base::Error FFmpeg::toPCM16(const base::Context& ctx, std::istream& in, std::ostream& out) const {
  programs::Command cmd{.path = binary_,
                    .args = {"-hide_banner", "-nostats", "-loglevel", "error", "-i", "pipe:0", "-vn", "-f", "s16le",
                             "-acodec", "pcm_s16le", "-ac", "1", "-ar", "16000", "pipe:1"},
                    .in = &in,
                    .out = &out,
                    .capture_stderr = true,
                    .io_wait = std::chrono::seconds(2)};
  programs::Result r = programs::Run(ctx, cmd);
  if (!r.err) return {};
  if (r.stderr_tail.empty()) return base::Wrap("ffmpeg: %w", r.err);
  return base::Wrap("ffmpeg: %w: " + r.stderr_tail, r.err);
}

std::pair<std::string, base::Error> FFmpeg::ToPCM16Bytes(const base::Context& ctx, std::istream& in) const {
  std::ostringstream out;
  if (auto err = toPCM16(ctx, in, out)) return {"", err};
  return {out.str(), {}};
}

std::pair<std::string, base::Error> FFmpeg::Aiff2MP3(const base::Context& ctx, const std::string& input,
                                                     const std::string& out_dir) const {
  std::string out = OutputPath(out_dir, ".mp3");
  programs::Result r = programs::Run(ctx, {.path = binary_, .args = {"-i", input, "-y", out}});
  return {out, r.err};
}

std::pair<std::string, base::Error> FFmpeg::MergeGifWithMp3(const base::Context& ctx, const std::string& gif,
                                                            const std::string& audio,
                                                            const std::string& out_dir) const {
  std::string out = OutputPath(out_dir, ".mp4");
  programs::Result r = programs::Run(ctx, {.path = binary_,
                                   .args = {"-i", gif, "-stream_loop", "-1", "-i", audio,
                                            "-shortest", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                            "-b:a", "192k", "-movflags", "+faststart", "-y", out},
                                   .capture_stderr = true});
  // Only the first %w is replaced, so the tail is safe in the format.
  if (r.err) return {"", base::Wrap("gif merge: %w\n" + r.stderr_tail, r.err)};
  return {out, {}};
}

std::pair<std::string, base::Error> FFmpeg::MOV2GIF(const base::Context& ctx, const std::string& input,
                                                    const std::string& out_dir, int preset) const {
  std::string out = OutputPath(out_dir, ".gif");
  programs::Result r = programs::Run(ctx, {.path = binary_,
                                   .args = {"-i", input, "-vf", GifFilter(preset), "-pix_fmt", "rgb8",
                                            "-loop", "0", "-y", out},
                                   .capture_stderr = true});
  if (r.err) return {"", base::Wrap("mov 2 gif: %w\n" + r.stderr_tail, r.err)};
  return {out, {}};
}

}  // namespace ffmpeg
