#pragma once
// Audio and Chinese-text endpoints of the api/tool group: POST /text_to_mp3
// (speech synthesis, then MP3 for download), /mp3_to_text (an upload
// transcribed by audio_extract, streamed as JSON lines) and /Chinese
// (simplified/traditional conversion answering an htmx fragment); and their
// pages. Handlers run concurrently on the request threads.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/error.h"
#include "core/interfaces/app.h"
#include "web/http/router.h"

namespace opencc {
class SimpleConverter;
}

namespace audio_endpoints {

// The OpenCC configurations accepted by /Chinese.
bool KnownConfiguration(const std::string& mode);

// Converters by configuration name, each created on first use and kept for
// the life of the table. Safe from any thread: lookups and insertions hold
// one lock; conversions run outside it.
class ConverterTable {
 public:
  ConverterTable();
  ~ConverterTable();
  // Converts with the converter of `mode`; an unknown name never loads a file.
  base::Error Convert(const std::string& mode, const std::string& text, std::string* out);
  // How many converters were created so far.
  int Created() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<opencc::SimpleConverter>> cc_;
  int created_ = 0;
};

// &, ', <, >, " as &amp; &#39; &lt; &gt; &#34;.
std::string EscapeHTML(const std::string& text);
// <textarea id="result" ...>escaped text</textarea>
std::string ResultFragment(const std::string& text);

// The handlers; `cc` is the converter table shared by all /Chinese requests.
http::Handler TextToMP3(core::App& app);
http::Handler MP3ToText(core::App& app);
http::Handler Chinese(std::shared_ptr<ConverterTable> cc);

// POST /text_to_mp3, /mp3_to_text, /Chinese on the current (api/tool) router.
void Register(http::Router& r, core::App& app);
// GET /t/text-to-mp3.html, /t/mp3-to-text.html, /t/chinese.html.
void RegisterPages(http::Router& r, core::App& app);

// Characters the text-to-MP3 page accepts; longer texts are refused.
inline constexpr int kMaxText = 5000;

}  // namespace audio_endpoints
