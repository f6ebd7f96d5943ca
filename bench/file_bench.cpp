// PDF text and long-image conversion against poppler, picture conversion
// against cwebp and ImageMagick.
#include <png.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "bench/bench.h"
#include "capabilities/pdf_extract.h"
#include "media/image/codecs.h"
#include "media/image/file_bytes.h"
#include "media/image/convert.h"
#include "web/endpoints/pdf/long_image.h"

namespace bench {
namespace {

// Run's outcome is read from this sink alone: the runner takes an empty `error` and a positive
// page count as success.
class CountSink : public core::TokenSink {
 public:
  void OnDone() override {}
  void OnError(const base::Error& e) override { error = e.message(); }
  std::string SPrefix() override { return ""; }
  void OnToken(std::string_view piece) override {
    // Counts a page when a piece begins with the page heading. This relies on the heading arriving
    // at the start of a piece; a heading in the middle of one is not counted.
    if (piece.rfind("**第 ", 0) == 0) pages++;
  }
  int pages = 0;
  std::string error;
};

// Runs `f` `reps` times and gives the median wall time in seconds. The first failing run ends the
// measurement with -1, so callers must test for a positive result before dividing by it.
template <class F>
double MedianTime(int reps, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < reps; i++) {
    auto t0 = Clock::now();
    if (!f()) return -1;
    t.push_back(Seconds(t0, Clock::now()));
  }
  std::sort(t.begin(), t.end());
  // Three runs give index 1, the middle one, so a single slow run does not shift the figure. For
  // an even count this is the upper of the two middle values.
  return t[t.size() / 2];
}

// Width and height from a PNG file's header.
bool PNGSize(const std::string& path, int* w, int* h) {
  std::string d;
  // 24 bytes is the least that holds both numbers: 8 of signature, 4 of chunk length, 4 of chunk
  // type, then width at 16 and height at 20, four bytes each.
  if (image::ReadFileBytes(path, &d) || d.size() < 24) return false;
  auto be32 = [&](size_t at) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise
    // turn negative and spoil the upper bits. The bytes 00 00 04 D2 give 4 * 256 + 210 = 1234.
    return int(uint8_t(d[at]) << 24 | uint8_t(d[at + 1]) << 16 | uint8_t(d[at + 2]) << 8 | uint8_t(d[at + 3]));
  };
  *w = be32(16);
  *h = be32(20);
  return true;
}

// libpng calls this for each block of output. The io pointer is the string that LibpngLevel9
// registered, so the PNG grows in memory and no disk time enters the measurement.
void PngWrite(png_structp png, png_bytep d, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(d), n);
}

// The reference encoder: libpng's defaults (every filter, the least sum of
// absolute differences per row) at zlib level 9; RGB for opaque pictures.
bool LibpngLevel9(const image::Image& img, std::string* out) {
  out->clear();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) return false;
  const bool opaque = img.Opaque();
  // Built before setjmp on purpose: a libpng error jumps back there, and a vector constructed
  // after that point would be skipped over without its destructor running.
  std::vector<uint8_t> rgb(size_t(img.width) * 3);
  // libpng reports errors by longjmp to this point, where setjmp then returns nonzero. Both
  // structs are released here, and `out` may hold part of a picture, so it counts only when the
  // function returns true.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, PngWrite, nullptr);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, img.width, img.height, 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < img.height; ++y) {
    const uint8_t* row = img.Row(y);
    if (opaque) {
      // Packs four-byte pixels into three by dropping the alpha byte, which carries nothing in an
      // opaque picture. One row buffer is reused because libpng is done with a row when
      // png_write_row returns.
      for (int x = 0; x < img.width; ++x) std::memcpy(&rgb[x * 3], row + x * 4, 3);
      row = rgb.data();
    }
    png_write_row(png, const_cast<uint8_t*>(row));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::string TempDir() {
  char tmpl[] = "/tmp/zaru-bench-files-XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "/tmp";
}

}  // namespace

// pdf TEXT_PDF SHORT_PDF LONG_PDF DPI LONG_PAGES
int RunPdf(const std::vector<std::string>& a) {
  if (a.size() < 5) return 2;
  const std::string dir = TempDir();
  const int dpi = std::stoi(a[3]);

  capabilities::PDFExtractCab cab(nullptr);  // scene "Q" never asks the model
  int pages = 0;
  // One full extraction with a fresh context and sink, so no count carries over between runs. A
  // run that yields no pages counts as failed, which also keeps the page rate from being zero.
  auto extract = [&] {
    capabilities::CapContext cc;
    cc.Payload = {{"path", a[0]}, {"scene", "Q"}};
    CountSink sink;
    cab.Run(cc, &sink);
    if (!sink.error.empty()) std::fprintf(stderr, "pdf_extract: %s\n", sink.error.c_str());
    pages = sink.pages;
    return sink.error.empty() && pages > 0;
  };
  extract();  // starts the library
  double ours = MedianTime(3, extract);
  // The peer's time includes starting a shell and the tool, while ours is a call in this process.
  double peer = MedianTime(3, [&] { return Shell("pdftotext '" + a[0] + "' '" + dir + "/out.txt'") == 0; });
  // A failed side is -1 and drops the row. The ratio is peer time over ours, so above 1 means ours
  // is faster: 0.6 s against 0.2 s gives 3.
  if (ours > 0 && peer > 0)
    Row("pdf_extract scene Q vs pdftotext, " + std::to_string(pages) + " text pages (pages/s)",
        Fmt(pages / ours, "pages/s", 1), Fmt(pages / peer, "pages/s", 1), peer / ours, "info");

  // The time against the peer on the short document (ImageMagick's pixel
  // cache refuses the 40-page result), the memory on the long one.
  const std::string out = dir + "/long.png";
  long long peak = 0;
  // Converts one PDF and records how far resident memory rose. The file is read before the peak is
  // reset, so its bytes belong to the base and not to the growth. `peak` keeps the largest rise
  // over the runs.
  auto longImage = [&](const std::string& path) {
    auto pdf = std::make_shared<std::string>();
    if (auto err = image::ReadFileBytes(path, pdf.get())) return false;
    ResetPeakRSS();
    const long long base = CurrentRSS();
    if (auto err = pdf_endpoints::convertPDFToLong(pdf, dpi, dir, base::Context::Background(), out)) {
      std::fprintf(stderr, "pdf2long: %s\n", err.message().c_str());
      return false;
    }
    peak = std::max(peak, PeakRSS() - base);
    return true;
  };
  ours = MedianTime(3, [&] { return longImage(a[1]); });
  // Old page files are removed first, because `convert` joins whatever matches p-*.png and
  // leftovers would lengthen the picture.
  peer = MedianTime(3, [&] {
    return Shell("rm -f '" + dir + "'/p-*.png && pdftoppm -r " + std::to_string(dpi) + " -png '" + a[1] + "' '" + dir +
                 "/p' && convert '" + dir + "'/p-*.png -append '" + dir + "/peer-long.png'") == 0;
  });
  int w = 0, h = 0, rendered = 0;
  // Counts the pages pdftoppm wrote. The joined results, long.png and peer-long.png, do not start
  // with "p-" and stay out of the count.
  for (const auto& e : std::filesystem::directory_iterator(dir)) rendered += e.path().filename().string().rfind("p-", 0) == 0;
  if (ours > 0 && peer > 0 && rendered > 0 && PNGSize(out, &w, &h))
    Row("pdf2long at " + std::to_string(dpi) + " dpi (" + std::to_string(w) + "x" + std::to_string(h) + ", " +
            std::to_string(rendered) + " pages) vs pdftoppm + convert -append, PNG out (s)",
        Fmt(ours, "s"), Fmt(peer, "s"), peer / ours, "peer/ours, info");
  // The short document's runs raised this shared maximum; without the reset they could hide the
  // long document's own figure.
  peak = 0;
  const double long_time = MedianTime(3, [&] { return longImage(a[2]); });
  if (long_time > 0 && PNGSize(out, &w, &h)) {
    const int pages = std::stoi(a[4]);
    // Four bytes per pixel of the whole result, shared evenly among the pages. A 1000x40000
    // picture of 40 pages is 160,000,000 bytes, or 4,000,000 per page. The page count comes from
    // the command line, so it must match the document.
    const double bitmap = 4.0 * w * h, page = bitmap / pages;
    Row("pdf2long of " + std::to_string(pages) + " pages at " + std::to_string(dpi) + " dpi (" + std::to_string(w) +
            "x" + std::to_string(h) + ", " + Fmt(long_time, "s") + "): peak memory above the start vs one page bitmap",
        Fmt(peak / 1048576.0, "MiB", 1), Fmt(page / 1048576.0, "MiB", 1), peak / page, "info");
    Row("the same peak vs the result bitmap", Fmt(peak / 1048576.0, "MiB", 1), Fmt(bitmap / 1048576.0, "MiB", 1),
        peak / bitmap, "peak < 120 MiB");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

// image PHOTO QUALITY
int RunImage(const std::vector<std::string>& a) {
  if (a.size() < 2) return 2;
  const std::string dir = TempDir();
  const int q = std::stoi(a[1]);
  std::string data;
  if (auto err = image::ReadFileBytes(a[0], &data)) return 1;
  for (const std::string fmt : {"webp", "png"}) {
    std::string out, got;
    // ConvertImage returns an error that is true on failure, hence the negation. `out` keeps the
    // last run's bytes, which the size figures below use.
    double ours = MedianTime(3, [&] { return !image::ConvertImage(fmt, data, q, &out, &got); });
    const std::string dst = dir + "/peer." + fmt;
    // The quality setting reaches only cwebp; the PNG command has no such option.
    const std::string cmd = fmt == "webp" ? "cwebp -quiet -q " + std::to_string(q) + " '" + a[0] + "' -o '" + dst + "'"
                                          : "convert '" + a[0] + "' '" + dst + "'";
    double peer = MedianTime(3, [&] { return Shell(cmd) == 0; });
    std::error_code ec;
    // The error_code form does not throw when the peer left no file. The value is used only after
    // the peer has succeeded.
    const auto peer_size = std::filesystem::file_size(dst, ec);
    if (ours > 0 && peer > 0)
      Row("ConvertImage to " + fmt + " vs " + (fmt == "webp" ? "cwebp" : "ImageMagick convert") + " (s; output " +
              std::to_string(out.size() / 1024) + " KiB vs " + std::to_string(peer_size / 1024) + " KiB)",
          Fmt(ours, "s"), Fmt(peer, "s"), peer / ours, fmt == "webp" ? "peer/ours, info" : "peer/ours, >= 1.5");
    if (fmt != "png") continue;
    // The size the converter promises: no larger than libpng at zlib level 9.
    image::Image img;
    std::string ref;
    if (image::decodeImage(data, &img)) continue;
    // One timed run of the encoder alone, on pixels decoded beforehand, whereas the time for
    // ConvertImage starts from the file's bytes. The size ratio below is ours over the reference,
    // so 1.01 allows one percent more.
    const double ref_time = MedianTime(1, [&] { return LibpngLevel9(img, &ref); });
    if (ref_time > 0) {
      Row("PNG encoder output vs libpng at zlib level 9, all filters (KiB)", Fmt(out.size() / 1024.0, "KiB", 0),
          Fmt(ref.size() / 1024.0, "KiB", 0), double(out.size()) / ref.size(), "<= 1.01");
      Row("ConvertImage to png vs libpng at zlib level 9 (s)", Fmt(ours, "s"), Fmt(ref_time, "s"), ref_time / ours,
          "peer/ours, info");
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace bench
