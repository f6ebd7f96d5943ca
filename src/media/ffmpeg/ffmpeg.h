#pragma once
// ffmpeg as the media workhorse: decoding audio for transcription, WAV to MP3,
// GIF plus MP3 to MP4, video to GIF. Every call runs ffmpeg under the given
// context (cancelling kills it) and waits for it; outputs are named
// <dir>/<random v4 UUID>.<ext>. Nothing is deleted on failure. Stateless.
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace ffmpeg {

// Tried in order after PATH.
const std::vector<std::string>& FFmpegFallbacks();

// The MOV2GIF filter for a preset number (1-4; anything else: lanczos).
std::string GifFilter(int preset);

class FFmpeg {
 public:
  const std::string& Binary() const { return binary_; }

  // Raw 16 kHz mono signed 16-bit little-endian samples of any audio or video
  // on `in`. Failure: "ffmpeg: %w: %s" with ffmpeg's last 4096 bytes of
  // standard error, or "ffmpeg: %w" when it wrote none.
  std::pair<std::string, base::Error> ToPCM16Bytes(const base::Context& ctx, std::istream& in) const;

  // Converts the synthesiser's WAV (any input ffmpeg reads) to <uuid>.mp3. The
  // path comes back with the failure too; it is not to be used then.
  std::pair<std::string, base::Error> Aiff2MP3(const base::Context& ctx, const std::string& input,
                                               const std::string& out_dir) const;

  // <uuid>.mp4 as long as the animation, the audio looped. "gif merge: %w\n%s".
  std::pair<std::string, base::Error> MergeGifWithMp3(const base::Context& ctx, const std::string& gif,
                                                      const std::string& audio, const std::string& out_dir) const;

  // <uuid>.gif with GifFilter(preset). "mov 2 gif: %w\n%s".
  std::pair<std::string, base::Error> MOV2GIF(const base::Context& ctx, const std::string& input,
                                              const std::string& out_dir, int preset) const;

 private:
  friend std::pair<FFmpeg, base::Error> New(std::string_view path);
  // `in` to ffmpeg's standard input, its standard output to `out`.
  base::Error toPCM16(const base::Context& ctx, std::istream& in, std::ostream& out) const;
  std::string binary_;
};

// An empty path resolves "ffmpeg" on PATH, then FFmpegFallbacks(); that
// failure (programs::ErrNotFound()) is returned as it is. A given path is used
// without checking.
std::pair<FFmpeg, base::Error> New(std::string_view path = "");

}  // namespace ffmpeg
