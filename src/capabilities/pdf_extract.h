#pragma once
// pdf_extract: a PDF's text page by page, "**第 N 页**\n" before each page and
// "\n\n" after it. Pages with (almost) no text are rendered and recognised by
// the model, unless scene is "Q". Pages are read through a fresh pool
// instance per batch of 20; cancellation ends the run quietly before the next
// page. A PDF of more pages than a job may read is refused before the first.
#include <string>

#include "capabilities/capability.h"
#include "core/interfaces/core_llm.h"
#include "media/pdf/instance.h"

namespace capabilities {

inline constexpr int kPDFBatchPages = 20;
// Pages whose trimmed text is shorter than this many bytes count as empty.
inline constexpr size_t kPDFMinTextBytes = 10;
inline constexpr int kPDFOCRDPI = 260;
// Pages rendered for recognition are kept within this many pixels (and the
// pixel budget), at a lower DPI when needed.
inline constexpr int64_t kPDFOCRPixels = int64_t(1) << 24;

// Trimmed text of page `index`. When it is shorter than kPDFMinTextBytes the
// page is also rendered into a new "zaru-pdf-*.png" in the temporary folder
// and `image` names it (the caller deletes it); a rendering failure leaves
// `image` empty and is not reported. The rendering waits for its pixels
// under `ctx`.
base::Error extractSinglePageText(pdf::Instance* inst, pdf::DocRef doc, int index, std::string* text,
                                  std::string* image, const base::Context& ctx = base::Context::Background());

// Unicode white space trimmed at both ends of UTF-8 text.
std::string TrimSpace(const std::string& s);

class PDFExtractCab : public Capability {
 public:
  explicit PDFExtractCab(core::CoreLLM* model) : Model(model) {}
  core::Payload InputSchema() override;
  std::string Name() override { return "pdf_extract"; }
  base::Error Run(const CapContext& cc, core::TokenSink* sink) override;

  core::CoreLLM* Model;
};

}  // namespace capabilities
