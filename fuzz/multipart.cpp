// Multipart parts as httplib hands them over (headers, then data in chunks of
// any size) into the form builder with a small memory threshold, so parts
// spill to disk. Checks: every stored file reads back at its size, a stored
// copy lands inside its folder, and no spilled file outlives its form.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "web/http/multipart.h"

namespace {

std::string g_tmp, g_cache;

size_t CountFiles(const std::string& dir) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, n++;
  return n;
}

struct Cursor {
  const uint8_t* p;
  size_t n;
  bool Empty() const { return n == 0; }
  uint8_t Byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  std::string Take(size_t len) {
    len = std::min(len, n);
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len, n -= len;
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char t[] = "/tmp/fuzz-multipart-XXXXXX";
  g_tmp = mkdtemp(t);
  g_cache = g_tmp + "/cache";
  std::filesystem::create_directory(g_tmp + "/spill");
  std::filesystem::create_directory(g_cache);
  setenv("TMPDIR", (g_tmp + "/spill").c_str(), 1);
  std::atexit([] { std::filesystem::remove_all(g_tmp); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cursor in{data, size};
  int64_t max_memory = in.Byte() % 64;
  std::string events = in.Take(in.n);

  httplib::Request raw;
  raw.method = "POST";
  raw.set_header("Content-Type", "multipart/form-data; boundary=x");
  httplib::ContentReader reader(
      [](httplib::ContentReceiver) { return false; },
      [&](httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
        Cursor ev{reinterpret_cast<const uint8_t*>(events.data()), events.size()};
        while (!ev.Empty()) {
          switch (ev.Byte() % 3) {
            case 0: {
              httplib::MultipartFormData part;
              part.name = ev.Take(ev.Byte() % 8);
              part.filename = ev.Take(ev.Byte() % 16);
              part.content_type = ev.Take(ev.Byte() % 8);
              if (!header(part)) return false;
              break;
            }
            case 1: {
              std::string chunk = ev.Take(ev.Byte());
              if (!receiver(chunk.data(), chunk.size())) return false;
              break;
            }
            default: return false;  // a broken body
          }
        }
        return true;
      });
  {
    http::Request req(raw, &reader);
    http::Form form;
    if (!http::ParseMultipartForm(req, max_memory, &form)) {
      for (auto& [name, fh] : form.FileParts) {
        std::string bytes;
        if (fh->ReadAll(&bytes) || int64_t(bytes.size()) != fh->Size) std::abort();
        auto [path, err] = http::CacheFile(*fh, g_cache);
        if (!err) {
          if (std::filesystem::path(path).parent_path() != g_cache) std::abort();
          std::filesystem::remove(path);
        }
      }
    }
  }
  if (CountFiles(g_tmp + "/spill") != 0 || CountFiles(g_cache) != 0) std::abort();
  return 0;
}
