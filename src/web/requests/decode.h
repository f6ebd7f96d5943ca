#pragma once
// Request-body decoding by declared content type (the part before ";"):
// JSON for application/json and text/javascript, XML for text/xml and
// application/xml, URL-encoded form for application/x-www-form-urlencoded;
// anything else fails with "render: unable to automatically decode the
// request content type". Records read their fields through Fields, which
// matches names case-insensitively (JSON key or field name), ignores unknown
// keys and reports wrong kinds.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/base/error.h"
#include "web/http/request.h"

namespace requests {

using Json = nlohmann::ordered_json;

class Fields {
 public:
  // `obj` is a JSON object; `texts` says its values came from XML or a form
  // (all strings), so numbers are parsed from text.
  Fields(const Json& obj, bool texts, std::string record) : obj_(obj), texts_(texts), record_(std::move(record)) {}

  // Each returns an error for a value of another kind; absent leaves *out.
  base::Error Text(const char* key, const char* field, std::string* out) const;
  base::Error Int(const char* key, const char* field, int64_t min, int64_t max, int64_t* out) const;
  // The raw JSON value (nullptr when absent or from XML/form).
  const Json* Raw(const char* key, const char* field) const;
  base::Error TypeError(const char* key, const Json& v, const char* want) const;

 private:
  const Json* Find(const char* key, const char* field) const;
  const Json& obj_;
  bool texts_;
  std::string record_;
};

// Reads and decodes the body, then calls `fill`. `record` names the record in
// messages.
base::Error DecodeBody(http::Request& r, const char* record, const std::function<base::Error(const Fields&)>& fill);

}  // namespace requests
