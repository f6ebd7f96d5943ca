/*
 * Turns the JSON body of a chat call into a ChatRequest, or names the first field that is wrong.
 * ParseChatRequest runs the readers one after another; each returns false as soon as a check
 * fails, and Check::fail has by then filled the BadField with the parameter path and the message.
 * Optional fields that are absent or null leave the target as it was. Messages come first, and
 * their image parts are decoded and collected in one list beside the text. Since values are stored
 * as they are read, `out` may be partly filled when the result is false.
 */
#include "web/openai/request.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "util/files/base64.h"
#include "util/files/sniff.h"

namespace openai {
namespace {

using Json = nlohmann::json;

// Collects the first failure; every check returns false once one is set.
struct Check {
  BadField* bad;
  bool fail(std::string param, std::string message) {
    bad->param = std::move(param);
    bad->message = std::move(message);
    return false;
  }
};

// JSON null counts as absent here, so clients may send null for an unset option. The pointer
// refers into `obj` and is valid only as long as that is.
const Json* field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// What the engine decodes: stb's formats by their signature, and HEIC/HEIF
// photos (an ISO media file with an image brand), which it converts first.
bool readableImage(std::string_view bytes) {
  std::string type = files::SniffContentType(bytes);
  if (type == "image/png" || type == "image/jpeg" || type == "image/gif" || type == "image/bmp") return true;
  // An ISO media file starts with a four-byte box size, then "ftyp", then the major brand, hence
  // offsets 4 and 8. The length check keeps both substr calls in range.
  if (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp") return false;
  std::string_view brand = bytes.substr(8, 4);
  for (std::string_view b : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"})
    if (brand == b) return true;
  return false;
}

// "data:image/<type>;base64,<data>" → bytes and extension.
bool readDataURL(const std::string& url, const std::string& param, ImagePart* out, Check& c) {
  constexpr std::string_view kData = "data:";
  if (url.rfind(kData, 0) != 0)
    return c.fail(param, "only data URLs (data:image/...;base64,...) are supported for images");
  size_t comma = url.find(',');
  if (comma == std::string::npos) return c.fail(param, "the data URL has no ',' before its data");
  std::string head = url.substr(kData.size(), comma - kData.size());
  // Media types and the base64 marker are case-insensitive, so only the head is lowered; the data
  // after the comma must keep its case.
  for (auto& ch : head) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  constexpr std::string_view kB64 = ";base64";
  if (head.size() < kB64.size() || head.compare(head.size() - kB64.size(), kB64.size(), kB64) != 0)
    return c.fail(param, "the data URL must be base64-encoded");
  // For "data:image/JPEG;base64,..." the head is "image/jpeg;base64", mime becomes "image/jpeg",
  // sub "jpeg" and the extension "jpg". Further parameters, as in "image/png;name=a;base64", are
  // cut off at the first semicolon.
  std::string mime = head.substr(0, head.size() - kB64.size());
  if (auto semi = mime.find(';'); semi != std::string::npos) mime.resize(semi);
  if (mime.rfind("image/", 0) != 0) return c.fail(param, "the data URL must hold an image (data:image/...)");
  std::string sub = mime.substr(6);
  std::string ext;
  // The extension ends up in a file name, so only letters and digits are kept and no slash or dot
  // gets through. "x-ms-bmp" becomes "xmsbmp", while a result that is empty or longer than 8
  // characters becomes "img".
  for (char ch : sub)
    if (std::isalnum(static_cast<unsigned char>(ch))) ext += ch;
  if (ext == "jpeg") ext = "jpg";
  if (ext == "heif") ext = "heic";
  if (ext.empty() || ext.size() > 8) ext = "img";
  auto [bytes, err] = files::Base64Decode(std::string_view(url).substr(comma + 1));
  if (err) return c.fail(param, "the image data is not valid base64: " + err.message());
  if (bytes.empty()) return c.fail(param, "the image data is empty");
  // Judged by the bytes, not by the declared type: a PNG labelled image/webp passes and keeps the
  // extension "webp".
  if (!readableImage(bytes))
    return c.fail(param, "the image data is not a picture the model reads (PNG, JPEG, GIF, BMP or HEIC)");
  out->bytes = std::move(bytes);
  out->ext = std::move(ext);
  return true;
}

// Accepts both forms of content: a plain string, or an array whose text parts are joined and whose
// images are appended to `images`. `param` is the path so far, which lets an error name a place
// such as "messages[2].content[0].type".
bool readContent(const Json& content, const std::string& param, bool user, std::string* text,
                 std::vector<ImagePart>* images, Check& c) {
  if (content.is_null()) return true;
  if (content.is_string()) {
    *text = content.get<std::string>();
    return true;
  }
  if (!content.is_array()) return c.fail(param, param + " must be a string or an array of content parts");
  for (size_t k = 0; k < content.size(); k++) {
    const Json& part = content[k];
    std::string at = param + "[" + std::to_string(k) + "]";
    if (!part.is_object()) return c.fail(at, at + " must be an object");
    const Json* type = field(part, "type");
    if (!type || !type->is_string()) return c.fail(at + ".type", at + ".type must be a string");
    if (*type == "text") {
      const Json* t = field(part, "text");
      if (!t || !t->is_string()) return c.fail(at + ".text", at + ".text must be a string");
      // Parts "a" and "b" become "a\nb". The break is added only when there is text already, so a
      // leading image or empty part causes no blank line.
      if (!text->empty()) *text += "\n";
      *text += t->get<std::string>();
    } else if (*type == "image_url") {
      if (!user) return c.fail(at, "image parts are only accepted in user messages");
      const Json* iu = field(part, "image_url");
      // Takes the object form {"url": "..."} as well as a bare string in image_url; a missing url
      // gives a null pointer, caught by the next check.
      const Json* url = iu && iu->is_object() ? field(*iu, "url") : iu;
      if (!url || !url->is_string()) return c.fail(at + ".image_url.url", at + ".image_url.url must be a string");
      ImagePart img;
      if (!readDataURL(url->get<std::string>(), at + ".image_url.url", &img, c)) return false;
      images->push_back(std::move(img));
    } else {
      return c.fail(at + ".type", "unsupported content part type '" + type->get<std::string>() +
                                      "' (text and image_url are supported)");
    }
  }
  return true;
}

bool readMessages(const Json& body, ChatRequest* out, Check& c) {
  const Json* msgs = field(body, "messages");
  if (!msgs) return c.fail("messages", "'messages' is required");
  if (!msgs->is_array()) return c.fail("messages", "'messages' must be an array");
  if (msgs->empty()) return c.fail("messages", "'messages' must contain at least one message");
  for (size_t i = 0; i < msgs->size(); i++) {
    const Json& m = (*msgs)[i];
    std::string at = "messages[" + std::to_string(i) + "]";
    if (!m.is_object()) return c.fail(at, at + " must be an object");
    const Json* role = field(m, "role");
    if (!role || !role->is_string()) return c.fail(at + ".role", at + ".role must be a string");
    std::string r = role->get<std::string>();
    if (r == "developer") r = "system";  // the newer name of the same thing
    if (r != "system" && r != "user" && r != "assistant")
      return c.fail(at + ".role", at + ".role must be one of system, user, assistant");
    core::ChatMessage msg{r, ""};
    // find is used instead of field because absent and null content are both allowed and leave the
    // message text empty, as for an assistant turn without text.
    auto it = m.find("content");
    if (it != m.end() && !readContent(*it, at + ".content", r == "user", &msg.Content, &out->images, c)) return false;
    // Images from all messages share one list in the order they appear; the message itself carries
    // only role and text.
    out->messages.push_back(std::move(msg));
  }
  return true;
}

// 2 rather than 2.0 in messages
std::string plain(double d) { return d == std::floor(d) ? std::to_string(int64_t(d)) : Json(d).dump(); }

bool readNumber(const Json& body, const char* key, double lo, double hi, const char* target, ChatRequest* out,
                Check& c) {
  const Json* v = field(body, key);
  if (!v) return true;
  if (!v->is_number()) return c.fail(key, std::string("'") + key + "' must be a number");
  double d = v->get<double>();
  // Written as a negation so that NaN, for which both comparisons are false, would be refused as
  // well.
  if (!(d >= lo && d <= hi))
    return c.fail(key, std::string("'") + key + "' must be between " + plain(lo) + " and " + plain(hi));
  out->sampler[target] = d;
  return true;
}

bool readInt(const Json& body, const char* key, int64_t lo, int64_t hi, int64_t* out, Check& c) {
  const Json* v = field(body, key);
  if (!v) return true;
  std::string name = std::string("'") + key + "'";
  // 5.0 is an integer to JSON Schema, and some clients send it so
  double d = v->is_number() ? v->get<double>() : 0.5;
  // A value that is no number has d = 0.5 and fails on its type; 5.0 passes and 5.5 does not.
  if (!v->is_number() || (v->is_number_float() && d != std::floor(d))) return c.fail(key, name + " must be an integer");
  // Compared as a double before any conversion, so a huge value such as 1e30 is refused here and
  // never reaches the cast to int64_t. The bounds passed in this code fit in 32 bits and are exact
  // as doubles.
  if (d < double(lo) || d > double(hi))
    return c.fail(key, name + " must be between " + std::to_string(lo) + " and " + std::to_string(hi));
  *out = v->is_number_float() ? int64_t(d) : v->get<int64_t>();
  return true;
}

// `key` is looked up in `obj`, while `param` is the name shown in errors; they differ for nested
// fields such as stream_options.include_usage.
bool readBool(const Json& obj, const char* key, const std::string& param, bool* out, Check& c) {
  const Json* v = field(obj, key);
  if (!v) return true;
  if (!v->is_boolean()) return c.fail(param, "'" + param + "' must be a boolean");
  *out = v->get<bool>();
  return true;
}

bool readStop(const Json& body, ChatRequest* out, Check& c) {
  const Json* v = field(body, "stop");
  if (!v) return true;
  if (v->is_string()) {
    // A single string becomes a list of one, so users of the request deal with one form only.
    out->stop.push_back(v->get<std::string>());
    return true;
  }
  if (!v->is_array()) return c.fail("stop", "'stop' must be a string or an array of strings");
  for (const auto& s : *v) {
    if (!s.is_string()) return c.fail("stop", "'stop' must be a string or an array of strings");
    out->stop.push_back(s.get<std::string>());
  }
  return true;
}

}  // namespace

bool ParseChatRequest(const std::string& body, ChatRequest* out, BadField* bad) {
  Check c{bad};
  // With exceptions switched off, a syntax error gives a discarded value that must be tested
  // before any other use.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return c.fail("", "the request body is not valid JSON");
  if (!j.is_object()) return c.fail("", "the request body must be a JSON object");
  if (!readMessages(j, out, c)) return false;
  if (!readBool(j, "stream", "stream", &out->stream, c)) return false;
  if (const Json* so = field(j, "stream_options")) {
    if (!so->is_object()) return c.fail("stream_options", "'stream_options' must be an object");
    if (!readBool(*so, "include_usage", "stream_options.include_usage", &out->include_usage, c)) return false;
  }
  // max_completion_tokens is the newer name; either may come
  for (const char* key : {"max_tokens", "max_completion_tokens"}) {
    int64_t n = 0;
    // readInt accepts null without touching n, so without this test a null would store 0 as the
    // limit.
    if (!field(j, key)) continue;
    if (!readInt(j, key, 1, std::numeric_limits<int32_t>::max(), &n, c)) return false;
    // The newer name is read last and wins: max_tokens 100 with max_completion_tokens 50 gives 50.
    out->max_tokens = n;
  }
  // one choice per call: more would be silently missing from the reply
  if (field(j, "n")) {
    int64_t choices = 0;
    // The range is wide on purpose: 0, 2 or -1 get past it and receive the clearer message below.
    if (!readInt(j, "n", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &choices, c))
      return false;
    if (choices != 1) return c.fail("n", "'n' must be 1: one choice is generated per request");
  }
  if (!readNumber(j, "temperature", 0, 2, "temp", out, c)) return false;
  if (!readNumber(j, "top_p", 0, 1, "top_p", out, c)) return false;
  if (!readNumber(j, "min_p", 0, 1, "min_p", out, c)) return false;
  if (!readNumber(j, "frequency_penalty", -2, 2, "penalty_freq", out, c)) return false;
  if (!readNumber(j, "presence_penalty", -2, 2, "penalty_present", out, c)) return false;
  int64_t n = 0;
  if (field(j, "top_k")) {
    if (!readInt(j, "top_k", 0, std::numeric_limits<int32_t>::max(), &n, c)) return false;
    // Stored as an integer, unlike the values from readNumber, which are doubles.
    out->sampler["top_k"] = n;
  }
  if (field(j, "seed")) {
    // The upper bound is 4294967295, which needs the 64-bit n; a negative seed is refused.
    if (!readInt(j, "seed", 0, std::numeric_limits<uint32_t>::max(), &n, c)) return false;
    out->sampler["seed"] = n;
  }
  return readStop(j, out, c);
}

}  // namespace openai
