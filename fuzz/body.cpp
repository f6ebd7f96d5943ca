// Request bodies of every decodable type into the request records, the way
// ValidBody meets them: first byte picks the content type, the rest is the body.
#include "web/http/request.h"
#include "web/http/response.h"
#include "web/requests/records.h"

namespace {

const char* const kTypes[] = {"application/json", "text/javascript; charset=utf-8", "text/xml", "application/xml",
                              "application/x-www-form-urlencoded", "text/plain"};

template <typename T>
void Try(const std::string& type, const std::string& body) {
  http::Request req(http::RequestHead{"POST", "/api/x", {{"Content-Type", type}}, {}}, body);
  http::Response w;
  T rec;
  (void)requests::ValidBody(w, req, &rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string type = kTypes[data[0] % (sizeof kTypes / sizeof *kTypes)];
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Try<requests::ChatRequest>(type, body);
  Try<requests::B62>(type, body);
  Try<requests::GenImg>(type, body);
  Try<requests::KrPen>(type, body);
  Try<requests::Base64File>(type, body);
  return 0;
}
