#pragma once
// Native file pickers: a modal GTK file chooser with multiple selection,
// filtered by extension (any letter case). Main thread only.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace pickers {

struct PickItem {
  std::string path;  // first chosen file; empty when cancelled
  std::string err;   // always empty
};

struct PickImgResult {
  // Empty lists when cancelled; both null after a thumbnail failure.
  std::optional<std::vector<std::string>> paths, thumbs;
  std::string err;
};

nlohmann::ordered_json ToJson(const PickItem& p);
nlohmann::ordered_json ToJson(const PickImgResult& r);

// The chosen paths in the chooser's order; empty when cancelled. `parent`
// (may be null) is brought to the front and made the dialog's parent.
std::vector<std::string> RunOpenPanel(GtkWidget* parent, const std::vector<std::string>& extensions);

PickItem PickGGUF(GtkWidget* parent);
PickImgResult PickImages(GtkWidget* parent);

// Thumbnails of the given files; the first failure drops everything.
PickImgResult ThumbnailsFor(std::vector<std::string> paths);

}  // namespace pickers
