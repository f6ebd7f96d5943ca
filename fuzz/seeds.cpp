// Writes the starting corpus of every fuzz target into <out>/<target>/:
//   fuzz_seeds <out>
// Seeds are made from the program's own encoders so they follow the formats
// the targets meet in use.
#include <libheif/heif.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/store/record_codec.h"
#include "media/image/codecs.h"
#include "testkit/pdf_writer.h"

namespace fs = std::filesystem;

namespace {

// Set once by main before the first Put, which builds each path from it.
fs::path g_out;

// A literal with its embedded zero bytes.
template <size_t N>
std::string Lit(const char (&s)[N]) {
  // N counts the closing NUL too, so N - 1 keeps the inner zeros and drops just that one. Building
  // the string from the bare pointer would end at the first zero, leaving nothing of a seed that
  // begins with one.
  return std::string(s, N - 1);
}

// Several seeds may share a target folder, since create_directories accepts one that exists. A
// seed of the same name from an earlier run is replaced.
void Put(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(g_out / target);
  FILE* f = std::fopen((g_out / target / name).c_str(), "wb");
  if (!f) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Pixels are four bytes, RGBA, and the products wrap at 256: at x = 7 red is 280 - 256 = 24. With
// `alpha` set, column 0 is fully transparent and opacity climbs by 60 a column until it wraps.
image::Image Picture(int w, int h, bool alpha) {
  image::Image img(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.Row(y) + 4 * x;
      p[0] = uint8_t(x * 40), p[1] = uint8_t(y * 40), p[2] = uint8_t(x ^ y), p[3] = alpha ? uint8_t(x * 60) : 255;
    }
  return img;
}

// A 2x1 GIF with a two-colour table.
std::string Gif() {
  const unsigned char b[] = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0, 255, 0, 0, 0, 0, 255,
                             0x2c, 0, 0, 0, 0, 2, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3b};
  // The length is passed explicitly because the table contains zero bytes.
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

// Returns an empty string when a step of the && chain fails, for instance when libheif has no HEVC
// encoder; main then falls back to another seed.
std::string Heic(const image::Image& src) {
  std::string out;
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  heif_image* img = nullptr;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc).code == heif_error_Ok &&
      heif_image_create(src.width, src.height, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &img).code ==
          heif_error_Ok &&
      heif_image_add_plane(img, heif_channel_interleaved, src.width, src.height, 8).code == heif_error_Ok) {
    // libheif may pad its rows, so the stride can exceed width * 4 and each row is copied on its
    // own.
    int stride = 0;
    uint8_t* p = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    for (int y = 0; y < src.height; y++) std::copy_n(src.Row(y), src.width * 4, p + y * stride);
    heif_encoder_set_lossy_quality(enc, 50);
    if (heif_context_encode_image(ctx, img, enc, nullptr, nullptr).code == heif_error_Ok) {
      // libheif hands the file over through this callback; `u` is the `&out` given to
      // heif_context_write, so the bytes collect in the result.
      heif_writer w{1, [](heif_context*, const void* d, size_t n, void* u) {
                      static_cast<std::string*>(u)->append(static_cast<const char*>(d), n);
                      return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                    }};
      heif_context_write(ctx, &w, &out);
    }
  }
  // Both pointers start null, so a chain that stopped early releases only what it had made.
  if (img) heif_image_release(img);
  if (enc) heif_encoder_release(enc);
  heif_context_free(ctx);
  return out;
}

// Multipart events for fuzz_multipart: 0 = part header, 1 = data chunk, 2 = raw bytes.
std::string Part(const std::string& name, const std::string& file, const std::string& type,
                 const std::vector<std::string>& chunks) {
  std::string ev;
  ev += char(0);
  ev += char(name.size()), ev += name;
  ev += char(file.size()), ev += file;
  ev += char(type.size()), ev += type;
  // A chunk is the event byte, one length byte, then the data: "zz" becomes 1, 2, 'z', 'z'. One
  // byte of length limits a chunk to 255 bytes.
  for (auto& c : chunks) ev += char(1), ev += char(c.size()), ev += c;
  return ev;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <out>\n");
    return 2;
  }
  g_out = argv[1];

  Put("record_codec", "model", store::EncodeModelFile({"/m/a.gguf", "/m/proj.gguf", "/m/w.bin"}));
  Put("record_codec", "model-partial", store::EncodeModelFile({"/m/only.gguf", "", ""}));
  Put("record_codec", "diffusion", store::EncodeDiffusionFile({"/d/m", "/d/vae", "/d/llm"}));
  Put("record_codec", "other-type-id",
      store::EncodeTextRecord({"ModelFile", {"Extra", "GGUF"}}, {"x", "/m/b.gguf"}, 70));

  // first byte picks the content type: 0 json, 2 xml, 4 form
  Put("body", "json", std::string(1, '\0') + R"({"message":"hi","more":[{"role":"user","content":"a"}],"input":"abc","action":1,"width":64})");
  // The same kinds of keys with unexpected JSON values: a number for text, an object for a list, a
  // string for a number, and null.
  Put("body", "json-kinds", std::string(1, '\0') + R"({"Message":5,"more":{"x":[1,2]},"action":"2","kr_text":null})");
  Put("body", "xml", std::string(1, '\2') + "<HunYuan><message>hi &amp; bye</message><action>2</action></HunYuan>");
  Put("body", "form", std::string(1, '\4') + "message=hi+there&input=%41%42&action=1&width=10&height=x");

  Put("multipart", "two-files", std::string(1, char(8)) + Part("files", "a.png", "image/png", {"0123456789", "abc"}) +
                                    Part("files", "../../b.txt", "text/plain", {std::string(40, 'x')}) +
                                    Part("question", "", "", {"what", "?"}));
  // The first byte sets the memory threshold to 0. The last byte starts a raw event with nothing
  // behind it, so its length reads as 0 and the target leaves out the closing boundary.
  Put("multipart", "broken", std::string(1, char(0)) + Part("f", "x.bin", "", {"zz"}) + std::string(1, char(2)));

  Put("sniff", "html", "<!DOCTYPE html><html><body>x</body></html>");
  Put("sniff", "xml", "\xef\xbb\xbf<?xml version=\"1.0\"?><a/>");
  Put("sniff", "pdf", "%PDF-1.7\n");
  // The literal is split after \x18 because the 'f' of "ftyp" is a hex digit and would be read as
  // part of the escape.
  Put("sniff", "mp4", Lit("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"));
  Put("sniff", "utf16", "\xff\xfe" "a\0b\0");
  Put("sniff", "binary", Lit("\x00\x01\x02\x1b"));

  // The target multiplies the first byte by 37, so 3 asks for 111 lines of a text with four
  // newlines and an unfinished line.
  Put("tail", "lines", std::string(1, char(3)) + "one\ntwo\nthree\nfour\nunfinished");
  Put("tail", "blocks", std::string(1, char(1)) + std::string(5000, 'a') + "\n" + std::string(4100, 'b') + "\n");

  Put("base62_64", "b62", "helloWorld09");
  Put("base62_64", "b64", "aGVsbG8gd29ybGQ=\r\n");
  Put("base62_64", "utf8", "\xe4\xbd\xa0\xe5\xa5\xbd");

  // JPEG has no alpha channel, so its picture is opaque; the other two vary in opacity.
  std::string png, jpeg, webp;
  (void)image::EncodePNG(Picture(7, 5, true), 9, &png);
  (void)image::EncodeJPEG(Picture(9, 3, false), 60, &jpeg);
  (void)image::EncodeWebP(Picture(4, 4, true), 50, &webp);
  Put("image", "png", png);
  Put("image", "jpeg", jpeg);
  Put("image", "webp", webp);
  Put("image", "gif", Gif());

  std::string heic = Heic(Picture(16, 16, false));
  // The PNG stands in so that the target has a starting file even without a HEIC encoder.
  Put("heic", "photo", heic.empty() ? png : heic);

  testkit::PdfPage text;
  text.lines = {"Hello PDF", "second line"};
  testkit::PdfPage cjk;
  cjk.cjk = U"\u4f60\u597d";
  Put("pdf", "text", testkit::MakePdf({text}));
  // Four pages match the target's limit of four page reads, so each kind of page gets its text
  // extracted.
  Put("pdf", "pages", testkit::MakePdf({text, cjk, testkit::ScannedPage(8, 8), testkit::PdfPage{}}));

  // The first byte picks the template, here index 0, chatml. The rest splits at zeros into five
  // texts: the prompt, a user turn, an assistant turn, then the role and content of a last turn.
  Put("prompts", "texts", Lit("\0what is this?\0earlier question\0earlier answer\0system\0hello"));
  Put("prompts", "chinese", std::string("\x01") + "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c" + std::string(1, '\0') +
                                "Chinese" + std::string(1, '\0') + "English");
  // The fifth text is also tried as a template itself, hence the template syntax in it.
  Put("prompts", "template-text", Lit("\x03q\0a\0b\0c\0<|im_start|>{{ messages }}"));
  return 0;
}
