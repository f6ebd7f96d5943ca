/*
 * Turns the tokens, errors and end of a model call into HTTP output. Each piece becomes one JSON
 * line through EventLine. A failed write reports an error and fires the stored stop once, while
 * later tokens may still arrive. SetStop has to come before the tokens, or a failed write has
 * nothing to stop the call with.
 */
#include "web/sinks/sinks.h"

#include <utility>

#include "core/base/log.h"
#include "core/interfaces/core_llm.h"
#include "web/responses/envelope.h"

namespace sinks {
std::string EventLine(std::string_view content) {
  return responses::EncodeJSON(responses::Json{{"content", std::string(content)}}) + "\n";
}

PageSink::PageSink(http::Response& w, http::Request& r, std::string start_prefix)
    : w_(w), r_(r), start_prefix_(std::move(start_prefix)) {
  w_.SetHeader("X-Content-Type-Options", "nosniff");
}

std::string PageSink::SPrefix() {
  if (start_prefix_.empty()) start_prefix_ = "▷ ";
  if (start_prefix_ == kNoPrefix) start_prefix_.clear();
  return start_prefix_;
}

PageSink::~PageSink() = default;

void PageSink::SetStop(base::CancelFunc stop) {
  // Copied before the move below, so a failed write can still stop the call when the watch does
  // not start.
  stop_ = stop;
  if (!hangup_.Start(r_, std::move(stop)))
    base::Eprint("PageSink: no hang-up watch; a client that hangs up is noticed at the next write");
}

void PageSink::OnToken(std::string_view piece) {
  if (w_.Write(EventLine(piece))) return;
  responses::Error(w_, r_, base::Error::New("write: the client is gone or the write time-out passed"));
  // nobody reads the rest: free the model for others
  if (stop_) std::exchange(stop_, nullptr)();
}

void PageSink::OnError(const base::Error& err) {
  // the user can shorten the prompt: not a fault of ours
  if (err.Is(core::ErrContextLengthExceeded())) return responses::BadRequest(w_, r_, err.message());
  responses::Error(w_, r_, err);
}

void PageSink::OnDone() { base::Outln("Done."); }

void CollectingPageSink::OnToken(std::string_view piece) {
  // Kept before the write, so Raw also holds pieces that the client did not get.
  Raw += piece;
  PageSink::OnToken(piece);
}

}  // namespace sinks
