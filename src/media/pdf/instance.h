#pragma once
// A PDFium instance: an isolated PDF engine whose documents are known to it
// alone. Instances come from the pool (media/pdf/pool.h) and go back to it, to be
// discarded, when the owner lets go of them.
//
// Threads: PDFium keeps library-wide state and is not thread-safe, so every
// call into it, from whichever instance, runs under one process-wide lock.
// That is the simple correct choice: instances on several threads are safe,
// and their PDFium work is serialised (pages do not render in parallel).
// One Instance object is used by one thread at a time.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "media/image/image.h"
#include "media/pdf/limits.h"

namespace pdf {

class Pool;

// A document opened in one instance; meaningless in any other.
struct DocRef {
  int id = 0;
};
// A page loaded with LoadPage.
struct PageRef {
  int doc = 0;
  int index = -1;
};

class Instance {
 public:
  ~Instance();  // closes what is still open and gives the instance back
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Opens a document over `bytes` (no password); the instance keeps the bytes
  // alive until the document is closed. From 2 GiB up the 64-bit loader is used.
  base::Error OpenDocument(std::shared_ptr<const std::string> bytes, DocRef* out);
  base::Error GetPageCount(DocRef doc, int* out);
  base::Error LoadPage(DocRef doc, int index, PageRef* out);
  base::Error ClosePage(PageRef page);
  // The page's size in points, without loading its content.
  base::Error GetPageSize(DocRef doc, int index, PageSize* out);
  // The page's characters in order (FPDFText_GetUnicode), as UTF-8.
  base::Error GetPageText(DocRef doc, int index, std::string* out);
  // RGBA picture of the page, (points * dpi / 72) rounded up in each direction,
  // on opaque white, or on transparent black for pages with transparency.
  // DPI 0 fails with "no DPI given". Forms are drawn only when asked. The
  // picture's pixels come from the shared budget (waited for under `ctx`,
  // outside the PDFium lock); PDFium draws straight into them.
  base::Error RenderPageInDPI(DocRef doc, int index, int dpi, bool draw_forms, image::Image* out,
                              const base::Context& ctx = base::Context::Background());
  // The size RenderPageInDPI gives the page, read without loading the page.
  base::Error PageSizeInDPI(DocRef doc, int index, int dpi, int* width, int* height);
  base::Error CloseDocument(DocRef doc);

 private:
  friend class Pool;
  explicit Instance(std::shared_ptr<Pool> pool);
  struct Doc;
  struct Page;
  base::Error Find(DocRef ref, Doc** out);

  std::shared_ptr<Pool> pool_;
  int next_id_ = 1;
  std::map<int, std::unique_ptr<Doc>> docs_;
};

}  // namespace pdf
