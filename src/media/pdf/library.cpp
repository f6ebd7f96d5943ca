/*
 * Holds the process-wide PDFium state: one lock, a one-time start and the translation of error
 * codes to text.
 */
#include "media/pdf/library.h"

#include "media/pdf/fpdf.h"

namespace pdf {

// Never deleted, so destructors of static objects can still lock it at exit.
std::mutex& PdfiumMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// The flag has no guard of its own: callers must hold PdfiumMutex().
void InitLibraryLocked() {
  static bool done = false;
  if (done) return;
  FPDF_LIBRARY_CONFIG config{};
  config.version = 2;
  FPDF_InitLibraryWithConfig(&config);
  done = true;
}

// Call it straight after the failing call, under the same lock.
base::Error LastErrorLocked() {
  switch (FPDF_GetLastError()) {
    case FPDF_ERR_SUCCESS: return base::Error::New("pdfium: no error recorded");
    case FPDF_ERR_FILE: return base::Error::New("pdfium: file not found or could not be opened");
    case FPDF_ERR_FORMAT: return base::Error::New("pdfium: file not in PDF format or corrupted");
    case FPDF_ERR_PASSWORD: return base::Error::New("pdfium: password required or incorrect password");
    case FPDF_ERR_SECURITY: return base::Error::New("pdfium: unsupported security scheme");
    case FPDF_ERR_PAGE: return base::Error::New("pdfium: page not found or content error");
    default: return base::Error::New("pdfium: unknown error");
  }
}

}  // namespace pdf
