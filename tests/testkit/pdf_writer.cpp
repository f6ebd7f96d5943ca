/*
 * Builds small PDF files in memory as byte strings. MakePdf turns page descriptions into a list of
 * object bodies and passes it to AssemblePdf, which numbers them by position and adds the header,
 * cross-reference table and trailer. A reference "N 0 R" therefore means index N - 1 of that list,
 * and inserting or reordering objects means changing the references too. ScannedPage prepares an
 * image page to give to MakePdf.
 */
#include "testkit/pdf_writer.h"

#include <cstdio>

namespace testkit {

namespace {

// Puts a backslash before the characters special in a PDF literal string, so "a(b" becomes "a\(b".
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string Hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
  return b;
}

std::string Num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

// UTF-16 code units of one character as hex.
std::string Utf16Hex(char32_t c) {
  if (c < 0x10000) return Hex4(c);
  // Characters above U+FFFF become a surrogate pair: U+20000 leaves 0x10000, whose upper bits give
  // D840 and lower ten bits DC00.
  c -= 0x10000;
  return Hex4(0xD800 + (c >> 10)) + Hex4(0xDC00 + (c & 0x3FF));
}

// The length counts only `data`, not the newline before "endstream". `dict_extra` follows the
// number directly, so it must begin with a space.
std::string Stream(const std::string& dict_extra, const std::string& data) {
  return "<< /Length " + std::to_string(data.size()) + dict_extra + " >>\nstream\n" + data + "\nendstream";
}

}  // namespace

std::string MakePdf(const std::vector<PdfPage>& pages) {
  // Objects: 1 catalog, 2 pages, 3 Helvetica, 4 CID font, 5 descendant, 6 ToUnicode,
  // then per page: page, contents, and an image when there is one.
  std::vector<std::string> objs(6);
  objs[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objs[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  objs[3] = "<< /Type /Font /Subtype /Type0 /BaseFont /SimSun /Encoding /Identity-H /DescendantFonts [5 0 R] "
            "/ToUnicode 6 0 R >>";
  objs[4] = "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /SimSun /CIDSystemInfo << /Registry (Adobe) "
            "/Ordering (Identity) /Supplement 0 >> /DW 1000 /CIDToGIDMap /Identity >>";

  // Every CJK character gets its own CID, 1, 2, 3 ... across the document.
  std::u32string all;
  for (const auto& p : pages) all += p.cjk;
  std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CIDSystemInfo << /Registry (Adobe) "
      "/Ordering (UCS) /Supplement 0 >> def /CMapName /Adobe-Identity-UCS def /CMapType 2 def\n"
      "1 begincodespacerange <0000> <FFFF> endcodespacerange\n";
  // A bfchar block may hold at most 100 entries, so 250 characters make blocks of 100, 100 and 50.
  for (size_t i = 0; i < all.size(); i += 100) {
    size_t n = std::min<size_t>(100, all.size() - i);
    cmap += std::to_string(n) + " beginbfchar\n";
    for (size_t k = 0; k < n; ++k) cmap += "<" + Hex4(unsigned(i + k + 1)) + "> <" + Utf16Hex(all[i + k]) + ">\n";
    cmap += "endbfchar\n";
  }
  cmap += "endcmap CMapName currentdict /CMap defineresource pop end end";
  objs[5] = Stream("", cmap);

  std::string kids;
  // Runs on across pages in the same order as `all`, which keeps the CIDs drawn in step with the
  // ToUnicode map; a repeated character gets a new CID each time.
  unsigned next_cid = 1;
  for (const auto& p : pages) {
    // The first page is object 7 and its contents 8; the next page is 9, or 10 when the first has
    // an image.
    const size_t page_obj = objs.size() + 1;
    const size_t content_obj = page_obj + 1;
    const bool has_image = p.image_w > 0 && p.image_h > 0;
    std::string content;
    // An image is drawn in a unit square, so the matrix stretches it to the page. Q restores the
    // old matrix before the text, which is painted over the image.
    if (has_image) content += "q " + Num(p.width) + " 0 0 " + Num(p.height) + " 0 0 cm /Im1 Do Q\n";
    // The first baseline is 72 points below the top: a height of 792 gives 720, then 704, and the
    // CJK line takes the next free position.
    double y = p.height - 72;
    for (const auto& line : p.lines) {
      content += "BT /F1 12 Tf 72 " + Num(y) + " Td (" + Escape(line) + ") Tj ET\n";
      y -= 16;
    }
    if (!p.cjk.empty()) {
      content += "BT /F2 16 Tf 72 " + Num(y) + " Td <";
      for (size_t k = 0; k < p.cjk.size(); ++k) content += Hex4(next_cid++);
      content += "> Tj ET\n";
    }
    std::string resources = "<< /Font << /F1 3 0 R /F2 4 0 R >>";
    if (has_image) resources += " /XObject << /Im1 " + std::to_string(content_obj + 1) + " 0 R >>";
    resources += " >>";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + Num(p.width) + " " + Num(p.height) +
                   "] /Resources " + resources + " /Contents " + std::to_string(content_obj) + " 0 R >>");
    objs.push_back(Stream("", content));
    // Must directly follow the contents, because the resources already name it as `content_obj` +
    // 1.
    if (has_image)
      objs.push_back(Stream(" /Type /XObject /Subtype /Image /Width " + std::to_string(p.image_w) + " /Height " +
                                std::to_string(p.image_h) + " /ColorSpace /DeviceRGB /BitsPerComponent 8",
                            p.rgb));
    kids += std::to_string(page_obj) + " 0 R ";
  }
  // Filled last, when the object number of every page is known.
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";

  return AssemblePdf(objs);
}

std::string AssemblePdf(const std::vector<std::string>& objs) {
  // The bytes above 127 in the second line mark the file as binary for tools that would otherwise
  // treat it as text.
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

PdfPage ScannedPage(int w, int h) {
  PdfPage p;
  p.image_w = w;
  p.image_h = h;
  // White background, three bytes per pixel; the cast makes the product size_t instead of int.
  p.rgb.assign(static_cast<size_t>(w) * h * 3, '\xff');
  // Dark bars five rows high, one every 12 rows, imitate lines of text: rows 10 to 14, 22 to 26
  // and so on, inside a margin of 10 pixels.
  for (int y = 10; y < h - 10; y += 12)
    for (int yy = y; yy < y + 5 && yy < h; ++yy)
      for (int x = 10; x < w - 10; ++x)
        for (int c = 0; c < 3; ++c) p.rgb[(static_cast<size_t>(yy) * w + x) * 3 + c] = '\x20';
  return p;
}

}  // namespace testkit
