#pragma once
// Tiny random models written by tests/models/make_models.py at build time
// (target zaru_test_models). All text models share the llama SPM tokenizer
// (32000 tokens, byte fallback), 128 wide, 4 heads, one layer, n_ctx_train 32768.
#include <string>

namespace testmodels {

inline std::string Dir() { return std::string(ZARU_BINARY_DIR) + "/models"; }
// Never ends its answer; chatml template built in.
inline std::string Never() { return Dir() + "/tiny-never.gguf"; }
// Never ends; no built-in chat template.
inline std::string NeverNoTemplate() { return Dir() + "/tiny-never-notpl.gguf"; }
// Its first sampled token always ends the answer; chatml template.
inline std::string End() { return Dir() + "/tiny-end.gguf"; }
// Architecture hunyuan-dense, so llama_model_desc starts with "hunyuan-dense";
// never ends; chatml template.
inline std::string Hunyuan() { return Dir() + "/tiny-hunyuan.gguf"; }
// llava-style "mlp" projector (32x32 image, 16 image tokens) for the text models.
inline std::string Projector() { return Dir() + "/tiny-mmproj.gguf"; }

}  // namespace testmodels

#include <zlib.h>

#include <cstdint>
#include <fstream>

namespace testmodels {

// PNG bytes of a w x h RGB image with a colour gradient (needs zlib; link ZLIB::ZLIB).
inline std::string TinyPNG(int w = 32, int h = 32) {
  auto be32 = [](std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; i--) s.push_back(char((v >> (8 * i)) & 0xff));
  };
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    be32(out, uint32_t(data.size()));
    std::string td = std::string(type, 4) + data;
    out += td;
    be32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(td.data()), uInt(td.size()))));
  };
  std::string raw;
  for (int y = 0; y < h; y++) {
    raw.push_back(0);
    for (int x = 0; x < w; x++) {
      raw.push_back(char(x * 255 / w));
      raw.push_back(char(y * 255 / h));
      raw.push_back(char(128));
    }
  }
  uLongf zlen = compressBound(uLong(raw.size()));
  std::string z(zlen, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
  z.resize(zlen);
  std::string ihdr;
  be32(ihdr, uint32_t(w));
  be32(ihdr, uint32_t(h));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

inline void WriteTinyPNG(const std::string& path, int w = 32, int h = 32) {
  std::ofstream(path, std::ios::binary) << TinyPNG(w, h);
}

}  // namespace testmodels
