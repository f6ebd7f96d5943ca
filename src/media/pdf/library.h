#pragma once
// The one lock every PDFium call runs under, and library start-up.
#include <mutex>

#include "core/base/error.h"

namespace pdf {

std::mutex& PdfiumMutex();
// Initialises the library once per process; the caller holds PdfiumMutex.
void InitLibraryLocked();
// PDFium's last failure as text; the caller holds PdfiumMutex.
base::Error LastErrorLocked();

}  // namespace pdf
