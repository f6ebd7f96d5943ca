/*
 * Streams model tokens to an HTTP response as JSON lines; a failed write is answered with an error
 * envelope and does not stop the call.
 */
#include "wps/sinks.h"

#include "base/log.h"
#include "eatxr/envelope.h"

namespace wps {

std::string EventLine(std::string_view content) {
  return eatxr::EncodeJSON(eatxr::Json{{"content", std::string(content)}}) + "\n";
}

std::string wpSink::SPrefix() {
  if (start_prefix_.empty()) start_prefix_ = "▷ ";
  if (start_prefix_ == kNoPrefix) start_prefix_.clear();
  return start_prefix_;
}

void wpSink::OnToken(std::string_view piece) {
  if (!w_.Write(EventLine(piece))) eatxr::Error(w_, r_, base::Error::New("write: the client is gone or the write time-out passed"));
}

void wpSink::OnError(const base::Error& err) { eatxr::Error(w_, r_, err); }

void wpSink::OnDone() { base::Outln("Done."); }

void qSink::OnToken(std::string_view piece) {
  // Gathered before the write, so Raw keeps the piece even when the client is gone.
  Raw += piece;
  wpSink::OnToken(piece);
}

}  // namespace wps
