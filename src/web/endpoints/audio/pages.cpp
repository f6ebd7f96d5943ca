/*
 * Registers the audio and Chinese-text pages; the speech page also receives kMaxText, so that it
 * states the same limit that TextToMP3 enforces.
 */
#include "web/endpoints/audio/routes.h"
#include "web/pages/pages.h"

namespace audio_endpoints {

void RegisterPages(http::Router& r, core::App& app) {
  r.Get("/t/text-to-mp3.html", [&app](http::Request&, http::Response& w) {
    auto d = pages::PageData(app);
    d.set("MAXTEXT", std::to_string(kMaxText));
    pages::Render(w, "text-to-mp3.html", d);
  });
  r.Get("/t/mp3-to-text.html", pages::Page(app, "mp3-extract-text.html"));
  r.Get("/t/chinese.html", pages::Page(app, "chinese.html"));
}

}  // namespace audio_endpoints
