#pragma once
// Plays the user in front of GTK file choosers (shared by the desktop tests).
#include <gtk/gtk.h>

#include <functional>

namespace {

// Acts as the user on the next file chooser that opens. `act` is called every
// 100 ms with the dialog until it returns a response (0 = not yet); after 30 s
// the dialog is cancelled so a test cannot hang.
void WhenChooserOpens(std::function<int(GtkFileChooser*)> act) {
  struct State {
    std::function<int(GtkFileChooser*)> act;
    int ticks = 0;
  };
  g_timeout_add(100, [](gpointer p) -> gboolean {
    auto* st = static_cast<State*>(p);
    GList* tops = gtk_window_list_toplevels();
    GtkWidget* dlg = nullptr;
    for (GList* l = tops; l; l = l->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dlg = GTK_WIDGET(l->data);
    g_list_free(tops);
    if (!dlg) return ++st->ticks < 300 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    int response = ++st->ticks < 300 ? st->act(GTK_FILE_CHOOSER(dlg)) : GTK_RESPONSE_CANCEL;
    if (response == 0) return G_SOURCE_CONTINUE;
    gtk_dialog_response(GTK_DIALOG(dlg), response);
    delete st;
    return G_SOURCE_REMOVE;
  }, new State{std::move(act)});
}

int SelectedCount(GtkFileChooser* fc) {
  GSList* files = gtk_file_chooser_get_filenames(fc);
  int n = static_cast<int>(g_slist_length(files));
  g_slist_free_full(files, g_free);
  return n;
}

}  // namespace
