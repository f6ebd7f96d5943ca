/*
 * Opens PDF documents from memory and reads page counts, sizes, text and pictures from them. A
 * reference is looked up in docs_ first, without a lock since one thread uses an instance; PDFium
 * is then called with PdfiumMutex() held. That mutex is not recursive, so methods that build on
 * one another, as rendering does on the size lookup, finish the inner call before locking. Text
 * and rendering reuse a page handle kept by LoadPage or load one for the call. Results reach the
 * caller's output only on success.
 */
#include "media/pdf/instance.h"

#include <cmath>
#include <cstring>

#include "media/pdf/fpdf.h"
#include "media/pdf/library.h"
#include "media/pdf/pool.h"

namespace pdf {

// Teardown order matters: pages, then the handle, then the bytes. The struct has no destructor, so
// whoever drops an open Doc closes the first two under the lock.
struct Instance::Doc {
  FPDF_DOCUMENT handle = nullptr;
  std::shared_ptr<const std::string> bytes;  // PDFium reads from them until closed
  std::map<int, FPDF_PAGE> pages;
};

namespace {

// A page for one operation: the one LoadPage holds, else loaded for the call.
class ScopedPage {
 public:
  // Construct it after taking the PDFium lock: locals die in reverse order, so the page is closed
  // while the lock is still held. A failed load leaves get() null.
  ScopedPage(FPDF_DOCUMENT doc, const std::map<int, FPDF_PAGE>& loaded, int index) {
    auto it = loaded.find(index);
    if (it != loaded.end()) {
      page_ = it->second;
    } else {
      page_ = FPDF_LoadPage(doc, index);
      owned_ = true;
    }
  }
  ~ScopedPage() {
    if (owned_ && page_) FPDF_ClosePage(page_);
  }
  FPDF_PAGE get() const { return page_; }

 private:
  FPDF_PAGE page_ = nullptr;
  bool owned_ = false;
};

// The lead byte tells the length and each later byte carries six bits: U+20AC becomes E2 82 AC.
// Surrogates and values past U+10FFFF must be replaced by the caller.
void AppendUTF8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

base::Error PageError(int index, int count) {
  return base::Error::New("pdfium: page index " + std::to_string(index) + " out of range [0, " +
                          std::to_string(count) + ")");
}

base::Error CheckDPI(int dpi) {
  if (dpi == 0) return base::Error::New("no DPI given");
  if (dpi < 0) return base::Error::New("invalid DPI " + std::to_string(dpi));
  return {};
}

// Points to pixels, rounded up; the bitmap's stride must fit an int.
base::Error PixelSize(float width_pt, float height_pt, int dpi, int* width, int* height) {
  // A 595 x 842 point page at 150 DPI gives 1239.6 x 1754.2, so 1240 x 1755.
  const double w = std::ceil(width_pt * dpi / 72.0), h = std::ceil(height_pt * dpi / 72.0);
  // Written as a negated test so that NaN, which fails these comparisons, is rejected too; w * 4
  // is the stride in bytes.
  if (!(w >= 1 && h >= 1 && w * 4 < 2147483647.0 && h < 2147483647.0))
    return base::Error::New("pdfium: page size out of range at " + std::to_string(dpi) + " DPI");
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return {};
}

}  // namespace

Instance::Instance(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

// The PDFium lock is released before the bytes are dropped and the pool is called, so neither
// happens while other instances wait.
Instance::~Instance() {
  {
    std::lock_guard<std::mutex> lock(PdfiumMutex());
    for (auto& [id, doc] : docs_) {
      for (auto& [i, p] : doc->pages) FPDF_ClosePage(p);
      FPDF_CloseDocument(doc->handle);
    }
  }
  docs_.clear();
  if (pool_) pool_->GiveBack();
}

// The pointer is borrowed and dies with CloseDocument.
base::Error Instance::Find(DocRef ref, Doc** out) {
  auto it = docs_.find(ref.id);
  if (it == docs_.end()) return base::Error::New("pdfium: document not open in this instance");
  *out = it->second.get();
  return {};
}

base::Error Instance::OpenDocument(std::shared_ptr<const std::string> bytes, DocRef* out) {
  if (!bytes) return base::Error::New("pdfium: no document bytes");
  auto doc = std::make_unique<Doc>();
  doc->bytes = std::move(bytes);
  {
    std::lock_guard<std::mutex> lock(PdfiumMutex());
    const std::string& b = *doc->bytes;
    // An int reaches 2^31 - 1, so this is the first size that would overflow the cast below.
    if (b.size() >= (size_t{1} << 31))
      doc->handle = FPDF_LoadMemDocument64(b.data(), b.size(), nullptr);
    else
      doc->handle = FPDF_LoadMemDocument(b.data(), static_cast<int>(b.size()), nullptr);
    // Read under the same lock, before another instance's call can replace the recorded error. The
    // failed Doc is dropped and no id is used up.
    if (!doc->handle) return LastErrorLocked();
  }
  // Ids start at 1 and are not reused: a default DocRef, or one whose document was closed, finds
  // nothing.
  out->id = next_id_++;
  docs_[out->id] = std::move(doc);
  return {};
}

base::Error Instance::GetPageCount(DocRef ref, int* out) {
  Doc* doc;
  if (auto err = Find(ref, &doc)) return err;
  std::lock_guard<std::mutex> lock(PdfiumMutex());
  int n = FPDF_GetPageCount(doc->handle);
  if (n < 0) return LastErrorLocked();
  *out = n;
  return {};
}

base::Error Instance::LoadPage(DocRef ref, int index, PageRef* out) {
  Doc* doc;
  if (auto err = Find(ref, &doc)) return err;
  std::lock_guard<std::mutex> lock(PdfiumMutex());
  // Loads are not counted: a second LoadPage shares the handle, and one ClosePage ends it for
  // both.
  if (!doc->pages.count(index)) {
    FPDF_PAGE p = FPDF_LoadPage(doc->handle, index);
    if (!p) return PageError(index, FPDF_GetPageCount(doc->handle));
    doc->pages[index] = p;
  }
  *out = PageRef{ref.id, index};
  return {};
}

base::Error Instance::ClosePage(PageRef page) {
  Doc* doc;
  if (auto err = Find(DocRef{page.doc}, &doc)) return err;
  std::lock_guard<std::mutex> lock(PdfiumMutex());
  auto it = doc->pages.find(page.index);
  if (it == doc->pages.end()) return base::Error::New("pdfium: page not loaded");
  FPDF_ClosePage(it->second);
  doc->pages.erase(it);
  return {};
}

base::Error Instance::GetPageText(DocRef ref, int index, std::string* out) {
  Doc* doc;
  if (auto err = Find(ref, &doc)) return err;
  std::lock_guard<std::mutex> lock(PdfiumMutex());
  ScopedPage page(doc->handle, doc->pages, index);
  if (!page.get()) return PageError(index, FPDF_GetPageCount(doc->handle));
  FPDF_TEXTPAGE tp = FPDFText_LoadPage(page.get());
  if (!tp) return base::Error::New("pdfium: could not load the page text");
  std::string text;
  int n = FPDFText_CountChars(tp);
  for (int i = 0; i < n; ++i) {
    uint32_t c = FPDFText_GetUnicode(tp, i);
    // Characters outside the BMP arrive as two UTF-16 halves.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
      uint32_t lo = FPDFText_GetUnicode(tp, i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // The halves D83D DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
        AppendUTF8(&text, 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // A half without its partner has no UTF-8 form and becomes U+FFFD.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    AppendUTF8(&text, c);
  }
  // Comes before the page itself, which ScopedPage may close on return.
  FPDFText_ClosePage(tp);
  *out = std::move(text);
  return {};
}

base::Error Instance::GetPageSize(DocRef ref, int index, PageSize* out) {
  Doc* doc;
  if (auto err = Find(ref, &doc)) return err;
  std::lock_guard<std::mutex> lock(PdfiumMutex());
  FS_SIZEF size{};
  if (!FPDF_GetPageSizeByIndexF(doc->handle, index, &size)) return PageError(index, FPDF_GetPageCount(doc->handle));
  *out = PageSize{size.width, size.height};
  return {};
}

base::Error Instance::RenderPageInDPI(DocRef ref, int index, int dpi, bool draw_forms, image::Image* out,
                                      const base::Context& ctx) {
  int width = 0, height = 0;
  if (auto err = PageSizeInDPI(ref, index, dpi, &width, &height)) return err;
  image::Image img;
  // Allocation may wait for budget; under the lock that would stall every instance.
  if (auto err = image::Allocate(ctx, width, height, &img)) return base::Wrap("pdfium: %w", err);
  Doc* doc;
  if (auto err = Find(ref, &doc)) return err;
  std::lock_guard<std::mutex> lock(PdfiumMutex());
  ScopedPage page(doc->handle, doc->pages, index);
  if (!page.get()) return PageError(index, FPDF_GetPageCount(doc->handle));
  // BGRA with the byte order reversed is RGBA, the picture's own layout.
  FPDF_BITMAP bmp = FPDFBitmap_CreateEx(width, height, FPDFBitmap_BGRA, img.pix.data(), width * 4);
  if (!bmp) return base::Error::New("pdfium: could not create a " + std::to_string(width) + "x" +
                                    std::to_string(height) + " bitmap");
  // Both fills have four equal bytes, so the reversed byte order does not affect them.
  const FPDF_DWORD fill = FPDFPage_HasTransparency(page.get()) ? 0x00000000 : 0xFFFFFFFF;
  FPDFBitmap_FillRect(bmp, 0, 0, width, height, fill);
  FPDF_RenderPageBitmap(bmp, page.get(), 0, 0, width, height, 0,
                        FPDF_REVERSE_BYTE_ORDER | (draw_forms ? FPDF_ANNOT : 0));
  // Frees only the wrapper; the pixels belong to img.
  FPDFBitmap_Destroy(bmp);
  *out = std::move(img);
  return {};
}

base::Error Instance::PageSizeInDPI(DocRef ref, int index, int dpi, int* width, int* height) {
  if (auto err = CheckDPI(dpi)) return err;
  PageSize size;
  if (auto err = GetPageSize(ref, index, &size)) return err;
  return PixelSize(size.width_pt, size.height_pt, dpi, width, height);
}

base::Error Instance::CloseDocument(DocRef ref) {
  Doc* doc;
  if (auto err = Find(ref, &doc)) return err;
  {
    std::lock_guard<std::mutex> lock(PdfiumMutex());
    for (auto& [i, p] : doc->pages) FPDF_ClosePage(p);
    FPDF_CloseDocument(doc->handle);
  }
  // The bytes may go only now that the handle is closed.
  docs_.erase(ref.id);
  return {};
}

}  // namespace pdf
