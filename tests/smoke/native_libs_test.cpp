// All native libraries load into one process and answer: llama.cpp and its
// ggml (backends from the staged library directory), mtmd, whisper.cpp on the
// same ggml, and PDFium.
#include <gtest/gtest.h>

#include <string>

#include "ggml-backend.h"
#include "llama.h"
#include "mtmd.h"
#include "media/pdf/fpdf.h"
#include "testkit/testkit.h"
#include "whisper.h"

namespace {

// A one-page PDF with a Helvetica text line; offsets are computed so the
// cross-reference table is exact.
std::string MakeTextPdf(const std::string& text) {
  // The text goes into a PDF literal string as it is, so callers must pass none with backslashes
  // or unbalanced parentheses.
  std::string content = "BT /F1 24 Tf 72 700 Td (" + text + ") Tj ET";
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // Taken before the object is appended, so it points at the object's own "N 0 obj" line; the
    // first offset is 9, the length of the header.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  // Entry 0 is the head of the free list, so the table has one entry more than there are objects:
  // five objects give "0 6".
  pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // Each entry must be exactly 20 bytes, newline included, because readers find an entry by
    // multiplying its number; hence the zero padding and the space before the newline.
    snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

TEST(NativeLibs, LlamaFindsCpuBackendInStagedDir) {
  llama_backend_init();
  std::string dir = std::string(ZARU_STAGE_DIR) + "/lib/zaru/llamacpp";
  ggml_backend_load_all_from_path(dir.c_str());
  ASSERT_GE(ggml_backend_dev_count(), 1u);
  bool cpu = false;
  // The CPU may sit at any index beside other devices, so the whole list is searched.
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i)
    cpu |= ggml_backend_dev_type(ggml_backend_dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_CPU;
  EXPECT_TRUE(cpu);
  EXPECT_STRNE(llama_print_system_info(), "");
}

TEST(NativeLibs, MtmdAnswers) {
  EXPECT_STRNE(mtmd_default_marker(), "");
}

TEST(NativeLibs, WhisperFailsCleanlyOnMissingModel) {
  auto params = whisper_context_default_params();
  whisper_context* ctx = whisper_init_from_file_with_params("/nonexistent/model.bin", params);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_NE(std::string(whisper_print_system_info()), "");
}

TEST(NativeLibs, PdfiumReadsPageText) {
  FPDF_InitLibrary();
  std::string pdf = MakeTextPdf("Hello Zaru");
  // PDFium reads from this buffer without copying it, so `pdf` must stay alive and unchanged until
  // the document is closed.
  FPDF_DOCUMENT doc = FPDF_LoadMemDocument(pdf.data(), static_cast<int>(pdf.size()), nullptr);
  ASSERT_NE(doc, nullptr) << FPDF_GetLastError();
  EXPECT_EQ(FPDF_GetPageCount(doc), 1);
  FPDF_PAGE page = FPDF_LoadPage(doc, 0);
  ASSERT_NE(page, nullptr);
  FPDF_TEXTPAGE tp = FPDFText_LoadPage(page);
  std::string text;
  // Narrowing each code unit to a char is enough here because the sample text is plain ASCII.
  for (int i = 0; i < FPDFText_CountChars(tp); ++i) text += static_cast<char>(FPDFText_GetUnicode(tp, i));
  EXPECT_EQ(text, "Hello Zaru");
  // Closed in reverse order of opening, since the text page depends on the page and the page on
  // the document.
  FPDFText_ClosePage(tp);
  FPDF_ClosePage(page);
  FPDF_CloseDocument(doc);
}

}  // namespace
