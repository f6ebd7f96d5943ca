/*
 * Turns speech in a media file into text streamed to a sink. A run checks its input, takes the
 * lock, loads library and model if needed, has ffmpeg decode the file to PCM, converts that to
 * floats and feeds them to whisper.cpp chunk by chunk. The resolved entry points are shared by the
 * whole process, while each capability object owns its speech context under its own lock. Close
 * raises a flag before it takes that lock, which is how it cuts short a transcription that is
 * holding it.
 */
#include "capabilities/audio_extract.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <ggml-backend.h>
#include <whisper.h>

#include "core/base/log.h"
#include "capabilities/frame.h"
#include "capabilities/schema.h"
#include "media/ffmpeg/ffmpeg.h"

namespace capabilities {

// The whisper.cpp entry points, resolved from the library in LibPath.
struct WhisperAPI {
  // Each pointer takes its type from the library's header, so a changed signature shows up as a
  // compile error at the call and not as a bad call at run time.
  decltype(&::whisper_context_default_params) context_default_params;
  decltype(&::whisper_init_from_file_with_params) init_from_file_with_params;
  decltype(&::whisper_log_set) log_set;
  decltype(&::whisper_full_default_params) full_default_params;
  decltype(&::whisper_full) full;
  decltype(&::whisper_full_n_segments) full_n_segments;
  decltype(&::whisper_full_get_segment_text) full_get_segment_text;
  decltype(&::whisper_full_n_tokens) full_n_tokens;
  decltype(&::whisper_full_get_token_id) full_get_token_id;
  decltype(&::whisper_free) free;
  decltype(&::ggml_backend_load_all_from_path) backend_load_all_from_path;
  decltype(&::ggml_log_set) ggml_log_set;
};

namespace {

// Formats like "open /m/a.bin: no such file or directory": the system's text with its first letter
// lowered, because it follows a colon.
std::string sysError(const std::string& op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return op + " " + path + ": " + text;
}

void speechLog(enum ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  char head[32];
  std::snprintf(head, sizeof head, "[whisper][%d] ", static_cast<int>(level));
  base::Eprint(std::string(head) + text);
}

// Stores the symbol's address in `out` and records only the first name that fails, so a caller can
// resolve a whole list and test `missing` once at the end.
template <typename F>
bool resolve(void* handle, const char* name, F* out, std::string* missing) {
  *out = reinterpret_cast<F>(dlsym(handle, name));
  if (*out == nullptr && missing->empty()) *missing = name;
  return *out != nullptr;
}

// Opens libwhisper from `dir` once per process; later calls reuse it. The
// library stays loaded: unloading ggml code under a live process is not safe.
base::Error openLib(const std::string& dir, const WhisperAPI** out) {
  static std::mutex mu;
  static WhisperAPI lib;
  static bool ready = false;
  std::lock_guard<std::mutex> lock(mu);
  // The first directory that loads successfully wins for the whole process; a different `dir` in a
  // later call is ignored.
  if (ready) {
    *out = &lib;
    return {};
  }
  std::string file = dir + "/libwhisper.so";
  void* h = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  // `ready` is still false here, so the next call tries the load again.
  if (h == nullptr) {
    const char* why = dlerror();
    return base::Error::New("load whisper library: " + std::string(why ? why : file));
  }
  std::string missing;
  resolve(h, "whisper_context_default_params", &lib.context_default_params, &missing);
  resolve(h, "whisper_init_from_file_with_params", &lib.init_from_file_with_params, &missing);
  resolve(h, "whisper_log_set", &lib.log_set, &missing);
  resolve(h, "whisper_full_default_params", &lib.full_default_params, &missing);
  resolve(h, "whisper_full", &lib.full, &missing);
  resolve(h, "whisper_full_n_segments", &lib.full_n_segments, &missing);
  resolve(h, "whisper_full_get_segment_text", &lib.full_get_segment_text, &missing);
  resolve(h, "whisper_full_n_tokens", &lib.full_n_tokens, &missing);
  resolve(h, "whisper_full_get_token_id", &lib.full_get_token_id, &missing);
  resolve(h, "whisper_free", &lib.free, &missing);
  // The compute library comes in as a dependency of libwhisper.
  resolve(h, "ggml_backend_load_all_from_path", &lib.backend_load_all_from_path, &missing);
  resolve(h, "ggml_log_set", &lib.ggml_log_set, &missing);
  // Closing is possible at this point because no function of the library has been called yet. The
  // pointers already stored in `lib` are never handed out, since `ready` stays false.
  if (!missing.empty()) {
    dlclose(h);
    return base::Error::New("load whisper library: missing symbol " + missing);
  }
  ready = true;
  *out = &lib;
  return {};
}

}  // namespace

std::string MissingSpeechModelMessage() {
  return std::string("这里很关键，，还缺少一个 whisper 模型 \n\n 前往") + kWhisperModelSite + "，下载 ggml-model.bin 比如：" +
         kWhisperExampleModel + " \n\n 然后通过 ZaruAI 设置页面进行配置并保存。\n";
}

// Joins each low byte with the high byte after it and scales by 1/32768. Bytes 00 40 give 16384
// and so 0.5; bytes 00 80 give -32768 and so -1.0. Going through unsigned bytes keeps a low byte
// of 80 or more from spreading its sign into the high half.
std::vector<float> PCM16ToFloats(const std::string& bytes) {
  std::vector<float> out(bytes.size() / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t k = 0; k < out.size(); ++k) {
    auto v = static_cast<int16_t>(static_cast<uint16_t>(p[2 * k]) | (static_cast<uint16_t>(p[2 * k + 1]) << 8));
    out[k] = static_cast<float>(v) * 0.000030517578125f;
  }
  return out;
}

MP3ExtractCab::MP3ExtractCab(core::CoreLLM* model, std::string lib_path, std::string whisper, SpeechOptions opts)
    : Model(model), LibPath(std::move(lib_path)), WHISPER(std::move(whisper)), opts_(std::move(opts)) {}

MP3ExtractCab::~MP3ExtractCab() { Close(); }

// May be called repeatedly: with no context loaded there is nothing to free. The destructor relies
// on this after an explicit Close.
base::Error MP3ExtractCab::Close() {
  // A running transcription sees this between chunks and segments and stops,
  // so shutting down never waits for a whole long file.
  closing_ = true;
  std::lock_guard<std::mutex> lock(mu_);
  // A non-null speech_ implies a valid lib_, because loadLocked sets lib_ first.
  if (speech_ != nullptr) {
    lib_->free(speech_);
    speech_ = nullptr;
  }
  // Lowered again so that a later Run can load the model anew and transcribe.
  closing_ = false;
  return {};
}

core::Payload MP3ExtractCab::InputSchema() {
  return SchemaFor(Name());
}

// The caller must hold mu_. speech_ is set only after everything has succeeded, so a failed load
// leaves it null and the next run starts over.
base::Error MP3ExtractCab::loadLocked() {
  if (speech_ != nullptr) return {};
  const WhisperAPI* lib = nullptr;
  if (auto err = openLib(LibPath, &lib)) return err;
  lib_ = lib;
  // Backends have to be registered before the model is loaded, because the context is created on
  // the ones known by then.
  lib->backend_load_all_from_path(LibPath.c_str());
  // ggml's CPU backends are modules in the llama.cpp folder beside this one.
  lib->backend_load_all_from_path((std::filesystem::path(LibPath) / ".." / "llamacpp").lexically_normal().c_str());
  lib->log_set(speechLog, nullptr);
  lib->ggml_log_set(speechLog, nullptr);
  // whisper.cpp only logs a missing file; report the file system's reason.
  int fd = ::open(WHISPER.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::New(sysError("open", WHISPER, errno));
  ::close(fd);
  whisper_context_params cp = lib->context_default_params();
  whisper_context* ctx = lib->init_from_file_with_params(WHISPER.c_str(), cp);
  if (ctx == nullptr) return base::Error::New("whisper: failed to load the speech model " + base::Quote(WHISPER));
  speech_ = ctx;
  // Runs with mu_ held, so the callback must not call Run or Close on this object: the mutex is
  // not recursive.
  if (opts_.on_load) opts_.on_load();
  return {};
}

base::Error MP3ExtractCab::Run(const CapContext& cc, core::TokenSink* sink) {
  DoneGuard done(sink);
  auto fail = [&](const base::Error& err) {
    sink->OnError(err);
    return err;
  };

  auto path = core::ReadText(cc.Payload, "path");
  if (!path) return Invalid(sink, "missing 'path' parameter");
  // A missing model is answered with instructions as ordinary output, not with OnError, and the
  // run counts as successful. This comes before the lock, so it never waits for another run.
  if (WHISPER.empty()) {
    sink->OnToken(MissingSpeechModelMessage());
    return {};
  }

  // Declared after the DoneGuard, so the lock is released before OnDone is called.
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = loadLocked()) return fail(err);
  struct stat st;
  if (::stat(path->c_str(), &st) != 0)
    return fail(base::Error::New(sysError("open", std::filesystem::path(*path).filename().string(), errno)));
  auto [ffmpeg, ferr] = ffmpeg::New("");
  if (ferr) return fail(ferr);
  // ffmpeg reads the saved file itself: a pipe cannot seek, and an MP4 whose
  // index follows the media (ffmpeg's own default layout) needs that.
  auto [pcm, derr] = ffmpeg.ToPCM16Bytes(cc.Ctx, *path);
  if (derr) return fail(derr);
  // Fewer than two bytes is not even one sample. A file of size zero passes this test and, if
  // decoding reported no error, yields an empty transcript.
  if (pcm.size() < 2 && st.st_size > 0)
    return fail(base::Error::New("ffmpeg: the file holds no audio that could be decoded"));
  std::vector<float> samples = PCM16ToFloats(pcm);
  pcm = std::string();  // the floats are all that is needed from here on
  transcribe(cc.Ctx, samples, sink);
  return {};
}

// Needs mu_ held and the context loaded. Segments are sent as they are read, so text from earlier
// chunks has already reached the sink when a later chunk fails.
void MP3ExtractCab::transcribe(const base::Context& ctx, const std::vector<float>& samples, core::TokenSink* sink) {
  const WhisperAPI& w = *lib_;
  // hardware_concurrency may return 0 when the count is unknown; at least one thread is used then.
  const int threads = opts_.n_threads > 0 ? opts_.n_threads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<whisper_token> carried;
  const size_t total = samples.size();
  auto stop = [&] { return ctx.Cancelled() || closing_; };
  // A total of 1,000,000 samples gives chunks of 480,000, 480,000 and 40,000. Cancellation is
  // noticed between chunks, segments and tokens, not inside a whisper_full call.
  for (size_t start = 0; start < total && !stop(); start += kSpeechChunk) {
    const int n = static_cast<int>(std::min<size_t>(kSpeechChunk, total - start));
    whisper_full_params p = w.full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    // The library's own memory of earlier text is switched off; continuity between chunks comes
    // only from the ids in `carried`, passed as the prompt below.
    p.no_context = true;
    p.no_timestamps = true;
    p.single_segment = false;
    p.n_threads = threads;
    p.prompt_tokens = carried.empty() ? nullptr : carried.data();
    p.prompt_n_tokens = static_cast<int>(carried.size());
    p.language = nullptr;  // detect per chunk

    // Points into `samples` without copying, so the vector must stay unchanged until the call
    // returns.
    const float* chunk = samples.data() + start;
    auto real = [&] { return w.full(speech_, p, chunk, n); };
    int rc = opts_.full ? opts_.full(p, n, real) : real();
    if (rc != 0) {
      sink->OnError(base::Error::New("whisper_full failed with code " + std::to_string(rc)));
      return;
    }

    std::vector<whisper_token> collected;
    const int segments = w.full_n_segments(speech_);
    for (int i = 0; i < segments && !stop(); ++i) {
      const char* text = w.full_get_segment_text(speech_, i);
      if (text != nullptr && *text != '\0') sink->OnToken(text);
      const int nt = w.full_n_tokens(speech_, i);
      for (int j = 0; j < nt && !stop(); ++j) {
        whisper_token id = w.full_get_token_id(speech_, i, j);
        if (id != -1) collected.push_back(id);
      }
    }
    // Keeps the newest ids: of 100 collected, the first 36 are dropped and the last 64 carried. A
    // chunk without tokens empties `carried`, and the next one starts without a prompt.
    const size_t keep = std::min<size_t>(collected.size(), kSpeechPromptTokens);
    carried.assign(collected.end() - static_cast<std::ptrdiff_t>(keep), collected.end());
  }
}

}  // namespace capabilities
