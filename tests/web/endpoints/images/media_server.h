#pragma once
// One real application per test binary, for the image and PDF endpoints: the
// application object with the engine on the tiny models (one worker, two
// threads) and the whole registry, served on a free loopback port with the
// api/tool routes. The model ends every answer at once, so calls with the
// full output limit stay short. The payloads that reach pdf_question are recorded.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/interfaces/payload.h"
#include "web/http/http.h"

namespace mediatest {

struct Reply {
  int status = 0;
  std::string body;
  std::vector<nlohmann::json> lines;  // the body's JSON lines
  std::string content;                // "content" of every line, joined
};

class MediaServer {
 public:
  static MediaServer& Get();
  const std::string& CacheDir() const { return cache_dir_; }
  int Port() const { return port_; }
  Reply Post(const std::string& path, const httplib::MultipartFormDataItems& items);
  Reply PostRaw(const std::string& path, const std::string& body, const std::string& type);
  // Payloads pdf_question was called with, oldest first.
  std::vector<core::Payload> QuestionPayloads();
  // Names in the application directory that contain `part`.
  std::vector<std::string> CacheFilesWith(const std::string& part) const;

  struct Impl;

 private:
  MediaServer() = default;
  std::string cache_dir_;
  int port_ = 0;
  Impl* impl_ = nullptr;
};

}  // namespace mediatest
