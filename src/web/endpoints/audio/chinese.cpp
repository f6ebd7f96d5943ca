/*
 * Converts Chinese text between scripts and regional forms with OpenCC and answers with an HTML
 * fragment. The handler takes text and mode from the query or the body, has the shared
 * ConverterTable convert the text, and escapes the result into a textarea. The table loads a
 * converter on the first request for its mode and reuses it afterwards.
 */
#include <opencc/SimpleConverter.hpp>

#include <array>
#include <exception>

#include "web/http/query.h"
#include "web/http/multipart.h"
#include "web/responses/htmx.h"
#include "web/endpoints/audio/routes.h"

namespace audio_endpoints {

namespace {

// These names become configuration file names in Convert, so the list also limits the table to 14
// converters.
constexpr std::array<const char*, 14> kConfigurations = {"s2t",  "t2s",  "s2tw", "tw2s", "s2hk", "hk2s", "s2twp",
                                                         "tw2sp", "t2tw", "tw2t", "t2hk", "hk2t", "t2jp", "jp2t"};

// Go's FormValue: the query, then a URL-encoded or multipart body.
std::string formValue(http::Request& r, http::Form& form, bool& parsed, const std::string& key) {
  // The body is parsed on the first call and its values are kept in form; later calls for the same
  // request must pass the same form and flag.
  if (!parsed) {
    parsed = true;
    if (r.IsMultipart()) {
      http::ParseMultipartForm(r, 32 << 20, &form);
    } else if (r.Header("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
      // The prefix test lets a charset parameter follow the type.
      std::string body;
      if (!r.ReadBody(&body, 10 << 20)) {
        for (auto& [k, v] : http::ParseQueryText(body)) form.Values.emplace(k, v);
      }
    }
  }
  // A key present in the query wins over the body, even with an empty value.
  if (r.HasQuery(key)) return r.Query(key);
  return form.Value(key);
}

}  // namespace

bool KnownConfiguration(const std::string& mode) {
  for (const char* c : kConfigurations)
    if (mode == c) return true;
  return false;
}

ConverterTable::ConverterTable() = default;
ConverterTable::~ConverterTable() = default;

int ConverterTable::Created() const {
  std::lock_guard<std::mutex> lock(mu_);
  return created_;
}

base::Error ConverterTable::Convert(const std::string& mode, const std::string& text, std::string* out) {
  // Checked before the lock and the file load, because mode comes from the client and is used to
  // build a file name.
  if (!KnownConfiguration(mode)) return base::Error::New("opencc: unknown configuration " + base::Quote(mode));
  std::shared_ptr<opencc::SimpleConverter> conv;
  {
    // Held while a converter loads, so two first requests for one mode create a single converter;
    // requests for other modes wait too.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cc_.find(mode);
    if (it != cc_.end()) {
      conv = it->second;
    } else {
      try {
        conv = std::make_shared<opencc::SimpleConverter>(mode + ".json");
      } catch (const std::exception& e) {
        // Nothing has been stored at this point, so the next request for this mode tries the load
        // again.
        return base::Error::New(std::string("opencc: ") + e.what());
      }
      cc_.emplace(mode, conv);
      ++created_;
    }
  }
  try {
    *out = conv->Convert(text);
  } catch (const std::exception& e) {
    return base::Error::New(std::string("opencc: ") + e.what());
  }
  return {};
}

std::string EscapeHTML(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Working byte by byte is fine for UTF-8, since the bytes of multibyte characters never equal
  // these ASCII signs. One pass also avoids escaping the added '&' again: "a<b" becomes "a&lt;b".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ResultFragment(const std::string& text) {
  return "<textarea id=\"result\" class=\"textarea\" rows=\"16\" readonly>" + EscapeHTML(text) + "</textarea>";
}

http::Handler Chinese(std::shared_ptr<ConverterTable> cc) {
  // Capturing the pointer by value keeps the table alive as long as the handler.
  return [cc](http::Request& r, http::Response& w) {
    http::Form form;
    bool parsed = false;
    std::string text = formValue(r, form, parsed, "text");
    std::string mode = formValue(r, form, parsed, "mode");
    std::string converted;
    base::Error err = cc->Convert(mode, text, &converted);
    if (err) {
      responses::ShowError(w, err.message());
      converted.clear();
    }
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    // Errors also answer 200 with an empty textarea, because htmx does not swap in error replies
    // by default.
    w.SetStatus(200);
    w.Write(ResultFragment(converted));
  };
}

}  // namespace audio_endpoints
