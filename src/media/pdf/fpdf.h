/*
 * Declares by hand the C types, functions and constants needed to load PDF documents, read their
 * text and render pages. Work nests: the library is initialised once, a document is loaded, then a
 * page, then a text page or bitmap for it, and they are released in the reverse order. C linkage
 * keeps the names as the library exports them, so a wrong signature here would still link.
 */
#pragma once
// The part of PDFium's public C API (fpdfview.h, fpdf_text.h) that we call.
// The shipped libpdfium.so has no headers; these declarations follow the
// public API and are checked by tests against the real library.
#include <cstddef>
#include <cstdint>

extern "C" {

// Opaque handles to distinct incomplete structs, so the compiler rejects a page passed where a
// document is due.
typedef struct fpdf_document_t__* FPDF_DOCUMENT;
typedef struct fpdf_page_t__* FPDF_PAGE;
typedef struct fpdf_textpage_t__* FPDF_TEXTPAGE;
typedef struct fpdf_bitmap_t__* FPDF_BITMAP;
typedef int FPDF_BOOL;
typedef unsigned long FPDF_DWORD;
typedef const char* FPDF_BYTESTRING;
typedef uint32_t FPDF_DWORD32;

// The library reads this struct by layout: field order and types must match its own, and version
// tells it how many fields to look at.
typedef struct FPDF_LIBRARY_CONFIG_ {
  int version;
  const char** m_pUserFontPaths;
  void* m_pIsolate;
  unsigned int m_v8EmbedderSlot;
  void* m_pPlatform;
  int m_RendererType;
} FPDF_LIBRARY_CONFIG;

void FPDF_InitLibraryWithConfig(const FPDF_LIBRARY_CONFIG* config);
void FPDF_InitLibrary();
void FPDF_DestroyLibrary();
unsigned long FPDF_GetLastError();

// The bytes are not copied: they must stay alive and unchanged until FPDF_CloseDocument.
FPDF_DOCUMENT FPDF_LoadMemDocument(const void* data_buf, int size, FPDF_BYTESTRING password);
FPDF_DOCUMENT FPDF_LoadMemDocument64(const void* data_buf, size_t size, FPDF_BYTESTRING password);
void FPDF_CloseDocument(FPDF_DOCUMENT document);
int FPDF_GetPageCount(FPDF_DOCUMENT document);
FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int page_index);
void FPDF_ClosePage(FPDF_PAGE page);
double FPDF_GetPageWidth(FPDF_PAGE page);
double FPDF_GetPageHeight(FPDF_PAGE page);
float FPDF_GetPageWidthF(FPDF_PAGE page);
float FPDF_GetPageHeightF(FPDF_PAGE page);
typedef struct FS_SIZEF_ {
  float width;
  float height;
} FS_SIZEF;
FPDF_BOOL FPDF_GetPageSizeByIndexF(FPDF_DOCUMENT document, int page_index, FS_SIZEF* size);

// A text page is built from its page and has to be closed before it.
FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page);
void FPDFText_ClosePage(FPDF_TEXTPAGE text_page);
int FPDFText_CountChars(FPDF_TEXTPAGE text_page);
unsigned int FPDFText_GetUnicode(FPDF_TEXTPAGE text_page, int index);
int FPDFText_GetText(FPDF_TEXTPAGE text_page, int start_index, int count, unsigned short* result);

// Bitmap formats.
enum { FPDFBitmap_Unknown = 0, FPDFBitmap_Gray = 1, FPDFBitmap_BGR = 2, FPDFBitmap_BGRx = 3, FPDFBitmap_BGRA = 4 };
// Render flags.
enum { FPDF_ANNOT = 0x01, FPDF_LCD_TEXT = 0x02, FPDF_NO_NATIVETEXT = 0x04, FPDF_GRAYSCALE = 0x08,
       // Flags are single bits, combined with OR.
       FPDF_REVERSE_BYTE_ORDER = 0x10, FPDF_PRINTING = 0x800 };

FPDF_BITMAP FPDFBitmap_Create(int width, int height, int alpha);
// With a caller's buffer in first_scan, FPDFBitmap_Destroy leaves that buffer alone; stride is in
// bytes.
FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride);
FPDF_BOOL FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width, int height, FPDF_DWORD color);
void* FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap);
int FPDFBitmap_GetWidth(FPDF_BITMAP bitmap);
int FPDFBitmap_GetHeight(FPDF_BITMAP bitmap);
int FPDFBitmap_GetStride(FPDF_BITMAP bitmap);
void FPDFBitmap_Destroy(FPDF_BITMAP bitmap);
void FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x, int size_y,
                           int rotate, int flags);
}

extern "C" {
FPDF_BOOL FPDFPage_HasTransparency(FPDF_PAGE page);
}

// FPDF_GetLastError codes.
enum { FPDF_ERR_SUCCESS = 0, FPDF_ERR_UNKNOWN = 1, FPDF_ERR_FILE = 2, FPDF_ERR_FORMAT = 3, FPDF_ERR_PASSWORD = 4,
       FPDF_ERR_SECURITY = 5, FPDF_ERR_PAGE = 6 };
