#pragma once
// ffmpeg as the media workhorse: decoding audio for transcription, WAV to MP3,
// GIF plus MP3 to MP4, video to GIF. Every call runs ffmpeg under the given
// context (cancelling kills its process group) and waits for it; outputs are
// created exclusively as <dir>/<random v4 UUID>.<ext>. Stateless.
//
// ffmpeg reads nothing but the one input file it is given: each input allows
// only the file protocol and the demuxers listed for its route, so playlists
// and lists (HLS, ffconcat, "concat:" and other URLs, image sequences) are
// refused, whatever the upload's name says. A failure's text says what went
// wrong in our words; ffmpeg's own output (which names paths) goes to the log.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace ffmpeg {

// Demuxers for speech in an audio or video file.
inline constexpr const char* kAudioFormats =
    "mp3,wav,flac,ogg,mov,matroska,aac,aiff,asf,avi,flv,mpegts,mpeg,amr,caf,w64,wv,ape,au";
// Demuxers for a video to turn into a GIF.
inline constexpr const char* kVideoFormats = "mov,matroska,avi,flv,mpegts,mpeg,asf,ogg,gif,apng";

// Tried in order after PATH.
const std::vector<std::string>& FFmpegFallbacks();

// The MOV2GIF filter for a preset number (1-4; anything else: lanczos).
std::string GifFilter(int preset);

// The arguments that make ffmpeg read `path` and nothing else, with one of
// the demuxers in `formats` (a comma-separated list).
std::vector<std::string> InputArgs(const std::string& path, const char* formats);

// What ffmpeg's standard error says went wrong, in a sentence of ours that
// names no path (a general one when nothing is recognised); "" when ffmpeg
// said nothing.
std::string Explain(std::string_view stderr_tail);

class FFmpeg {
 public:
  const std::string& Binary() const { return binary_; }

  // Raw 16 kHz mono signed 16-bit little-endian samples of the audio or video
  // file at `path` (read from the file, so indexes at the end work).
  // Failure: "ffmpeg: %w" with ": <Explain>" when there is one.
  std::pair<std::string, base::Error> ToPCM16Bytes(const base::Context& ctx, const std::string& path) const;

  // Converts the synthesiser's WAV file to <uuid>.mp3. The path comes back
  // with the failure too (removed already); it is not to be used then.
  // Failure: "wav to mp3: %w".
  std::pair<std::string, base::Error> Aiff2MP3(const base::Context& ctx, const std::string& input,
                                               const std::string& out_dir) const;

  // <uuid>.mp4 as long as the animation, the MP3 `audio` looped. "gif merge: %w\n<Explain>".
  std::pair<std::string, base::Error> MergeGifWithMp3(const base::Context& ctx, const std::string& gif,
                                                      const std::string& audio, const std::string& out_dir) const;

  // <uuid>.gif with GifFilter(preset). "mov 2 gif: %w\n<Explain>".
  std::pair<std::string, base::Error> MOV2GIF(const base::Context& ctx, const std::string& input,
                                              const std::string& out_dir, int preset) const;

 private:
  friend std::pair<FFmpeg, base::Error> New(std::string_view path);
  std::string binary_;
};

// An empty path resolves "ffmpeg" on PATH, then FFmpegFallbacks(); that
// failure (programs::ErrNotFound()) is returned as it is. A given path is used
// without checking.
std::pair<FFmpeg, base::Error> New(std::string_view path = "");

}  // namespace ffmpeg
