// PDF text and long-image conversion against poppler, picture conversion
// against cwebp and ImageMagick.
#include <algorithm>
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

class CountSink : public core::TokenSink {
 public:
  void OnDone() override {}
  void OnError(const base::Error& e) override { error = e.message(); }
  std::string SPrefix() override { return ""; }
  void OnToken(std::string_view piece) override {
    if (piece.rfind("**第 ", 0) == 0) pages++;
  }
  int pages = 0;
  std::string error;
};

template <class F>
double MedianTime(int reps, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < reps; i++) {
    auto t0 = Clock::now();
    if (!f()) return -1;
    t.push_back(Seconds(t0, Clock::now()));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

std::string TempDir() {
  char tmpl[] = "/tmp/zaru-bench-files-XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "/tmp";
}

}  // namespace

// pdf TEXT_PDF RENDER_PDF DPI
int RunPdf(const std::vector<std::string>& a) {
  if (a.size() < 3) return 2;
  const std::string dir = TempDir();
  const int dpi = std::stoi(a[2]);

  capabilities::PDFExtractCab cab(nullptr);  // scene "Q" never asks the model
  int pages = 0;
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
  double peer = MedianTime(3, [&] { return Shell("pdftotext '" + a[0] + "' '" + dir + "/out.txt'") == 0; });
  if (ours > 0 && peer > 0)
    Row("pdf_extract scene Q vs pdftotext, " + std::to_string(pages) + " text pages (pages/s)",
        Fmt(pages / ours, "pages/s", 1), Fmt(pages / peer, "pages/s", 1), peer / ours, "info");

  auto pdf = std::make_shared<std::string>();
  if (auto err = image::ReadFileBytes(a[1], pdf.get())) return 1;
  image::Image img;
  std::string png;
  long long peak = 0;
  auto longImage = [&] {
    img = image::Image();
    png.clear();
    ResetPeakRSS();
    const long long base = CurrentRSS();
    if (auto err = pdf_endpoints::convertPDFToLong(pdf, dpi, dir, &img)) {
      std::fprintf(stderr, "pdf2long: %s\n", err.message().c_str());
      return false;
    }
    peak = PeakRSS() - base;
    // the endpoint sends a PNG, as the peer writes one
    return !image::EncodePNG(img, image::kPNGDefaultCompression, &png);
  };
  ours = MedianTime(3, longImage);
  peer = MedianTime(3, [&] {
    return Shell("rm -f '" + dir + "'/p-*.png && pdftoppm -r " + std::to_string(dpi) + " -png '" + a[1] + "' '" + dir +
                 "/p' && convert '" + dir + "'/p-*.png -append '" + dir + "/long.png'") == 0;
  });
  const double bitmap = double(img.pix.size());
  if (ours > 0 && peer > 0) {
    Row("pdf2long at " + std::to_string(dpi) + " dpi (" + std::to_string(img.width) + "x" +
            std::to_string(img.height) + ") vs pdftoppm + convert -append, PNG out (s)",
        Fmt(ours, "s"), Fmt(peer, "s"), peer / ours, "peer/ours, info");
    Row("pdf2long peak memory above the start vs the result bitmap", Fmt(peak / 1048576.0, "MiB", 1),
        Fmt(bitmap / 1048576.0, "MiB", 1), peak / bitmap, "<= 1.3");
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
    double ours = MedianTime(3, [&] { return !image::ConvertImage(fmt, data, q, &out, &got); });
    const std::string dst = dir + "/peer." + fmt;
    const std::string cmd = fmt == "webp" ? "cwebp -quiet -q " + std::to_string(q) + " '" + a[0] + "' -o '" + dst + "'"
                                          : "convert '" + a[0] + "' '" + dst + "'";
    double peer = MedianTime(3, [&] { return Shell(cmd) == 0; });
    std::error_code ec;
    const auto peer_size = std::filesystem::file_size(dst, ec);
    if (ours > 0 && peer > 0)
      Row("ConvertImage to " + fmt + " vs " + (fmt == "webp" ? "cwebp" : "ImageMagick convert") + " (s; output " +
              std::to_string(out.size() / 1024) + " KiB vs " + std::to_string(peer_size / 1024) + " KiB)",
          Fmt(ours, "s"), Fmt(peer, "s"), peer / ours, "peer/ours, info");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace bench
