#include "web/endpoints/pdf/long_image.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "media/image/codecs.h"
#include "media/image/file_bytes.h"
#include "media/image/merge.h"
#include "media/pdf/pool.h"

namespace pdf_endpoints {

namespace {

base::Error MakeWorkDir(const std::string& parent, std::string* out) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string p = (std::filesystem::path(parent) / ("pdf_long_" + std::to_string(rng() % 10000000000ULL))).string();
    if (::mkdir(p.c_str(), 0700) == 0) {
      *out = p;
      return {};
    }
    if (errno != EEXIST) return image::PathError("mkdir", p, errno);
  }
  return base::Error::New("mkdir " + parent + ": could not make a unique working folder");
}

struct RemoveAll {
  std::string path;
  ~RemoveAll() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

base::Error PageFailure(int index, const base::Error& err) {
  return base::Wrap("渲染第 " + std::to_string(index + 1) + " 页失败: %w", err);
}

base::Error Gone() { return base::Error::New("pdf2long: the client is gone"); }

// One pass over the pages into `path`. Sets *retry_with_alpha, and stops,
// when an RGB stack meets a page with transparency.
base::Error WriteStack(pdf::Instance& inst, pdf::DocRef doc, const std::vector<image::PNGStack::Size>& sizes,
                       int dpi, bool alpha, const base::Context& ctx, const std::string& path,
                       bool* retry_with_alpha) {
  image::FileWriter file;
  if (auto err = file.Open(path, 0666)) return err;
  image::PNGStack stack;
  if (auto err = stack.Begin(sizes, alpha, image::kPNGDefaultCompression,
                             [&file](std::string_view b) { return file.Write(b); }))
    return err;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (ctx.Cancelled()) return Gone();
    image::Image page;
    if (auto err = inst.RenderPageInDPI(doc, int(i), dpi, false, &page, ctx)) return PageFailure(int(i), err);
    if (!stack.HasAlpha() && !page.Opaque()) {
      *retry_with_alpha = true;
      return {};
    }
    // the slices deflate on their own threads while the next page renders
    if (auto err = stack.Add(page)) return err;
  }
  if (auto err = stack.Finish()) return err;
  return file.Close();
}

}  // namespace

base::Error convertPDFToLong(std::shared_ptr<const std::string> pdf, int dpi, const std::string& app_dir,
                             const base::Context& ctx, const std::string& out_path) {
  std::unique_ptr<pdf::Instance> inst;
  if (auto err = pdf::GetInstance(&inst)) return err;
  pdf::DocRef doc;
  if (auto err = inst->OpenDocument(std::move(pdf), &doc)) return err;
  int count = 0;
  if (auto err = inst->GetPageCount(doc, &count)) return err;
  if (count == 0) return base::Error::New("PDF 页数为 0");

  RemoveAll work;
  if (auto err = MakeWorkDir(app_dir, &work.path)) return err;
  // The PNG header needs the whole size, and a result PNG cannot hold is
  // refused before any page is rendered.
  std::vector<image::PNGStack::Size> sizes(count);
  for (int i = 0; i < count; ++i) {
    if (i % 256 == 0 && ctx.Cancelled()) return Gone();
    if (auto err = inst->PageSizeInDPI(doc, i, dpi, &sizes[i].width, &sizes[i].height)) return PageFailure(i, err);
  }
  const std::string partial = (std::filesystem::path(work.path) / "long.png").string();
  // Pages are opaque white unless they have transparency; the first such page
  // starts the stack again with an alpha channel.
  bool alpha = false;
  for (;;) {
    bool retry = false;
    if (auto err = WriteStack(*inst, doc, sizes, dpi, alpha, ctx, partial, &retry)) return err;
    if (!retry) break;
    alpha = true;
  }
  std::error_code ec;
  std::filesystem::rename(partial, out_path, ec);
  if (ec) return base::Error::New("rename " + partial + " " + out_path + ": " + ec.message());
  return {};
}

}  // namespace pdf_endpoints
