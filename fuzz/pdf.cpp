// PDF opening, page count and page text on arbitrary bytes through an
// instance of the pool.
#include <memory>

#include "media/pdf/pool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<pdf::Instance> inst;
  if (pdf::GetInstance(&inst)) return 0;
  auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
  pdf::DocRef doc;
  if (inst->OpenDocument(bytes, &doc)) return 0;
  int pages = 0;
  if (!inst->GetPageCount(doc, &pages)) {
    for (int i = 0; i < pages && i < 4; i++) {
      std::string text;
      (void)inst->GetPageText(doc, i, &text);
    }
    std::string text;
    (void)inst->GetPageText(doc, pages, &text);  // one past the end must fail cleanly
    (void)inst->GetPageText(doc, -1, &text);
  }
  (void)inst->CloseDocument(doc);
  return 0;
}
