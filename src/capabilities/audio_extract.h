#pragma once
// audio_extract: speech in an audio or video file to text with whisper.cpp.
// ffmpeg decodes the whole file (read from its path, under the call's context)
// to 16 kHz mono; no samples from a non-empty file is an error. whisper.cpp
// transcribes it in 30-second chunks and every segment is streamed as soon as
// its chunk is done.
//
// The speech library and model are loaded by the first run that finds a model
// configured and kept until Close. One run uses the context at a time: a run
// holds the capability's lock from loading the context to the end of its
// transcription, so concurrent runs queue up and two first runs never load
// twice. Close ends a running transcription after its current chunk (the
// text so far stays with the caller), then frees the context.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "capabilities/capability.h"
#include "core/interfaces/core_llm.h"

struct whisper_context;
struct whisper_full_params;

namespace capabilities {

struct WhisperAPI;  // the whisper.cpp entry points, resolved at run time

// Where the missing-model message sends the user.
inline constexpr const char* kWhisperModelSite = "https://huggingface.co/ggerganov/whisper.cpp";
inline constexpr const char* kWhisperExampleModel =
    "https://huggingface.co/ggerganov/whisper.cpp/blob/main/ggml-base.bin";

// Samples per chunk: 30 seconds at 16 kHz.
inline constexpr int kSpeechChunk = 480000;
// Token ids carried from one chunk into the next one's prompt.
inline constexpr int kSpeechPromptTokens = 64;

std::string MissingSpeechModelMessage();

// Knobs for tests and tuning; the defaults are what the program uses.
struct SpeechOptions {
  // whisper.cpp threads; 0 means every logical processor.
  int n_threads = 0;
  // Called after each successful creation of the speech context.
  std::function<void()> on_load;
  // Stands in for each whisper_full call; `run` performs the real call and
  // returns its result. Lets tests watch chunk sizes, prompts and overlap.
  std::function<int(const whisper_full_params& p, int n_samples, const std::function<int()>& run)> full;
};

class MP3ExtractCab : public Capability {
 public:
  // `lib_path` is the speech library directory; `whisper` the model file, empty
  // when none is configured. `model` is not used.
  MP3ExtractCab(core::CoreLLM* model, std::string lib_path, std::string whisper, SpeechOptions opts = {});
  ~MP3ExtractCab() override;

  base::Error Close() override;
  core::Payload InputSchema() override;
  std::string Name() override { return "audio_extract"; }
  base::Error Run(const CapContext& cc, core::TokenSink* sink) override;

  core::CoreLLM* Model;
  const std::string LibPath;
  const std::string WHISPER;

 private:
  base::Error loadLocked();
  void transcribe(const base::Context& ctx, const std::vector<float>& samples, core::TokenSink* sink);

  SpeechOptions opts_;
  std::mutex mu_;  // held from loading through the end of a transcription
  std::atomic<bool> closing_{false};
  const WhisperAPI* lib_ = nullptr;
  whisper_context* speech_ = nullptr;
};

// 16-bit little-endian PCM to floats in [-1, 1); a trailing odd byte is ignored.
std::vector<float> PCM16ToFloats(const std::string& bytes);

}  // namespace capabilities
