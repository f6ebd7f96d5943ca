/*
 * Runs the real model and image pickers against GTK dialogs on a private X display. Each test
 * first registers a simulated user with WhenChooserOpens and then calls the picker; the callback
 * fires from the main loop while the dialog is open and its response ends the pick. The results
 * are checked through their JSON form.
 */
#include "desktop/pickers/picker.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>

#include "../webview/xvfb.h"
#include "chooser.h"
#include "testkit/testkit.h"
#include "desktop/webview/webview.h"

namespace {

// Only the display name is supplied, so rules that need other data, such as a MIME type, cannot
// match. The chooser must already have a filter set.
bool Accepts(GtkFileChooser* fc, const char* name) {
  GtkFileFilter* f = gtk_file_chooser_get_filter(fc);
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(f, &info);
}

class PickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Display starts the X server and sets DISPLAY, so it has to run before GTK is initialised.
    ASSERT_FALSE(xvfb::Display().empty());
    ASSERT_TRUE(webview::InitDisplay());
    for (const char* n : {"a.gguf", "b.gguf", "c.gguf"}) testkit::WriteFile(dir / n, "GGUF");
  }
  testkit::TempDir dir;
};

TEST_F(PickerTest, ModelPickerFiltersAnyCaseAndKeepsOnlyTheFirstFile) {
  std::vector<bool> filtered;
  bool started = false;
  WhenChooserOpens([&](GtkFileChooser* fc) {
    // The callback runs again on every tick; the flag keeps the filter checks and the folder
    // change to the first one, so filtered ends with exactly six entries.
    if (!started) {
      started = true;
      EXPECT_TRUE(gtk_file_chooser_get_select_multiple(fc));
      for (const char* n : {"m.gguf", "M.GGUF", "w.bin", "x.safetensors", "notes.txt", "gguf"})
        filtered.push_back(Accepts(fc, n));
      gtk_file_chooser_set_current_folder(fc, dir.str().c_str());
    }
    // The folder loads asynchronously; select once its files are known.
    for (const char* n : {"a.gguf", "b.gguf", "c.gguf"}) gtk_file_chooser_select_filename(fc, (dir / n).c_str());
    return SelectedCount(fc) >= 1 ? GTK_RESPONSE_ACCEPT : 0;
  });
  auto item = pickers::PickGGUF(nullptr);
  EXPECT_EQ(filtered, (std::vector<bool>{true, true, true, true, false, false}));
  // One of the three; GTK hands them back in its own order.
  EXPECT_EQ(item.path.rfind(dir.str(), 0), 0u) << item.path;
  EXPECT_EQ(pickers::ToJson(item)["err"], "");

  WhenChooserOpens([](GtkFileChooser*) { return GTK_RESPONSE_CANCEL; });
  // Cancelling is not an error: both path and err are empty.
  EXPECT_EQ(pickers::ToJson(pickers::PickGGUF(nullptr)).dump(), R"({"path":"","err":""})");
}

TEST_F(PickerTest, CancelledImagePickGivesEmptyListsNotNull) {
  WhenChooserOpens([](GtkFileChooser* fc) {
    EXPECT_TRUE(Accepts(fc, "IMG_1.HEIC"));
    EXPECT_TRUE(Accepts(fc, "p.webp"));
    EXPECT_FALSE(Accepts(fc, "m.gguf"));
    // The response GTK gives when a dialog is closed rather than cancelled; it must count as no
    // choice too.
    return GTK_RESPONSE_DELETE_EVENT;
  });
  EXPECT_EQ(pickers::ToJson(pickers::PickImages(nullptr)).dump(), R"({"paths":[],"thumbs":[],"err":""})");
}

}  // namespace
