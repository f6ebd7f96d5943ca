/*
 * Runs one chat generation on messages, sampler values and stop strings supplied by the client.
 * Run validates the payload, then puts a StopCutter between the model and the caller's sink. The
 * cutter holds back text that may be the start of a stop string and cancels a derived context when
 * one is complete. After generation Run flushes the held text, then reports an error, an outside
 * cancellation or the finish, in that order of precedence.
 */
#include "capabilities/chat_completion.h"

#include <limits>
#include <string_view>

#include "capabilities/frame.h"
#include "engine/model/usage.h"
#include "engine/prompts/mode.h"

namespace capabilities {
namespace {

// Passes text on to `out` except what might begin a stop string, and cancels
// the generation at the first complete one (which is never passed on).
class StopCutter : public core::TokenSink, public engine::UsageSink {
 public:
  // `stops` must hold no empty string: find would match it at position 0, and partialTail would
  // underflow on size() - 1. `out` is not owned.
  StopCutter(core::TokenSink* out, std::vector<std::string> stops, base::CancelFunc stop)
      : out_(out), stops_(std::move(stops)), stop_(std::move(stop)) {}

  void OnToken(std::string_view piece) override {
    // Pieces that still arrive after the cancel are dropped, so nothing behind the stop string
    // leaks out.
    if (stopped_) return;
    held_ += piece;
    size_t cut = std::string::npos;
    // Takes the earliest match among all stop strings; npos is the largest size_t, so a string
    // that is not found never wins the minimum.
    for (const auto& s : stops_) cut = std::min(cut, held_.find(s));
    if (cut != std::string::npos) {
      stopped_ = true;
      emit(cut);
      held_.clear();
      stop_();
      return;
    }
    // With stop "END", the piece "abE" sends "ab" and holds "E". A following "Nx" makes "ENx",
    // which can no longer match and goes out whole; a following "ND" completes the stop and sends
    // nothing.
    emit(held_.size() - partialTail());
  }
  void OnUsage(const engine::Usage& u) override { usage_ = u; }
  // The text still held when the generation has ended.
  void Flush() {
    if (!stopped_) emit(held_.size());
  }

  bool Stopped() const { return stopped_; }
  const engine::Usage& Usage() const { return usage_; }

  // Swallowed, because the guard in Run sends the one OnDone after the flush and the finish.
  void OnDone() override {}
  void OnError(const base::Error& err) override { out_->OnError(err); }
  std::string SPrefix() override { return ""; }

 private:
  // Length of the longest tail of held_ that is a proper prefix of a stop string.
  size_t partialTail() const {
    size_t best = 0;
    for (const auto& s : stops_) {
      // Tries the longest tail first and stops at `best`, so a later stop string can only lengthen
      // the result. A full match needs no test here: OnToken has already looked for it.
      for (size_t n = std::min(s.size() - 1, held_.size()); n > best; n--) {
        if (std::string_view(held_).substr(held_.size() - n) == std::string_view(s).substr(0, n)) {
          best = n;
          break;
        }
      }
    }
    return best;
  }
  void emit(size_t n) {
    if (n > 0) out_->OnToken(std::string_view(held_).substr(0, n));
    held_.erase(0, n);
  }

  core::TokenSink* out_;
  std::vector<std::string> stops_;
  base::CancelFunc stop_;
  std::string held_;
  bool stopped_ = false;
  engine::Usage usage_;
};

base::Error badSampler(const std::string& key, const char* want) {
  return base::Error::New("sampler." + key + " must be " + want);
}

}  // namespace

// Keys that are absent keep the value already in `out`, and unknown keys are ignored. On an error,
// fields read earlier stay changed, so the caller must discard the settings, as Run does.
base::Error ReadSampler(const core::Payload& sampler, core::SamplerSettings* out) {
  if (sampler.is_null()) return {};
  if (!sampler.is_object()) return base::Error::New("sampler must be an object");
  struct Real {
    const char* key;
    float core::SamplerSettings::*field;
  };
  static constexpr Real kReals[] = {{"temp", &core::SamplerSettings::temp},
                                    {"top_p", &core::SamplerSettings::top_p},
                                    {"min_p", &core::SamplerSettings::min_p},
                                    {"penalty_freq", &core::SamplerSettings::penalty_freq},
                                    {"penalty_present", &core::SamplerSettings::penalty_present}};
  for (const auto& r : kReals) {
    auto it = sampler.find(r.key);
    if (it == sampler.end()) continue;
    if (!it->is_number()) return badSampler(r.key, "a number");
    out->*r.field = it->get<float>();
  }
  if (auto it = sampler.find("top_k"); it != sampler.end()) {
    // Compared as 64 bits before narrowing, so 2147483648 is refused and cannot wrap to a negative
    // number.
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > std::numeric_limits<int32_t>::max())
      return badSampler("top_k", "a non-negative integer");
    out->top_k = it->get<int32_t>();
  }
  if (auto it = sampler.find("seed"); it != sampler.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 0 ||
        it->get<int64_t>() > int64_t(std::numeric_limits<uint32_t>::max()))
      return badSampler("seed", "an integer from 0 to 4294967295");
    out->seed = uint32_t(it->get<int64_t>());
  }
  return {};
}

core::Payload ChatCompletionCab::InputSchema() {
  return {
      {"messages",
       {{"type", "array"}, {"items", {{"type", "object"}}}, {"description", "chat messages with Role and Content"}}},
      {"images", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "image paths"}}},
      {"sampler", {{"type", "object"}, {"description", "sampler settings over the baseline"}}},
      {"stop", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "stop strings"}}},
  };
}

base::Error ChatCompletionCab::Run(const CapContext& cc, core::TokenSink* sink) {
  DoneGuard done(sink);
  const core::Payload& p = cc.Payload;
  if (!p.contains("messages")) return Invalid(sink, "missing messages");
  auto messages = core::ReadHistory(p["messages"]);
  if (!messages) return Invalid(sink, "messages must be an array of objects");
  if (messages->empty()) return Invalid(sink, "messages must not be empty");
  std::vector<std::string> images;
  if (p.contains("images")) {
    auto list = core::ReadTextList(p["images"]);
    if (!list) return Invalid(sink, "images must be an array of texts");
    images = std::move(*list);
  }
  std::vector<std::string> stops;
  if (p.contains("stop")) {
    auto list = core::ReadTextList(p["stop"]);
    if (!list) return Invalid(sink, "stop must be an array of texts");
    // Empty stop strings are dropped here, which keeps the rule StopCutter depends on.
    for (auto& s : *list)
      if (!s.empty()) stops.push_back(std::move(s));
  }
  core::SamplerSettings settings;
  if (auto err = ReadSampler(p.value("sampler", core::Payload()), &settings)) return Invalid(sink, err.message());

  // The cutter cancels only this derived context. cc.Ctx stays untouched by a stop string, so the
  // check after generation can tell an outside cancellation from a normal stop.
  auto [ctx, stop] = base::WithCancel(cc.Ctx);
  StopCutter cutter(sink, std::move(stops), stop);
  SamplerPtr sampler = OwnSampler(Model->BuildGenStyle(settings));
  if (!sampler) return Invalid(sink, "no sampler could be built");
  auto err = Model->GenerateX(ctx, std::string(prompts::kModeDefault), images, *messages, &cutter, cc.MaxToken,
                              sampler.get());
  // Comes before any report, so text held as a possible stop is delivered even when the run failed
  // or was cancelled, and precedes OnFinish.
  cutter.Flush();
  if (err) {
    sink->OnError(err);
    return err;
  }
  // If a stop string had already completed the answer, a cancellation from outside no longer turns
  // it into a failure.
  if (cc.Ctx.Cancelled() && !cutter.Stopped()) {
    auto cancelled = base::Error::New(kChatCancelled);
    sink->OnError(cancelled);
    return cancelled;
  }
  // Other sinks simply get no finish. A stop string outranks the token limit: with both, the
  // reason is "stop".
  if (auto* chat = dynamic_cast<ChatSink*>(sink)) {
    const auto& u = cutter.Usage();
    chat->OnFinish({u.limit && !cutter.Stopped() ? "length" : "stop", u.prompt_tokens, u.completion_tokens});
  }
  return {};
}

}  // namespace capabilities
