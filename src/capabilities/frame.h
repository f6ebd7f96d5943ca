#pragma once
// Pieces of the run sequence every capability shares: OnDone as a guard that
// fires on every way out (exceptions included), the sampler released before
// it, and the one-error validation failure.
#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/interfaces/sink.h"
#include "llama.h"

namespace capabilities {

// Declare first in Run: its destructor runs last.
class DoneGuard {
 public:
  explicit DoneGuard(core::TokenSink* sink) : sink_(sink) {}
  DoneGuard(const DoneGuard&) = delete;
  DoneGuard& operator=(const DoneGuard&) = delete;
  ~DoneGuard() { sink_->OnDone(); }

 private:
  core::TokenSink* sink_;
};

// Owns a sampler chain; declared after the DoneGuard, so it is freed before OnDone.
using SamplerPtr = std::unique_ptr<llama_sampler, void (*)(llama_sampler*)>;
inline SamplerPtr OwnSampler(llama_sampler* s) {
  return SamplerPtr(s, [](llama_sampler* p) {
    if (p) llama_sampler_free(p);
  });
}

// Reports a validation failure: one OnError with `message`; the error is returned.
inline base::Error Invalid(core::TokenSink* sink, std::string message) {
  auto err = base::Error::New(std::move(message));
  sink->OnError(err);
  return err;
}

// The heading name of an image path: its last element cut at the upload
// cache marker "zaru__cache__".
std::string DisplayName(const std::string& path);

}  // namespace capabilities
