/*
 * Answers one request on a borrowed worker. GenerateX takes the worker, holds its lock and turns
 * exceptions into errors, while generate does the work: drop the last request's cells, render and
 * count the prompt, make room, bring in the mode's prefix, evaluate the rest, then sample token by
 * token. The order matters, because room can only be made once the sizes are known, and the
 * request's tokens continue positions that the prefix has filled. spCache, prefixSeqM and the
 * llama.cpp memory outlive a request and have to agree with each other.
 */
#include <cstdio>
#include <exception>
#include <string>

#include "core/base/log.h"
#include "engine/model/engine.h"
#include "engine/model/shortlist_sampler.h"
#include "engine/model/media.h"
#include "engine/model/usage.h"
#include "engine/model/utf8_emitter.h"
#include "mtmd.h"
#include "engine/prompts/mode.h"

namespace engine {
namespace {

// An answer cut off at a token limit of this size or more gets no notice text; a full context gets
// it whatever the limit.
constexpr int32_t kNoticeBelow = 5000;
constexpr const char* kLimitNotice = "[LIMIT_REACHED]";

// Code 1 is an error only while a prompt or prefix is evaluated; in the sampling loop it is a
// normal end of the answer.
std::string decodeFailure(int32_t rc) {
  switch (rc) {
    case 1:
      return "no memory slot for the batch (context full)";
    case 2:
      return "aborted";
    default:
      return "llama_decode returned " + std::to_string(rc);
  }
}

// Renders a token; control tokens render as nothing.
std::string piece(const llama_vocab* vocab, llama_token t) {
  std::string buf(256, '\0');
  int32_t n = llama_token_to_piece(vocab, t, buf.data(), int32_t(buf.size()), 0, false);
  // A negative result is the size needed with its sign flipped, so the second call has enough
  // room.
  if (n < 0) {
    buf.assign(size_t(-n), '\0');
    n = llama_token_to_piece(vocab, t, buf.data(), int32_t(buf.size()), 0, false);
  }
  buf.resize(n > 0 ? size_t(n) : 0);
  return buf;
}

}  // namespace

base::Error Engine::GenerateX(const base::Context& ctx, const core::Mode& mode, const std::vector<std::string>& images,
                              const std::vector<core::ChatMessage>& messages, core::TokenSink* sink,
                              int32_t max_tokens, llama_sampler* sampler) {
  if (!sampler) return base::Error::New("no sampler");
  std::string tmpl = effectiveTemplate();
  Worker* w = pool_.Take();
  if (!w) return base::Error::New("the model has been freed");
  // Declared before the lock, so it is destroyed after it: the mutex is released first and only
  // then does the worker go back to the pool, also when an error or exception ends the run.
  struct Return {
    Engine* e;
    Worker* w;
    ~Return() { e->pool_.Put(w); }
  } give_back{this, w};
  std::lock_guard<std::mutex> lk(w->mu);
  // A fault ends this generation only; the guards inside generate have run by
  // the time it is reported.
  try {
    return generate(w, ctx, tmpl, mode, images, messages, sink, max_tokens, sampler);
  } catch (const std::exception& e) {
    return base::Error::New(std::string("generate panic : ") + e.what());
  } catch (...) {
    return base::Error::New("generate panic : unknown fault");
  }
}

base::Error Engine::prefixTokens(Worker* w, const std::string& tmpl, const core::Mode& mode,
                                 const std::vector<core::ChatMessage>& messages,
                                 const std::vector<llama_token>** out) {
  // The key is the mode alone. The first message seen for a mode on this worker supplies the
  // tokens, so a mode's system prompt has to stay the same while the worker lives.
  auto sp = w->spCache.find(mode);
  if (sp == w->spCache.end()) {
    std::string text;
    std::vector<llama_token> tokens;
    if (!messages.empty()) {
      if (auto err = chatTemplate(false, tmpl, {messages[0]}, &text)) return err;
      tokens = Tokenize(w->vocab, text, true, true);
    }
    // Also reached when there are no messages. Nothing is stored, so the next request for this
    // mode tries again.
    if (tokens.empty()) {
      auto inner = base::Wrap("getSP: %w", base::Error::New("initSP: tokenized SP is empty"));
      return base::Error::New("SP tokens empty for mode " + mode + " " + inner.message());
    }
    // A map does not move its entries on later insertions, so the pointer handed out stays valid
    // for the caller.
    sp = w->spCache.emplace(mode, std::move(tokens)).first;
  }
  *out = &sp->second;
  return {};
}

void Engine::makeRoom(Worker* w, const core::Mode& keep, size_t need) {
  llama_memory_t mem = llama_get_memory(w->lctx);
  size_t held = 0;
  for (auto& [mode, seq] : w->prefixSeqM)
    if (mode != keep) held += w->spCache[mode].size();
  // All or nothing: in a context of 8192 with 3000 cells held by other modes, a need of 5000 keeps
  // them all (8000 < 8192), while 5192 drops them all.
  if (held == 0 || held + need < llama_n_ctx(w->lctx)) return;
  for (auto it = w->prefixSeqM.begin(); it != w->prefixSeqM.end();) {
    if (it->first == keep) {
      ++it;
      continue;
    }
    // Removes the whole sequence. The tokens stay in spCache, so the mode's next request evaluates
    // them again without tokenizing.
    llama_memory_seq_rm(mem, it->second, -1, -1);
    it = w->prefixSeqM.erase(it);
  }
}

base::Error Engine::preparePrefix(Worker* w, const core::Mode& mode, const std::vector<llama_token>& tokens,
                                  llama_pos* n_past) {
  llama_memory_t mem = llama_get_memory(w->lctx);
  auto seq = w->prefixSeqM.find(mode);
  if (seq == w->prefixSeqM.end()) {
    // the lowest sequence no mode holds (prefixes dropped for room free theirs)
    llama_seq_id id = 0;
    // With sequences 0 and 2 held, the first pass finds 0 taken and the second settles on 1. With
    // every prefix sequence held, `id` runs to the limit and the check below fails the request.
    for (bool taken = true; taken && id < Worker::kPrefixSeqs;) {
      taken = false;
      for (auto& [m, s] : w->prefixSeqM)
        if (s == id) taken = true;
      if (taken) id++;
    }
    if (id >= Worker::kPrefixSeqs) return base::Error::New("no prefix sequence left for mode " + mode);
    llama_memory_seq_rm(mem, id, -1, -1);
    llama_pos pos = 0;
    // No cancel check is passed on purpose of correctness: DecodeTokens stops without an error
    // when cancelled, and a half-evaluated prefix would then be registered as complete.
    if (int32_t rc = DecodeTokens(w->lctx, tokens, id, w->bs, &pos, nullptr)) {
      llama_memory_seq_rm(mem, id, -1, -1);
      return base::Wrap("w.decode(ctx, spTokens, %w", base::Error::New(decodeFailure(rc)));
    }
    // Registered only after the decode succeeded; on failure the partial cells have just been
    // removed.
    seq = w->prefixSeqM.emplace(mode, id).first;
    std::printf("Prefix Cache INIT success: mode=%s, seq=%d, tokens=%zu\n", mode.c_str(), id, tokens.size());
    std::fflush(stdout);
  }
  // Relies on the request sequence being empty, which generate sees to before it calls this.
  llama_memory_seq_cp(mem, seq->second, Worker::kRequestSeq, -1, -1);
  std::printf("🔄 Prefix Copied: mode=%s  (prefix_seq=%d → user_seq=%d)\n", mode.c_str(), seq->second,
              Worker::kRequestSeq);
  std::fflush(stdout);
  *n_past = llama_pos(tokens.size());
  return {};
}

base::Error Engine::generate(Worker* w, const base::Context& ctx, const std::string& tmpl, const core::Mode& mode,
                             const std::vector<std::string>& images, const std::vector<core::ChatMessage>& messages,
                             core::TokenSink* sink, int32_t max_tokens, llama_sampler* sampler) {
  llama_memory_t mem = llama_get_memory(w->lctx);
  if (!mem) return base::Error::New("get llama memory fail : context has no memory");
  // the last request's cells go before anything else needs room; the cached
  // prefixes stay
  llama_memory_seq_rm(mem, Worker::kRequestSeq, -1, -1);
  w->lastPrompt.clear();

  const bool cached = prompts::IsCachedMode(mode);
  const std::vector<llama_token>* sp = nullptr;
  if (cached)
    if (auto err = prefixTokens(w, tmpl, mode, messages, &sp)) return base::Wrap("prepare prefix fail : %w", err);

  // The text after the prefix. With images it is only counted here (media
  // renders and evaluates it with them).
  std::string text;
  if (cached) {
    std::vector<core::ChatMessage> rest(messages.begin() + (messages.empty() ? 0 : 1), messages.end());
    if (auto err = chatTemplate(true, tmpl, rest, &text)) return err;
    // With nothing but a system message the remainder is empty, and so is its rendering. The whole
    // conversation is rendered instead, so that there is something to evaluate and logits to
    // sample from.
    if (text.empty())
      if (auto err = chatTemplate(true, tmpl, messages, &text)) return err;
  } else {
    if (auto err = chatTemplate(true, tmpl, messages, &text)) return err;
  }
  // after a cached prefix the text continues a sequence that already has its
  // start-of-text token
  auto tokens = Tokenize(w->vocab, text, !sp, true);
  const size_t n_ctx = llama_n_ctx(w->lctx);
  // In a context of 8192, a prefix of 1000 with 7191 further tokens passes at 8191; one more token
  // is refused.
  const size_t prompt_len = (sp ? sp->size() : 0) + tokens.size();
  // at least one position must be left for the answer
  if (prompt_len >= n_ctx)
    return base::Wrap("the prompt is " + std::to_string(prompt_len) + " tokens; the context holds " +
                          std::to_string(n_ctx) + " tokens, answer included (%w)",
                      core::ErrContextLengthExceeded());
  // Has to run before preparePrefix, which may need both the cells and a sequence number that are
  // freed here.
  makeRoom(w, mode, prompt_len + (w->prefixSeqM.count(mode) ? 0 : (sp ? sp->size() : 0)));

  llama_pos n_past = 0;
  if (sp)
    if (auto err = preparePrefix(w, mode, *sp, &n_past)) return base::Wrap("prepare prefix fail : %w", err);

  auto cancelled = [&] { return ctx.Cancelled(); };
  Bitmaps bitmaps;  // freed once tokenized
  if (!images.empty()) {
    if (auto err = media(w, ctx, tmpl, images, messages, Worker::kRequestSeq, &n_past, &bitmaps))
      return base::Wrap("media %v", err);
  } else {
    w->lastPrompt = text;
    if (int32_t rc = DecodeTokens(w->lctx, tokens, Worker::kRequestSeq, w->bs, &n_past, cancelled))
      return base::Error::New("llama.Decode : " + decodeFailure(rc));
  }

  // Taken before the loop moves n_past on; the cached prefix is included.
  const llama_pos prompt_tokens = n_past;
  Utf8Emitter out([&](std::string_view ch) { sink->OnToken(ch); });
  bool full = false;  // the context holds no further token
  int32_t n = 0;
  llama_batch one = llama_batch_init(1, 0, 1);
  // Covers exceptions too, since rendering a token or the sink may throw inside the loop.
  struct BatchFree {
    llama_batch& b;
    ~BatchFree() { llama_batch_free(b); }
  } free_one{one};
  base::Error result;
  // A prompt cut short by cancellation reports no error but has no logits for its last token.
  // Testing for cancellation before each sample ends such a request here.
  for (; n < max_tokens && !ctx.Cancelled(); n++) {
    llama_token t = SampleNext(sampler, w->lctx);
    if (llama_vocab_is_eog(w->vocab, t)) break;
    // Emitted before it is decoded, so a token that finds no cell is still part of the answer.
    out.Push(piece(w->vocab, t));
    one.n_tokens = 1;
    one.token[0] = t;
    one.pos[0] = n_past;
    one.n_seq_id[0] = 1;
    one.seq_id[0][0] = Worker::kRequestSeq;
    one.logits[0] = true;
    // With 8192 cells and a prompt of 8190 tokens, two sampled tokens are decoded at positions
    // 8190 and 8191. The third is sent out, finds n_past at 8192 and ends the answer with n = 3.
    int32_t rc = size_t(n_past) >= n_ctx ? 1 : llama_decode(w->lctx, one);
    if (rc == 1) {
      // no cell left: the answer ends here with the sampled token kept
      full = true;
      n++;
      break;
    }
    if (rc != 0) {
      // sampling again would read stale logits; what came so far stays with the sink
      result = base::Error::New("llama.Decode : " + decodeFailure(rc));
      n++;  // it was sampled
      break;
    }
    n_past++;
  }
  // Comes before the limit notice, which goes straight to the sink and must follow the answer's
  // text.
  out.Finish();
  // An end-of-generation token leaves the loop before `n` counts it, so a natural end stays below
  // the limit. With max_tokens 0 the loop does not run and this is true.
  const bool at_max = n == max_tokens;
  // A sink that accepts usage learns of the cut-off through a flag; others get the notice as text
  // in the answer.
  if (auto* usage = dynamic_cast<UsageSink*>(sink)) {
    usage->OnUsage({int32_t(prompt_tokens), n, at_max || full});
  } else if ((at_max && max_tokens < kNoticeBelow) || full) {
    sink->OnToken(kLimitNotice);
  }
  return result;
}

}  // namespace engine
