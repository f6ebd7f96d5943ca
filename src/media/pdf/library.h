#pragma once
// The one lock every PDFium call runs under, and library start-up.
#include <mutex>

#include "base/error.h"

namespace pdfx {

std::mutex& PdfiumMutex();
// Initialises the library once per process; the caller holds PdfiumMutex.
void InitLibraryLocked();
// PDFium's last failure as text; the caller holds PdfiumMutex.
base::Error LastErrorLocked();

}  // namespace pdfx
