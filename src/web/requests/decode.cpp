/*
 * Turns a request body into one JSON object, whatever its format, and lets the caller read typed
 * fields from it. DecodeBody picks JSON, XML or form decoding by the content type, then hands a
 * Fields view to the caller's fill function. XML and form values arrive as strings, and the view
 * is told so: Int then parses text, and Raw returns nothing. Within those two decoders the first
 * of several equal names wins. Errors are returned as values, and the JSON parser's exceptions are
 * caught and converted.
 */
#include "web/requests/decode.h"

#include <cctype>
#include <sstream>
#include <strings.h>

namespace requests {
namespace {

std::string Trim(std::string s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::string KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    // Signed, unsigned and floating values all end up here.
    default: return "number";
  }
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Error UnescapeQuery(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '+') *out += ' ';
    else if (c == '%') {
      // The length is tested before either digit is read, and the second only if the first is
      // valid. "%2F" gives 2 and 15, so 2 * 16 + 15 = 47, which is "/"; a cut-off "%2" is an
      // error.
      int h = i + 2 < in.size() ? Hex(in[i + 1]) : -1, l = h >= 0 ? Hex(in[i + 2]) : -1;
      if (h < 0 || l < 0) return base::Error::New("invalid URL escape " + base::Quote(in.substr(i, 3)));
      *out += char(h * 16 + l);
      i += 2;
    } else *out += c;
  }
  return {};
}

base::Error DecodeForm(const std::string& body, Json* out) {
  *out = Json::object();
  size_t i = 0;
  // i ends at size + 1, past the last pair. "a=1&a=2&b" gives {"a": "1", "b": ""}: the second a is
  // dropped and a name without "=" has an empty value.
  while (i <= body.size()) {
    size_t j = body.find('&', i);
    if (j == std::string::npos) j = body.size();
    std::string pair = body.substr(i, j - i);
    i = j + 1;
    if (pair.empty()) continue;
    // Pairs are split before unescaping, so an escaped "&" or "=" stays part of its value. Only
    // the first "=" separates: "k=a=b" gives k the value "a=b".
    auto eq = pair.find('=');
    std::string k, v;
    if (auto err = UnescapeQuery(pair.substr(0, eq), &k)) return err;
    if (eq != std::string::npos)
      if (auto err = UnescapeQuery(pair.substr(eq + 1), &v)) return err;
    if (!out->contains(k)) (*out)[k] = v;
  }
  return {};
}

std::string XmlText(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // CDATA content is copied without decoding entities. An unclosed section runs to the end of
    // the text; i stops on the last character of the end mark because the loop adds one more.
    if (s.compare(i, 9, "<![CDATA[") == 0) {
      size_t end = s.find("]]>", i + 9);
      if (end == std::string::npos) end = s.size();
      out += s.substr(i + 9, end - i - 9);
      i = end + 2;
      continue;
    }
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string::npos) {
      out += s[i];
      continue;
    }
    std::string ent = s.substr(i + 1, semi - i - 1);
    if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "amp") out += '&';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (!ent.empty() && ent[0] == '#') {
      // The code point is written as UTF-8 by hand. "&#233;" is 0xE9, which falls in the two-byte
      // range and becomes C3 A9.
      unsigned long cp = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X') ? std::strtoul(ent.c_str() + 2, nullptr, 16)
                                                                            : std::strtoul(ent.c_str() + 1, nullptr, 10);
      if (cp < 0x80) out += char(cp);
      else if (cp < 0x800) out += {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
      else if (cp < 0x10000) out += {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
      else out += {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
    } else {
      // An unknown entity is kept as written, with its "&" and ";".
      out += s.substr(i, semi - i + 1);
    }
    i = semi;
  }
  return out;
}

// The text of each direct child element of the root: <r><a>1</a><b>x</b></r>.
base::Error DecodeXML(const std::string& body, Json* out) {
  *out = Json::object();
  size_t i = 0;
  // Moves i past white space, declarations and comments ahead of the root. False means one of them
  // has no closing ">".
  auto skip_decl = [&] {
    for (;;) {
      while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) i++;
      if (body.compare(i, 2, "<?") == 0 || body.compare(i, 2, "<!") == 0) {
        size_t e = body.find('>', i);
        if (e == std::string::npos) return false;
        i = e + 1;
      } else return true;
    }
  };
  if (!skip_decl() || i >= body.size() || body[i] != '<') return base::Error::New("EOF");
  size_t root_end = body.find('>', i);
  if (root_end == std::string::npos) return base::Error::New("XML syntax error: unexpected EOF");
  // A self-closed root such as <r/> has no children and gives an empty object.
  if (body[root_end - 1] == '/') return {};
  i = root_end + 1;
  for (;;) {
    // Searching for the next "<" passes over any text between the children.
    size_t lt = body.find('<', i);
    if (lt == std::string::npos) return base::Error::New("XML syntax error: unexpected EOF");
    if (body.compare(lt, 2, "</") == 0) return {};  // the root closes
    if (body.compare(lt, 4, "<!--") == 0) {
      size_t e = body.find("-->", lt);
      if (e == std::string::npos) return base::Error::New("XML syntax error: unexpected EOF");
      i = e + 3;
      continue;
    }
    size_t gt = body.find('>', lt);
    if (gt == std::string::npos) return base::Error::New("XML syntax error: unexpected EOF");
    std::string tag = body.substr(lt + 1, gt - lt - 1);
    bool empty = !tag.empty() && tag.back() == '/';
    // The name ends at the first white space or slash, so attributes are dropped: <a id="1"> is
    // stored as "a".
    std::string name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
    if (empty) {
      if (!out->contains(name)) (*out)[name] = "";
      i = gt + 1;
      continue;
    }
    std::string close = "</" + name;
    size_t end = body.find(close, gt + 1);
    if (end == std::string::npos) return base::Error::New("XML syntax error: element <" + name + "> closed by nothing");
    // Nested markup is not parsed further; it stays in the value as text.
    std::string inner = body.substr(gt + 1, end - gt - 1);
    if (!out->contains(name)) (*out)[name] = XmlText(inner);
    size_t cgt = body.find('>', end);
    if (cgt == std::string::npos) return base::Error::New("XML syntax error: unexpected EOF");
    i = cgt + 1;
  }
}

}  // namespace

const Json* Fields::Find(const char* key, const char* field) const {
  if (!obj_.is_object()) return nullptr;
  // An exact match on key wins. Only then are both names compared without regard to case, and the
  // first match in the object's order is taken.
  if (auto it = obj_.find(key); it != obj_.end()) return &*it;
  for (auto it = obj_.begin(); it != obj_.end(); ++it)
    if (strcasecmp(it.key().c_str(), key) == 0 || strcasecmp(it.key().c_str(), field) == 0) return &*it;
  return nullptr;
}

base::Error Fields::TypeError(const char* key, const Json& v, const char* want) const {
  return base::Error::New("json: cannot unmarshal " + KindName(v) + " into field " + record_ + "." + key + " of type " +
                          want);
}

base::Error Fields::Text(const char* key, const char* field, std::string* out) const {
  const Json* v = Find(key, field);
  // An absent or null field leaves *out untouched, so a default set by the caller survives. Int
  // does the same.
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeError(key, *v, "string");
  *out = v->get<std::string>();
  return {};
}

base::Error Fields::Int(const char* key, const char* field, int64_t min, int64_t max, int64_t* out) const {
  const Json* v = Find(key, field);
  if (!v || v->is_null()) return {};
  int64_t n = 0;
  // Digits in a string are accepted only from XML and form bodies; in a JSON body "5" is a type
  // error.
  if (texts_ && v->is_string()) {
    std::string s = Trim(v->get<std::string>());
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old value would look like a
    // failure. The end pointer test rejects trailing text such as "12abc".
    errno = 0;
    long long x = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno == ERANGE)
      return base::Error::New("strconv.ParseInt: parsing " + base::Quote(s) + ": invalid syntax");
    n = x;
  } else if (v->is_number_integer()) {
    // An unsigned value above INT64_MAX is clamped to it, as a plain conversion could turn it
    // negative. The range test below then rejects it unless max is INT64_MAX itself.
    n = v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX : v->get<int64_t>();
  } else if (v->is_number_float()) {
    // Floating values are refused even when whole: 3.0 is an error, 3 is not.
    return base::Error::New("json: cannot unmarshal number " + v->dump() + " into field " + record_ + "." + key +
                            " of type int");
  } else {
    return TypeError(key, *v, "int");
  }
  if (n < min || n > max)
    return base::Error::New("json: cannot unmarshal number " + std::to_string(n) + " into field " + record_ + "." + key +
                            " of type int");
  *out = n;
  return {};
}

const Json* Fields::Raw(const char* key, const char* field) const {
  // Text bodies hold strings only, so a caller wanting structured JSON finds the field absent.
  if (texts_) return nullptr;
  return Find(key, field);
}

base::Error DecodeBody(http::Request& r, const char* record,
                       const std::function<base::Error(const Fields&)>& fill) {
  std::string type = r.Header("Content-Type");
  // Parameters are cut and case is ignored: "Application/JSON; charset=utf-8" becomes
  // "application/json". An unsupported type is refused before the body is read.
  type = Trim(type.substr(0, type.find(';')));
  for (auto& c : type) c = char(std::tolower(static_cast<unsigned char>(c)));
  enum { kJSON, kXML, kForm } kind;
  if (type == "application/json" || type == "text/javascript") kind = kJSON;
  else if (type == "text/xml" || type == "application/xml") kind = kXML;
  else if (type == "application/x-www-form-urlencoded") kind = kForm;
  else return base::Error::New("render: unable to automatically decode the request content type");

  std::string body;
  if (auto err = r.ReadBody(&body)) return err;
  Json obj;
  if (kind == kJSON) {
    std::istringstream in(body);
    try {
      in >> obj;  // the first value only, as a streaming decoder reads it
    } catch (const Json::parse_error& e) {
      // A blank body is reported as "EOF", to tell it from malformed JSON, which is reported with
      // its byte position.
      bool empty = body.find_first_not_of(" \t\r\n") == std::string::npos;
      return base::Error::New(empty ? "EOF" : "invalid JSON at byte " + std::to_string(e.byte));
    } catch (const Json::out_of_range&) {
      // a number too large for a double is a bad request, not a fault
      return base::Error::New("json: number out of range");
    }
    // A body of null counts as an object without fields, so fill still runs and sees them all as
    // absent.
    if (obj.is_null()) obj = Json::object();
    if (!obj.is_object())
      return base::Error::New("json: cannot unmarshal " + KindName(obj) + " into value of type rqs." + record);
  } else if (kind == kXML) {
    if (auto err = DecodeXML(body, &obj)) return err;
  } else {
    if (auto err = DecodeForm(body, &obj)) return err;
  }
  // The view and the object end with this call, so fill must copy what it needs and keep no
  // pointer obtained from Raw.
  return fill(Fields(obj, kind != kJSON, record));
}

}  // namespace requests
