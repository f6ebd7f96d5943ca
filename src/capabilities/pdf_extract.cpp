/*
 * Turns a PDF into a stream of tokens. PDFExtractCab::Run reads the file once, counts the pages on
 * one pool instance, then reopens the same bytes for each batch and walks the pages in order.
 * extractSinglePageText yields trimmed text and, when that is too short, the path of a rendered
 * picture, which Run passes to the model in place of the text. File, document and extraction
 * errors end the run; a recognition error is reported and the next page follows.
 */
#include "capabilities/pdf_extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>

#include "capabilities/frame.h"
#include "capabilities/schema.h"
#include "media/budget/limits.h"
#include "media/image/codecs.h"
#include "media/image/file_bytes.h"
#include "media/pdf/pool.h"
#include "capabilities/extract_image_text.h"

namespace capabilities {

namespace {

// Length of the white-space character at s[i], or 0.
size_t SpaceAt(const std::string& s, size_t i) {
  unsigned char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](std::string_view w) { return s.compare(i, w.size(), w) == 0 ? w.size() : 0; };
  static const std::string_view kWide[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                           "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto w : kWide)
    if (size_t n = at(w)) return n;
  // U+2000 .. U+200A
  if (i + 2 < s.size() && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8A)
    return 3;
  return 0;
}

// Length of the white-space character ending at s[end-1], or 0.
size_t SpaceBefore(const std::string& s, size_t end) {
  // The length is unknown from the end, so 1 to 3 are tried and must match exactly. For text
  // ending in E3 80 80, n = 1 and n = 2 start on a continuation byte and give 0; n = 3 gives 3.
  for (size_t n = 1; n <= 3 && n <= end; ++n)
    if (SpaceAt(s, end - n) == n) return n;
  return 0;
}

// A new empty file "zaru-pdf-<random number>.png" in the temporary folder.
base::Error CreateTempPNG(std::string* path, int* fd) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string p = (dir / ("zaru-pdf-" + std::to_string(rng() % 10000000000ULL) + ".png")).string();
    // O_EXCL refuses a name that already exists, so no other file is overwritten. Only that
    // collision (EEXIST) draws a new number, at most 100 times.
    int f = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f >= 0) {
      *path = p;
      *fd = f;
      return {};
    }
    if (errno != EEXIST) return image::PathError("open", p, errno);
  }
  return base::Error::New("pdf: could not create a temporary file");
}

// Writes `img` as PNG into a new temporary file; empty on any failure.
std::string SavePageImage(const image::Image& img) {
  std::string png;
  if (image::EncodePNG(img, image::kPNGDefaultCompression, &png)) return "";
  std::string path;
  int fd = -1;
  if (CreateTempPNG(&path, &fd)) return "";
  bool ok = true;
  // write() may accept only part of the buffer, so off advances by what was taken. EINTR repeats
  // the same range, and a result of 0 counts as failure.
  for (size_t off = 0; ok && off < png.size();) {
    ssize_t n = ::write(fd, png.data() + off, png.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<size_t>(n);
  }
  // close() stands first so the descriptor is released even after a failed write; its own error
  // also discards the file.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    return "";
  }
  return path;
}

// Removes a page's temporary image however the page ends.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::string TrimSpace(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = SpaceAt(s, b);
    if (!n) break;
    b += n;
  }
  // Stopping at b covers all-blank text, where b already equals e and the result is empty. For "\t
  // hi\n", b is 2 and e drops from 5 to 4, leaving "hi".
  while (e > b) {
    size_t n = SpaceBefore(s, e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

base::Error extractSinglePageText(pdf::Instance* inst, pdf::DocRef doc, int index, std::string* text,
                                  std::string* image, const base::Context& ctx) {
  image->clear();
  pdf::PageRef page;
  // A page that does not load makes the text step below fail with its reason.
  const bool loaded = !inst->LoadPage(doc, index, &page);
  struct Closer {
    pdf::Instance* inst;
    pdf::PageRef page;
    bool loaded;
    ~Closer() {
      if (loaded) inst->ClosePage(page);
    }
  } closer{inst, page, loaded};
  std::string raw;
  if (auto err = inst->GetPageText(doc, index, &raw)) return err;
  *text = TrimSpace(raw);
  // The limit counts bytes, not characters: three CJK characters of 3 bytes make 9 and trigger
  // rendering, four make 12 and do not.
  if (text->size() < kPDFMinTextBytes) {
    // The model shrinks the picture anyway: a giant page is rendered at a
    // lower DPI instead of at gigapixels.
    pdf::PageSize size;
    const int64_t most = std::min(kPDFOCRPixels, budget::Current().pixels);
    // A page whose size cannot be read gets dpi 0, which skips rendering and leaves the short text
    // as the result.
    const int dpi = inst->GetPageSize(doc, index, &size) ? 0 : pdf::FitDPI(size, kPDFOCRDPI, most);
    image::Image img;
    if (dpi > 0 && !inst->RenderPageInDPI(doc, index, dpi, false, &img, ctx)) *image = SavePageImage(img);
  }
  return {};
}

core::Payload PDFExtractCab::InputSchema() { return SchemaFor(Name()); }

base::Error PDFExtractCab::Run(const CapContext& cc, core::TokenSink* sink) {
  DoneGuard done(sink);
  auto fail = [&](base::Error err) {
    sink->OnError(err);
    return err;
  };
  auto path = core::ReadText(cc.Payload, "path");
  if (!path) return Invalid(sink, "missing 'path' parameter");
  const bool ocr = core::TextOr(cc.Payload, "scene") != "Q";

  auto bytes = std::make_shared<std::string>();
  if (auto err = image::ReadFileBytes(*path, bytes.get())) return fail(base::Wrap("get pdfBytes failed: %v", err));
  std::shared_ptr<const std::string> pdf = std::move(bytes);

  std::unique_ptr<pdf::Instance> inst;
  if (auto err = pdf::GetInstance(&inst)) return fail(base::Wrap("gpdfx.GetInstance failed: %v", err));
  pdf::DocRef doc;
  if (auto err = inst->OpenDocument(pdf, &doc)) return fail(base::Wrap("pdf.OpenDocument failed: %v", err));
  // The instance closes whatever is still open when it goes back to the pool.
  int count = 0;
  if (auto err = inst->GetPageCount(doc, &count)) return fail(base::Wrap("pdf.GetPageCount failed: %v", err));
  if (auto err = pdf::CheckPageCount(count, budget::Current().pdf_pages)) return fail(err);

  // With 45 pages the batches start at 0, 20 and 40, and the last one holds 5.
  for (int start = 0; start < count && !cc.Ctx.Cancelled(); start += kPDFBatchPages) {
    std::unique_ptr<pdf::Instance> batch;
    if (auto err = pdf::GetInstance(&batch)) return fail(base::Wrap("pdfx.GetInstance failed: %v", err));
    pdf::DocRef bdoc;
    if (auto err = batch->OpenDocument(pdf, &bdoc)) return fail(base::Wrap("pdfx.OpenDocument failed: %v", err));
    for (int i = start; i < count && i < start + kPDFBatchPages; ++i) {
      if (cc.Ctx.Cancelled()) return {};
      std::string text;
      // Declared inside the loop so the picture is deleted before the next page, and also on the
      // error return below.
      TempFile image;
      if (auto err = extractSinglePageText(batch.get(), bdoc, i, &text, &image.path, cc.Ctx))
        return fail(base::Wrap("extractPageText failed: %v", err));
      sink->OnToken("**第 " + std::to_string(i + 1) + " 页**\n");
      // A picture replaces the few bytes of text: recognition supplies the page, and with scene
      // "Q" nothing stands between heading and blank lines. If rendering failed, the path is empty
      // and the short text is sent.
      if (!image.path.empty()) {
        if (ocr) {
          if (auto err = capabilities::ExtractImageText(cc.Ctx, Model, image.path, sink, cc.MaxToken)) sink->OnError(err);
        }
      } else {
        sink->OnToken(text);
      }
      sink->OnToken("\n\n");
    }
  }
  return {};
}

}  // namespace capabilities
