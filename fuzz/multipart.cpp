// Multipart bodies written from events (a part's head, its data, or raw
// bytes that break the framing) through the server's own multipart parser
// into the form builder with a small memory threshold, so parts spill to
// disk. Checks: every stored file reads back at its size, a stored copy lands
// inside its folder, and no spilled file outlives its form.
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

  // 0: a part's head, 1: data, 2: raw bytes; the closing boundary unless the
  // body ends on raw bytes
  std::string body;
  bool raw_end = false;
  Cursor ev{reinterpret_cast<const uint8_t*>(events.data()), events.size()};
  while (!ev.Empty()) {
    switch (ev.Byte() % 3) {
      case 0: {
        std::string name = ev.Take(ev.Byte() % 8), file = ev.Take(ev.Byte() % 16), type = ev.Take(ev.Byte() % 8);
        body += "\r\n--x\r\nContent-Disposition: form-data; name=\"" + name + "\"";
        if (!file.empty()) body += "; filename=\"" + file + "\"";
        if (!type.empty()) body += "\r\nContent-Type: " + type;
        body += "\r\n\r\n";
        raw_end = false;
        break;
      }
      case 1: body += ev.Take(ev.Byte()), raw_end = false; break;
      default: body += ev.Take(ev.Byte() % 32), raw_end = true; break;
    }
  }
  if (!raw_end) body += "\r\n--x--\r\n";
  {
    http::Request req(http::RequestHead{"POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=x"}}, {}},
                      body);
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
