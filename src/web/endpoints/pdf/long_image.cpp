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

}  // namespace

base::Error convertPDFToLong(std::shared_ptr<const std::string> pdf, int dpi, const std::string& app_dir,
                             image::Image* out) {
  std::unique_ptr<pdf::Instance> inst;
  if (auto err = pdf::GetInstance(&inst)) return err;
  pdf::DocRef doc;
  if (auto err = inst->OpenDocument(std::move(pdf), &doc)) return err;
  int count = 0;
  if (auto err = inst->GetPageCount(doc, &count)) return err;
  if (count == 0) return base::Error::New("PDF 页数为 0");

  RemoveAll work;
  if (auto err = MakeWorkDir(app_dir, &work.path)) return err;
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    std::string png;
    {
      image::Image page;
      if (auto err = inst->RenderPageInDPI(doc, i, dpi, false, &page))
        return base::Wrap("渲染第 " + std::to_string(i + 1) + " 页失败: %w", err);
      if (auto err = image::EncodePNG(page, image::kPNGDefaultCompression, &png)) return err;
    }  // the page bitmap is gone before the next one is rendered
    char name[32];
    std::snprintf(name, sizeof name, "page_%03d.png", i);
    std::string path = (std::filesystem::path(work.path) / name).string();
    if (auto err = image::WriteFileBytes(path, png, 0666)) return err;
    files.push_back(std::move(path));
  }
  return image::MergeImagesFromFiles(files, out);
}

}  // namespace pdf_endpoints
