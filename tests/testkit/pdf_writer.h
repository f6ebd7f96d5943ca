#pragma once
// A small PDF writer for tests: pages with Helvetica text lines, CJK text
// through a CID font with a ToUnicode map, and an optional picture covering
// the page (a page with only a picture reads like a scanned one).
#include <string>
#include <vector>

namespace testkit {

struct PdfPage {
  double width = 595, height = 842;  // A4 in points
  std::vector<std::string> lines;    // ASCII text, one line each
  std::u32string cjk;                // drawn after the lines
  // RGB picture (3 bytes per pixel, rows top-down) scaled over the whole page.
  int image_w = 0, image_h = 0;
  std::string rgb;
};

std::string MakePdf(const std::vector<PdfPage>& pages);
// A PDF of these objects, numbered from 1 (object 1 the catalog), with its
// cross-reference table and trailer.
std::string AssemblePdf(const std::vector<std::string>& objects);
// A page whose picture is a white sheet with dark bars, like a scanned page.
PdfPage ScannedPage(int w = 120, int h = 160);

}  // namespace testkit
