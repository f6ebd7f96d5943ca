#pragma once
// The PDF tool endpoints (api/tool group): PDF to one long PNG, the text of a
// PDF streamed page by page, and a question about a PDF's text. And their pages.
#include "core/interfaces/app.h"
#include "web/http/router.h"

namespace pdf_endpoints {

// At most this many bytes of extracted text go to the question.
inline constexpr size_t kAskTextLimit = 24000;

// POST /pdf2long, /pdf_extract_text, /pdf_ask.
void Register(http::Router& r, core::App& app);
// GET /pdf-ask.html, /t/pdf-to-image.html, /t/pdf-extract-text.html.
void RegisterPages(http::Router& r, core::App& app);

}  // namespace pdf_endpoints
