// Request bodies of every decodable type into the request records, the way
// ValidBody meets them: first byte picks the content type, the rest is the body.
#include "eatx/request.h"
#include "eatx/response.h"
#include "rqs/records.h"

namespace {

const char* const kTypes[] = {"application/json", "text/javascript; charset=utf-8", "text/xml", "application/xml",
                              "application/x-www-form-urlencoded", "text/plain"};

template <typename T>
void Try(const std::string& type, const std::string& body) {
  httplib::Request raw;
  raw.method = "POST";
  raw.path = "/api/x";
  raw.set_header("Content-Type", type);
  raw.body = body;
  eatx::Request req(raw, nullptr);
  eatx::Response w;
  T rec;
  (void)rqs::ValidBody(w, req, &rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string type = kTypes[data[0] % (sizeof kTypes / sizeof *kTypes)];
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Try<rqs::HunYuan>(type, body);
  Try<rqs::B62>(type, body);
  Try<rqs::GenImg>(type, body);
  Try<rqs::KrPen>(type, body);
  Try<rqs::Base64File>(type, body);
  return 0;
}
