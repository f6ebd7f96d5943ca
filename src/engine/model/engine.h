#pragma once
// LocalAI's implementation. Exposed for the engine's own tests (worker count,
// thread count, memory inspection); the rest of the program sees LocalAI.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/model/local_ai.h"
#include "engine/model/worker_pool.h"
#include "llama.h"

struct mtmd_context;
struct mtmd_bitmap;

namespace engine {

struct Options {
  int workers = 3;
  // Threads per context; 0 takes ZARU_THREADS from the environment, else llama.cpp's default.
  int threads = 0;
  // "host:port" of llama.cpp RPC servers to spread the layers over (see rpc_devices.h).
  std::vector<std::string> rpc_servers;
};

// One llama.cpp context and what a generation needs around it. Used by one
// generation at a time (mu is held for the whole run).
//
// Memory layout: sequence i < kPrefixSeqs holds the system prompt of the i-th
// cached mode this worker has served (positions from 0); sequence kRequestSeq
// is the running request. A cached request shares its mode's prefix cells
// (llama_memory_seq_cp on a unified cache copies no data) and continues after
// them; removing kRequestSeq first thing in the next request frees exactly the
// cells the previous request added, so the memory holds the prefixes plus one
// request. A request that needs the cells of other modes' prefixes drops them.
struct Worker {
  static constexpr llama_seq_id kPrefixSeqs = 5;  // the cached modes
  static constexpr llama_seq_id kRequestSeq = kPrefixSeqs;
  static constexpr uint32_t kSeqMax = kPrefixSeqs + 1;

  int id = 0;
  llama_context* lctx = nullptr;
  mtmd_context* mtctx = nullptr;
  int64_t imagePixels = int64_t(1) << 24;  // most pixels a picture keeps for the projector
  const llama_vocab* vocab = nullptr;
  int32_t bs = 256;
  std::mutex mu;
  std::map<std::string, std::vector<llama_token>> spCache;  // tokens of each mode's system prompt
  std::map<std::string, llama_seq_id> prefixSeqM;           // evaluated prefixes
  std::string lastPrompt;                                   // text evaluated after the prefix, for tests
};

class Engine : public LocalAI {
 public:
  static base::Error Open(const std::string& model_path, const std::string& lib_dir, const std::string& mmproj_path,
                          const Options& opt, std::unique_ptr<Engine>* out);
  ~Engine() override;

  llama_sampler* BuildGenStyle(const core::SamplerSettings& s) override;
  std::string DESC() override { return desc_; }
  base::Error Embed(const std::string& text, std::vector<float>* out) override;
  base::Error GenerateX(const base::Context& ctx, const core::Mode& mode, const std::vector<std::string>& images,
                        const std::vector<core::ChatMessage>& messages, core::TokenSink* sink, int32_t max_tokens,
                        llama_sampler* sampler) override;
  void Free() override;
  std::vector<core::ModelDevice> Devices() override { return devices_; }

  // The built-in chat template ("chatml" once a generation found none).
  std::string Template();
  llama_model* Model() { return model_; }
  // Highest position over all sequences of every idle worker's memory (-1 when
  // empty). For tests; call only while no generation runs.
  std::vector<llama_pos> IdleMaxPositions();
  // Empties every idle worker's memory and prefix registry, as on a fresh
  // worker. For tests; call only while no generation runs.
  void ClearIdleWorkers();
  // The context size of each worker (llama_n_ctx).
  uint32_t ContextSize() { return uint32_t(ctxParams_.n_ctx); }
  // The prompt text the last generation on an idle worker evaluated (after
  // its cached prefix, markers included). For tests.
  std::string LastPrompt();

 private:
  Engine() = default;
  std::string effectiveTemplate();
  base::Error generate(Worker* w, const base::Context& ctx, const std::string& tmpl, const core::Mode& mode,
                       const std::vector<std::string>& images, const std::vector<core::ChatMessage>& messages,
                       core::TokenSink* sink, int32_t max_tokens, llama_sampler* sampler);
  // The tokens of the mode's system prompt (the first message), tokenized once per worker.
  base::Error prefixTokens(Worker* w, const std::string& tmpl, const core::Mode& mode,
                           const std::vector<core::ChatMessage>& messages, const std::vector<llama_token>** out);
  // Evaluates the mode's prefix unless it is in memory and shares it into the
  // request's sequence (empty beforehand); *n_past is its length.
  base::Error preparePrefix(Worker* w, const core::Mode& mode, const std::vector<llama_token>& tokens,
                            llama_pos* n_past);
  // Drops the prefixes of modes other than `keep` when the request needs
  // their cells: `need` cells beyond what `keep` already holds.
  void makeRoom(Worker* w, const core::Mode& keep, size_t need);
  void releaseWorker(Worker* w);

  llama_model* model_ = nullptr;
  const llama_vocab* vocab_ = nullptr;
  WorkerPool<Worker> pool_;
  llama_context_params ctxParams_{};
  std::mutex tmpl_mu_;
  std::string template_;
  std::string desc_;
  std::vector<core::ModelDevice> devices_;
  int threads_ = 0;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<int> live_{0};
  std::atomic<bool> freed_{false};
};

// Renders `messages` with `tmpl` (a template text or a built-in name).
base::Error chatTemplate(bool add_ass, const std::string& tmpl, const std::vector<core::ChatMessage>& messages,
                         std::string* out);
// Tokenizes `text`; the vocabulary is read-only and shared.
std::vector<llama_token> Tokenize(const llama_vocab* vocab, const std::string& text, bool add_special,
                                  bool parse_special);
// Evaluates `tokens` at positions from `*n_past` in sequence `seq`, in batches
// of `bs`; only the last token's logits are kept. Stops early (no error) when
// `cancelled` says so between batches. Returns llama_decode's first non-zero result.
int32_t DecodeTokens(llama_context* lctx, const std::vector<llama_token>& tokens, llama_seq_id seq, int32_t bs,
                     llama_pos* n_past, const std::function<bool()>& cancelled);

}  // namespace engine
