/*
 * Runs GTK file choosers and shapes the chosen paths into results that convert to JSON. PickGGUF
 * and PickImages both go through RunOpenPanel, which blocks in a modal dialog and returns an empty
 * list on cancel; PickImages then passes the paths to ThumbnailsFor. As GTK code, the pickers
 * belong on the thread that runs the GTK main loop.
 */
#include "desktop/pickers/picker.h"

#include <gtk/gtk.h>

#include <cctype>

#include "core/base/log.h"
#include "desktop/pickers/thumbnail.h"

namespace pickers {

nlohmann::ordered_json ToJson(const PickItem& p) { return {{"path", p.path}, {"err", p.err}}; }

nlohmann::ordered_json ToJson(const PickImgResult& r) {
  nlohmann::ordered_json j;
  // An unset list becomes null, a set but empty one becomes [].
  j["paths"] = r.paths ? nlohmann::ordered_json(*r.paths) : nlohmann::ordered_json(nullptr);
  j["thumbs"] = r.thumbs ? nlohmann::ordered_json(*r.thumbs) : nlohmann::ordered_json(nullptr);
  j["err"] = r.err;
  return j;
}

namespace {

// "gguf" -> "*.[gG][gG][uU][fF]": GTK 3 patterns match case-sensitively.
std::string AnyCasePattern(const std::string& ext) {
  std::string p = "*.";
  // unsigned char keeps bytes above 127 valid as arguments to isalpha.
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

}  // namespace

std::vector<std::string> RunOpenPanel(GtkWidget* parent, const std::vector<std::string>& extensions) {
  GtkWindow* pw = parent ? GTK_WINDOW(parent) : nullptr;
  if (pw) gtk_window_present(pw);
  GtkWidget* dlg = gtk_file_chooser_dialog_new("打开", pw, GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
                                               GTK_RESPONSE_CANCEL, "打开", GTK_RESPONSE_ACCEPT, nullptr);
  auto* fc = GTK_FILE_CHOOSER(dlg);
  gtk_file_chooser_set_select_multiple(fc, TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  std::string name;
  for (const auto& e : extensions) {
    gtk_file_filter_add_pattern(filter, AnyCasePattern(e).c_str());
    name += (name.empty() ? "" : ", ") + e;
  }
  gtk_file_filter_set_name(filter, name.c_str());
  gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
  gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);

  std::vector<std::string> out;
  if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
    // The list and each string in it belong to the caller, so both are freed after copying.
    GSList* files = gtk_file_chooser_get_filenames(fc);
    for (GSList* l = files; l; l = l->next) {
      out.emplace_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
  }
  gtk_widget_destroy(dlg);
  return out;
}

PickItem PickGGUF(GtkWidget* parent) {
  auto paths = RunOpenPanel(parent, {"gguf", "bin", "safetensors"});
  PickItem p;
  // The dialog allows several files, but only the first counts.
  if (!paths.empty()) p.path = paths.front();
  return p;
}

// All or nothing: the first failure returns err with both lists unset. Success keeps thumbs[i]
// matched to paths[i], and an empty input, as after a cancel, gives two empty lists rather than
// unset ones.
PickImgResult ThumbnailsFor(std::vector<std::string> paths) {
  PickImgResult r;
  std::vector<std::string> thumbs;
  for (const auto& p : paths) {
    auto [t, err] = GenerateThumbnail(p, 128);
    if (err) {
      r.err = "获取缩略图异常：" + err.message();
      return r;
    }
    thumbs.push_back(std::move(t));
  }
  for (const auto& t : thumbs) base::Outln("thumb len:" + std::to_string(t.size()));
  r.paths = std::move(paths);
  r.thumbs = std::move(thumbs);
  return r;
}

PickImgResult PickImages(GtkWidget* parent) {
  return ThumbnailsFor(RunOpenPanel(parent, {"jpg", "jpeg", "png", "webp", "heic"}));
}

}  // namespace pickers
