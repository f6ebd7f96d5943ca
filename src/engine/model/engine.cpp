/*
 * Loads a model, builds the workers that generations borrow, and takes everything down again. Open
 * creates one context per worker, counts it in live_ and puts it in the pool, while workers_ keeps
 * ownership. Shutdown runs the other way: Free closes the pool once and releases the idle workers,
 * and the release that brings live_ to zero also frees the model and the backend. The remaining
 * methods read or reset worker state and guard the shared chat template.
 */
#include "engine/model/engine.h"
#include "engine/model/media.h"

#include <cstdlib>

#include "core/base/log.h"
#include "engine/model/ctx_size.h"
#include "engine/model/rpc_devices.h"
#include "engine/model/rpc_guard.h"
#include "mtmd-helper.h"
#include "mtmd.h"

namespace engine {
namespace {

// An explicit count wins over the environment. A variable that is not a positive number yields 0,
// which callers read as "keep llama.cpp's default".
int threadsFromEnv(int threads) {
  if (threads > 0) return threads;
  if (const char* v = std::getenv("ZARU_THREADS")) {
    int n = std::atoi(v);
    if (n > 0) return n;
  }
  return 0;
}

// Fresh parameters sized from the memory free at this moment.
llama_context_params modelCtxParams(int threads) {
  auto p = llama_context_default_params();
  p.n_ctx = calcNCtx();
  p.n_batch = 256;
  p.n_ubatch = 256;
  // Eight-bit keys and values take about half the room of the usual 16-bit floats.
  p.type_k = GGML_TYPE_Q8_0;
  p.type_v = GGML_TYPE_Q8_0;
  // one sequence per cached mode's system prompt plus the request; a unified
  // cache lets the request share the prefix cells instead of copying them
  p.n_seq_max = Worker::kSeqMax;
  p.kv_unified = true;
  if (threads > 0) p.n_threads = p.n_threads_batch = threads;
  return p;
}

void logModel(llama_model* model, const std::string& path, const std::string& desc) {
  auto log = base::DefaultLogger();
  int32_t count = llama_model_meta_count(model);
  log->Info("Loading Model", {{"model_path", path},
                              {"model_description", desc},
                              {"model_size", uint64_t(llama_model_size(model))},
                              {"has_encoder", llama_model_has_encoder(model)},
                              {"has_decoder", llama_model_has_decoder(model)},
                              {"is_recurrent", llama_model_is_recurrent(model)},
                              {"is_hybrid", llama_model_is_hybrid(model)},
                              {"Model_Metadata_entries", count}});
  // Both buffers are reused for each entry; reading them through c_str() stops at the terminator,
  // so remains of a longer earlier entry do not show.
  std::string key(128, '\0'), val(32768, '\0');
  for (int32_t i = 0; i < count; i++) {
    if (llama_model_meta_key_by_index(model, i, key.data(), key.size()) < 0) {
      log->Error("Error getting key for index " + std::to_string(i) + "\n");
      continue;
    }
    if (llama_model_meta_val_str_by_index(model, i, val.data(), val.size()) < 0) {
      log->Error("Error getting value for index " + std::to_string(i) + "\n");
      continue;
    }
    log->Info("meta", {{key.c_str(), std::string(val.c_str())}});
  }
}

}  // namespace

base::Error LocalAI::New(const std::string& model_path, const std::string& lib_dir, const std::string& mmproj_path,
                         bool debug, std::unique_ptr<LocalAI>* out, const std::vector<std::string>& rpc_servers) {
  Options opt;
  opt.rpc_servers = rpc_servers;
  // Remote servers take a separate way in; the local path below sets *out only on success.
  if (!rpc_servers.empty()) return OpenRpcGuarded(model_path, lib_dir, mmproj_path, opt, out);
  std::unique_ptr<Engine> e;
  auto err = Engine::Open(model_path, lib_dir, mmproj_path, opt, &e);
  if (!err) *out = std::move(e);
  return err;
}

base::Error Engine::Open(const std::string& model_path, const std::string& lib_dir, const std::string& mmproj_path,
                         const Options& opt, std::unique_ptr<Engine>* out) {
  // llama.cpp keeps its own log on standard error; mtmd's helper log is noise.
  llama_log_set(nullptr, nullptr);
  mtmd_helper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_backend_init();
  ggml_backend_load_all_from_path(lib_dir.c_str());

  // mparams.devices will point into this object's list, so it has to outlive the model load.
  RpcDevices rpc = AddRpcDevices(opt.rpc_servers);
  auto mparams = llama_model_default_params();
  if (!rpc.Empty()) {
    mparams.devices = rpc.list.data();
    mparams.n_gpu_layers = -1;  // every layer goes to a device, split by free memory
  }
  llama_model* model = llama_model_load_from_file(model_path.c_str(), mparams);
  if (!model) {
    // Balances llama_backend_init above; no Engine exists yet that could do it.
    llama_backend_free();
    return base::Error::New("unable to load model from " + model_path);
  }
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<Engine> e(new Engine());
  e->model_ = model;
  e->vocab_ = llama_model_get_vocab(model);
  e->threads_ = threadsFromEnv(opt.threads);
  // Without a built-in template the member stays empty until effectiveTemplate fills it.
  if (const char* t = llama_model_chat_template(model, nullptr)) e->template_ = t;
  char desc[128] = {0};
  llama_model_desc(model, desc, sizeof desc);
  e->desc_ = desc;
  logModel(model, model_path, e->desc_);
  if (!rpc.Empty())
    for (auto& d : LogDeviceShares(rpc, llama_model_n_layer(model)))
      e->devices_.push_back({d.name, d.description, d.free, d.total, d.layers});
  e->ctxParams_ = modelCtxParams(e->threads_);

  for (int i = 0; i < opt.workers; i++) {
    auto p = modelCtxParams(e->threads_);
    llama_context* lctx = llama_init_from_model(model, p);
    if (!lctx) {
      // Releases the workers made so far and, through the last of them, the model. If the very
      // first context fails, live_ is still 0 and Free drops the model itself. The destructor's
      // second call then does nothing.
      e->Free();
      return base::Error::New("InitFromModel failed: llama_init_from_model returned null");
    }
    auto w = std::make_unique<Worker>();
    w->id = i;
    w->lctx = lctx;
    w->vocab = e->vocab_;
    // DecodeTokens cuts prompts into batches of this size, so none is larger than the context was
    // set up to accept.
    w->bs = int32_t(p.n_batch);
    if (!mmproj_path.empty()) {
      auto mp = mtmd_context_params_default();
      if (e->threads_ > 0) mp.n_threads = e->threads_;
      w->mtctx = mtmd_init_from_file(mmproj_path.c_str(), model, mp);
      // Not fatal: the worker is still added, with a null `mtctx`.
      if (!w->mtctx) base::Eprint("InitFromFile failed: unable to load projector from " + mmproj_path);
      w->imagePixels = ProjectorPixels(mmproj_path);
    }
    e->live_++;
    // The pool gets a bare pointer, taken before the move below empties `w`.
    e->pool_.Put(w.get());
    e->workers_.push_back(std::move(w));
  }
  *out = std::move(e);
  return {};
}

Engine::~Engine() { Free(); }

// Clearing lctx marks the worker as gone, and the methods that walk workers_ skip it from then on.
// Both contexts were built on the model, so they are freed before it.
void Engine::releaseWorker(Worker* w) {
  if (w->lctx) llama_free(w->lctx);
  if (w->mtctx) mtmd_free(w->mtctx);
  w->lctx = nullptr;
  w->mtctx = nullptr;
  // the last worker out takes the model with it, so a generation still
  // running at shutdown never sees a freed model
  if (--live_ == 0) {
    llama_model_free(model_);
    model_ = nullptr;
    llama_backend_free();
  }
}

void Engine::Free() {
  // Only the first caller gets past this, so an explicit Free followed by the destructor is
  // harmless.
  if (freed_.exchange(true)) return;
  auto idle = pool_.Close([this](Worker* w) { releaseWorker(w); });
  if (live_ == 0) {  // no worker was ever made
    if (model_) llama_model_free(model_);
    model_ = nullptr;
    llama_backend_free();
    return;
  }
  // A worker not in this list still counts in live_, so the model stays until that one is released
  // too.
  for (Worker* w : idle) releaseWorker(w);
}

std::string Engine::Template() {
  std::lock_guard<std::mutex> lk(tmpl_mu_);
  return template_;
}

// The fallback is stored, so Template() reports "chatml" afterwards. The caller gets a copy and
// can use it without the lock while other generations run.
std::string Engine::effectiveTemplate() {
  std::lock_guard<std::mutex> lk(tmpl_mu_);
  if (template_.empty()) template_ = "chatml";
  return template_;
}

std::vector<llama_pos> Engine::IdleMaxPositions() {
  std::vector<llama_pos> out;
  for (auto& w : workers_) {
    if (!w->lctx) continue;
    llama_memory_t mem = llama_get_memory(w->lctx);
    llama_pos m = -1;
    // Covers the prefix sequences and the request's own; starting from -1 keeps an empty memory at
    // -1.
    for (llama_seq_id s = 0; s < llama_seq_id(Worker::kSeqMax); s++) m = std::max(m, llama_memory_seq_pos_max(mem, s));
    out.push_back(m);
  }
  return out;
}

std::string Engine::LastPrompt() {
  for (auto& w : workers_)
    if (w->lctx && !w->lastPrompt.empty()) return w->lastPrompt;
  return "";
}

// Memory and prefixSeqM must be emptied together: a mode left registered would make preparePrefix
// copy from a sequence with no cells. The tokens in spCache do not depend on the memory and may
// stay.
void Engine::ClearIdleWorkers() {
  for (auto& w : workers_) {
    if (!w->lctx) continue;
    llama_memory_clear(llama_get_memory(w->lctx), true);
    w->prefixSeqM.clear();
  }
}

}  // namespace engine
