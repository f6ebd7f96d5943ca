/*
 * Takes a conversation from messages to evaluated tokens: render to text, split into tokens,
 * decode into a context's memory. The first two steps try a guessed buffer size and call llama.cpp
 * a second time with the size it reports. The last one moves the caller's position forward batch
 * by batch, so the position stays right when a run stops half way.
 */
#include <vector>

#include "engine/model/engine.h"

namespace engine {

base::Error chatTemplate(bool add_ass, const std::string& tmpl, const std::vector<core::ChatMessage>& messages,
                         std::string* out) {
  out->clear();
  if (messages.empty()) return {};
  std::vector<llama_chat_message> chat;
  chat.reserve(messages.size());
  // texts reach llama.cpp as C strings: an embedded zero ends the text there
  for (auto& m : messages) chat.push_back({m.Role.c_str(), m.Content.c_str()});
  std::string buf(1024, '\0');
  int32_t n = llama_chat_apply_template(tmpl.c_str(), chat.data(), chat.size(), add_ass, buf.data(), int32_t(buf.size()));
  // The result is the full length needed even when the buffer was too small, so one retry is
  // enough.
  if (n > int32_t(buf.size())) {
    buf.assign(size_t(n), '\0');
    n = llama_chat_apply_template(tmpl.c_str(), chat.data(), chat.size(), add_ass, buf.data(), int32_t(buf.size()));
  }
  if (n < 0) return base::Error::New("chat template cannot be applied to the messages");
  buf.resize(size_t(n));
  *out = std::move(buf);
  return {};
}

std::vector<llama_token> Tokenize(const llama_vocab* vocab, const std::string& text, bool add_special,
                                  bool parse_special) {
  std::vector<llama_token> t(text.size() + 8);
  int32_t n = llama_tokenize(vocab, text.data(), int32_t(text.size()), t.data(), int32_t(t.size()), add_special,
                             parse_special);
  // A negative result is the number of tokens needed with its sign flipped.
  if (n < 0) {
    t.resize(size_t(-n));
    n = llama_tokenize(vocab, text.data(), int32_t(text.size()), t.data(), int32_t(t.size()), add_special,
                       parse_special);
  }
  t.resize(n > 0 ? size_t(n) : 0);
  return t;
}

int32_t DecodeTokens(llama_context* lctx, const std::vector<llama_token>& tokens, llama_seq_id seq, int32_t bs,
                     llama_pos* n_past, const std::function<bool()>& cancelled) {
  llama_batch batch = llama_batch_init(bs, 0, 1);
  int32_t rc = 0;
  for (size_t at = 0; at < tokens.size() && rc == 0; at += size_t(bs)) {
    if (cancelled && cancelled()) break;
    size_t n = std::min(tokens.size() - at, size_t(bs));
    batch.n_tokens = int32_t(n);
    for (size_t i = 0; i < n; i++) {
      batch.token[i] = tokens[at + i];
      batch.pos[i] = *n_past + llama_pos(i);
      batch.n_seq_id[i] = 1;
      batch.seq_id[i][0] = seq;
      // With 600 tokens and `bs` 256 the batches hold 256, 256 and 88 tokens, and only the last
      // token of the third asks for logits.
      batch.logits[i] = at + i + 1 == tokens.size();
    }
    rc = llama_decode(lctx, batch);
    // Moved only after success, so a failed batch is not counted.
    if (rc == 0) *n_past += llama_pos(n);
  }
  llama_batch_free(batch);
  return rc;
}

}  // namespace engine
