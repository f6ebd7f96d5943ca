#pragma once
// HTTP token sinks: one JSON line {"content":"<piece>"} per token, pushed to
// the client at once. Use inside http::Response::Stream (so each Write is
// sent as it comes); one sink per request, used by the call's task only.
//   w.Stream([&] { sinks::PageSink sink(w, r, ""); app.RunWebCall(name, payload, max, &sink, key); });
#include <atomic>
#include <string>
#include <string_view>

#include "core/interfaces/sink.h"
#include "web/http/request.h"
#include "web/http/response.h"
#include "web/sinks/hangup.h"

namespace sinks {

// The start-prefix marker meaning "no prefix at all".
inline constexpr const char* kNoPrefix = "ᓚᘏᗢ";

class PageSink : public core::TokenSink {
 public:
  // Marks the reply nosniff: browsers then hand out the first bytes at
  // once instead of holding back a kilobyte to guess the type.
  PageSink(http::Response& w, http::Request& r, std::string start_prefix);
  ~PageSink() override;

  // "" becomes "▷ "; the marker becomes "".
  std::string SPrefix() override;
  // Writes the event line; a failed write is reported with responses::Error (the
  // call goes on).
  void OnToken(std::string_view piece) override;
  // responses::Error: a 500 envelope, or one more line once streaming; a
  // prompt too long for the context is a 400 envelope (BadRequest).
  void OnError(const base::Error& err) override;
  // "Done." on standard output; nothing to the client.
  void OnDone() override;
  void SetSP(std::string prefix) { start_prefix_ = std::move(prefix); }
  // Keeps `stop` for a failed write and watches the client's connection
  // (Request::ClientGone, a few times a second), so a client that hangs up
  // stops the call even while nothing is written.
  void SetStop(base::CancelFunc stop) override;

 protected:
  http::Response& w_;
  http::Request& r_;
  std::string start_prefix_;
  base::CancelFunc stop_;  // stops the call once the client is gone
  HangupWatch hangup_;
};

// A PageSink that keeps every token in Raw (read it after the call returns)
// and whose prefix is always "AI 回答：".
class CollectingPageSink : public PageSink {
 public:
  CollectingPageSink(http::Response& w, http::Request& r) : PageSink(w, r, "") {}
  std::string SPrefix() override { return "AI 回答："; }
  void OnToken(std::string_view piece) override;
  std::string Raw;
};

// One event line: {"content":"..."} and a newline, HTML-sensitive characters escaped.
std::string EventLine(std::string_view content);

}  // namespace sinks
