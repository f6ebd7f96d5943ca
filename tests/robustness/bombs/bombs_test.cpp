// Image and PDF bombs against the real program with a small pixel budget:
// each small upload that claims gigapixels or a million pages is refused with
// a clear message or served, and the program's peak memory (VmHWM, reset
// before each case) rises by less than a fixed figure. Four large
// conversions at once queue on the budget instead of adding up.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "media/image/codecs.h"
#include "models/test_models.h"
#include "robustness/kit/program.h"
#include "testkit/pdf_writer.h"

namespace {

using robustness::Program;

constexpr int64_t kBudgetPixels = int64_t(16) << 20;  // 64 MiB of RGBA
constexpr long kMiB = 1024;                            // in kB, as /proc reports

long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Sets the peak to the current resident size.
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

void Be32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; i--) s.push_back(char((v >> (8 * i)) & 0xff));
}

void Chunk(std::string& out, const char* type, const std::string& data) {
  Be32(out, uint32_t(data.size()));
  std::string td = std::string(type, 4) + data;
  out += td;
  Be32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(td.data()), uInt(td.size()))));
}

// A valid black 1-bit PNG of side x side: a few tens of kB for 1 GiB of RGBA.
std::string PngBomb(int side) {
  std::string rows(size_t(side) * (1 + size_t(side + 7) / 8), '\0');
  uLongf zlen = compressBound(uLong(rows.size()));
  std::string z(zlen, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(rows.data()), uLong(rows.size()),
            9);
  z.resize(zlen);
  std::string ihdr;
  Be32(ihdr, uint32_t(side));
  Be32(ihdr, uint32_t(side));
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", "");
  return png;
}

// A small JPEG whose frame header claims side x side.
std::string JpegBomb(int side) {
  std::string jpg;
  EXPECT_FALSE(image::EncodeJPEG(image::Image(16, 16), 80, &jpg));
  size_t sof = jpg.find("\xff\xc0");
  EXPECT_NE(sof, std::string::npos);
  for (size_t at : {sof + 5, sof + 7}) jpg[at] = char(side >> 8), jpg[at + 1] = char(side & 0xff);
  return jpg;
}

// A small lossy WebP whose key frame claims side x side (at most 16383).
std::string WebpBomb(int side) {
  std::string webp;
  image::Image img(16, 16);
  for (auto& b : img.pix) b = 0xff;
  EXPECT_FALSE(image::EncodeWebP(img, 80, &webp));
  size_t vp8 = webp.find("VP8 ");
  EXPECT_NE(vp8, std::string::npos);
  size_t dims = vp8 + 8 + 6;  // after the frame tag and start code
  for (size_t at : {dims, dims + 2}) webp[at] = char(side & 0xff), webp[at + 1] = char((side >> 8) & 0x3f);
  return webp;
}

// A page tree that shares each level's node ten times: six levels count as
// a million pages in about a kilobyte.
std::string SharedTreePdf() {
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>"};
  int count = 1000000;
  for (int level = 0; level < 6; level++, count /= 10) {
    std::string kids;
    for (int k = 0; k < 10; k++) kids += std::to_string(level + 3) + " 0 R ";
    std::string parent = level ? " /Parent " + std::to_string(level + 1) + " 0 R" : "";
    objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + parent + " >>");
  }
  objs.push_back("<< /Type /Page /Parent 7 0 R /MediaBox [0 0 595 842] >>");
  return testkit::AssemblePdf(objs);
}

class Bombs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir;
    robustness::ProgramOptions o;
    o.model = testmodels::Never();
    o.mmproj = testmodels::Projector();
    o.env = {"ZARU_PIXEL_BUDGET=" + std::to_string(kBudgetPixels), "ZARU_PDF_PAGES=50"};
    prog_ = new Program(dir_->path(), o);
    ASSERT_TRUE(prog_->WaitReady()) << prog_->Err();
  }
  static void TearDownTestSuite() {
    delete prog_;
    delete dir_;
  }
  static httplib::Result Post(const std::string& path, const std::string& name, const std::string& bytes,
                              const std::string& type, httplib::MultipartFormDataItems more = {}) {
    httplib::Client c(prog_->host(), prog_->port());
    c.set_read_timeout(120, 0);
    more.push_back({name == "files" ? "files" : "file", bytes, "upload." + type, ""});
    return c.Post(path, more);
  }
  static testkit::TempDir* dir_;
  static Program* prog_;
};
testkit::TempDir* Bombs::dir_ = nullptr;
Program* Bombs::prog_ = nullptr;

TEST_F(Bombs, EachIsRefusedClearlyOrServedWithinItsMemory) {
  const std::string refused_px = "larger than the whole pixel budget (" + std::to_string(kBudgetPixels) + " pixels)";
  testkit::PdfPage giant;
  giant.width = giant.height = 14400;
  struct Case {
    const char* name;
    std::string path, bytes, type;
    httplib::MultipartFormDataItems fields;
    std::string want;  // in the reply
    long max_rise_kb;
  } cases[] = {
      {"PNG 16384 x 16384", "/api/tool/image-converter", PngBomb(16384), "png", {{"format", "webp", "", ""}},
       refused_px, 48 * kMiB},
      {"JPEG 16384 x 16384", "/api/tool/image-converter", JpegBomb(16384), "jpg", {{"format", "png", "", ""}},
       refused_px, 16 * kMiB},
      {"WebP 16383 x 16383", "/api/tool/image-converter", WebpBomb(16383), "webp", {{"format", "png", "", ""}},
       refused_px, 16 * kMiB},
      {"PNG 2048 x 2048 is served", "/api/tool/image-converter", testmodels::TinyPNG(2048, 2048), "png",
       {{"format", "jpeg", "", ""}}, "downloadUrl", 4 * 16 * kMiB + 48 * kMiB},
      {"60 pages", "/api/tool/pdf2long", testkit::MakePdf(std::vector<testkit::PdfPage>(60)), "pdf",
       {{"dpi", "72", "", ""}}, "the PDF has 60 pages; at most 50 pages per job", 32 * kMiB},
      {"shared page tree", "/api/tool/pdf2long", SharedTreePdf(), "pdf", {{"dpi", "100", "", ""}},
       "the PDF has 1000000 pages; at most 50 pages per job", 64 * kMiB},
      {"giant page", "/api/tool/pdf2long", testkit::MakePdf({giant}), "pdf", {{"dpi", "100", "", ""}},
       "page 1 at 100 DPI would be 20000 x 20000 pixels, more than the pixel budget", 32 * kMiB},
      // the long image is written row by row: a result far beyond the pixel
      // budget is served at about a page's memory and the deflate slices
      {"stacked result beyond the budget is served", "/api/tool/pdf2long",
       testkit::MakePdf(std::vector<testkit::PdfPage>(40)), "pdf", {{"dpi", "150", "", ""}}, "downloadUrl",
       120 * kMiB},
      {"shared page tree as text", "/api/tool/pdf_extract_text", SharedTreePdf(), "pdf", {},
       "the PDF has 1000000 pages; at most 50 pages per job", 64 * kMiB},
  };
  for (auto& c : cases) {
    ResetPeak(prog_->pid());
    const long start = StatusKb(prog_->pid(), "VmRSS");
    auto r = Post(c.path, "file", c.bytes, c.type, c.fields);
    ASSERT_TRUE(r) << c.name;
    EXPECT_NE(r->body.find(c.want), std::string::npos) << c.name << ": " << r->body;
    const long rise = StatusKb(prog_->pid(), "VmHWM") - start;
    EXPECT_LT(rise, c.max_rise_kb) << c.name;
  }
}

struct Part {
  std::string name, filename, bytes;
};

constexpr const char* kFailed = "\"code\":-100";

// A streamed call of the real program: the parts posted as a form, the reply
// read until a failure line or the first answer piece after `after`, then the
// connection closed (the tiny model never ends on its own).
std::string Converse(int port, const std::string& path, const std::vector<Part>& parts, const std::string& after) {
  std::string body;
  for (const auto& p : parts) {
    body += "--b0undary\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n\r\n" + p.bytes + "\r\n";
  }
  body += "--b0undary--\r\n";
  int fd = robustness::SendRequest("127.0.0.1", port,
                                   "POST " + path + " HTTP/1.1\r\nHost: x\r\n"
                                   "Content-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
  if (fd < 0) return "";
  std::string got;
  char buf[4096];
  for (int i = 0; i < 1200; i++) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
    size_t head = got.find(after);
    if (got.find(kFailed) != std::string::npos ||
        (head != std::string::npos && got.find("{\"content\":\"", head + after.size()) != std::string::npos))
      break;
  }
  ::close(fd);
  return got;
}

TEST_F(Bombs, AGiantScannedPageIsRecognisedAtALowerResolution) {
  // A page with only a picture goes to the model; 14400 pt at 260 DPI would
  // be 2.7 gigapixels, so it is rendered within the budget instead.
  testkit::PdfPage giant = testkit::ScannedPage();
  giant.width = giant.height = 14400;
  ResetPeak(prog_->pid());
  const long start = StatusKb(prog_->pid(), "VmRSS");
  std::string got =
      Converse(prog_->port(), "/api/tool/pdf_extract_text", {{"file", "scan.pdf", testkit::MakePdf({giant})}}, "第 1 页");
  EXPECT_NE(got.find("第 1 页"), std::string::npos) << got;
  EXPECT_EQ(got.find(kFailed), std::string::npos) << got;
  EXPECT_LT(StatusKb(prog_->pid(), "VmHWM") - start, 4 * 16 * kMiB + 96 * kMiB);
}

TEST_F(Bombs, PicturesForTheModelAreDecodedOneByOneAndShrunk) {
  // Three pictures of 9 Mi pixels: each is decoded alone and shrunk before
  // the next, so the peak stays near one decode, not three.
  const std::string png = testmodels::TinyPNG(3000, 3000);
  ResetPeak(prog_->pid());
  long start = StatusKb(prog_->pid(), "VmRSS");
  std::string got = Converse(prog_->port(), "/api/tool/image_ask",
                             {{"files", "a.png", png}, {"files", "b.png", png}, {"files", "c.png", png},
                              {"question", "", "what is it?"}},
                             "▷ ");
  EXPECT_EQ(got.find(kFailed), std::string::npos) << got;
  EXPECT_NE(got.find("{\"content\":\""), std::string::npos) << got;
  EXPECT_LT(StatusKb(prog_->pid(), "VmHWM") - start, 4 * 16 * kMiB + 64 * kMiB);
}

TEST_F(Bombs, AJpegLargerThanTheBudgetIsDecodedSmallerForTheModel) {
  // 36 Mi pixels, over twice the budget: libjpeg decodes it at a quarter.
  std::string jpg;
  {
    image::Image big(6000, 6000);
    for (size_t i = 0; i < big.pix.size(); i += 4) big.pix[i] = big.pix[i + 3] = 0xff;
    ASSERT_FALSE(image::EncodeJPEG(big, 50, &jpg));
  }
  ResetPeak(prog_->pid());
  const long start = StatusKb(prog_->pid(), "VmRSS");
  std::string got = Converse(prog_->port(), "/api/tool/image_ask",
                             {{"files", "photo.jpg", jpg}, {"question", "", "what is it?"}}, "▷ ");
  EXPECT_EQ(got.find(kFailed), std::string::npos) << got;
  EXPECT_NE(got.find("{\"content\":\"", got.find("▷ ")), std::string::npos) << got;
  EXPECT_LT(StatusKb(prog_->pid(), "VmHWM") - start, 64 * kMiB);
}

TEST_F(Bombs, APictureBombForTheModelIsRefused) {
  ResetPeak(prog_->pid());
  const long start = StatusKb(prog_->pid(), "VmRSS");
  std::string got = Converse(prog_->port(), "/api/tool/image_ask",
                 {{"files", "bomb.png", PngBomb(16384)}, {"question", "", "what is it?"}}, "(refused)");
  EXPECT_NE(got.find(".png: png: a 16384 x 16384 picture is larger than the whole pixel budget (16777216 pixels)"),
            std::string::npos)
      << got;
  EXPECT_LT(StatusKb(prog_->pid(), "VmHWM") - start, 48 * kMiB);
}

TEST_F(Bombs, FourLargeConversionsAtOnceStayWithinTheBudget) {
  // 3000 x 3000 is 9 Mi pixels: only one fits the budget at a time.
  const std::string png = testmodels::TinyPNG(3000, 3000);
  ResetPeak(prog_->pid());
  const long start = StatusKb(prog_->pid(), "VmRSS");
  std::vector<std::thread> ts;
  std::vector<std::string> bodies(4);
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&, i] {
      auto r = Post("/api/tool/image-converter", "file", png, "png", {{"format", "webp", "", ""}});
      if (r) bodies[size_t(i)] = r->body;
    });
  for (auto& t : ts) t.join();
  for (auto& b : bodies) EXPECT_NE(b.find("downloadUrl"), std::string::npos) << b;
  // Without the budget four decodes of 36 MiB each and their encoders add up.
  EXPECT_LT(StatusKb(prog_->pid(), "VmHWM") - start, 4 * 16 * kMiB + 64 * kMiB);
}

}  // namespace

namespace {

TEST_F(Bombs, DebugVarsShowTheBudgetsAndNothingHeldAfterwards) {
  httplib::Client c(prog_->host(), prog_->port());
  auto r = c.Get("/debug/vars");
  ASSERT_TRUE(r);
  auto b = nlohmann::json::parse(r->body)["budgets"];
  EXPECT_EQ(b["pixels"], kBudgetPixels);
  EXPECT_EQ(b["pdf_pages"], 50);
  EXPECT_GT(b["input_bytes"].get<int64_t>(), 0);
  EXPECT_EQ(b["pixels_in_use"], 0);
  EXPECT_LE(b["pixels_peak"].get<int64_t>(), kBudgetPixels);
  EXPECT_EQ(b["pixel_waiters"], 0);
}

}  // namespace
