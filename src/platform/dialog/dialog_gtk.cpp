// The dialogs with GTK: GtkFileChooserNative for files (the desktop's portal where there is one, GTK's own
// chooser otherwise) and GtkMessageDialog for the message box, both modal to the window.
#include "platform/dialog/dialog_gtk.hpp"

#include <gtk/gtk.h>

namespace quorvina::platform {
namespace {

// Lives on the heap from pick() until the dialog's response: pick() returns at once, so the
// callback has to outlast it. picked() deletes it.
struct PickState {
  std::function<void(std::vector<std::string>)> done;
};

// Only GTK_RESPONSE_ACCEPT fills `paths`; with any other response `done` gets an empty list, the
// same as when no chosen item had a local path.
void picked(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<PickState*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The list and the reference on each file in it belong to the caller, so both are released
    // together below.
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      // An item that is not a local file counts as not chosen.
      if (char* path = g_file_get_path(G_FILE(f->data))) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  // The callback is moved to a local first because it has to survive the delete of its state.
  // State and dialog are gone before it runs, so `done` may open another dialog or throw without
  // leaking either.
  auto done = std::move(state->done);
  delete state;
  // A native chooser is not a widget that GTK keeps alive: this drops the reference that pick()
  // got from gtk_file_chooser_native_new.
  g_object_unref(dialog);
  done(std::move(paths));
}

// Deleted by answered(). `buttons` is the number of labels, the bound that tells a button's index
// from other responses.
struct MessageState {
  std::function<void(std::optional<std::size_t>)> done;
  std::size_t buttons = 0;
};

void answered(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<MessageState*>(data);
  std::optional<std::size_t> pressed;
  // Buttons were added with their index as response, while GTK's own responses are negative. With
  // two buttons, 1 gives index 1; closing the box from its title bar gives
  // GTK_RESPONSE_DELETE_EVENT (-4), hence none.
  if (response >= 0 && static_cast<std::size_t>(response) < state->buttons)
    pressed = static_cast<std::size_t>(response);
  auto done = std::move(state->done);
  delete state;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  done(pressed);
}

// The pattern of one extension in any letter case: each letter that has another case becomes a bracket of
// both ("pdf" gives "*.[pP][dD][fF]"); everything else stays as written.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  // The g_utf8_ functions below need valid UTF-8, so other bytes go into the pattern unchanged.
  // Validation with an explicit length also rejects an embedded null, so the loop, which ends at
  // the first null, sees the whole extension.
  if (!g_utf8_validate(extension.data(), static_cast<gssize>(extension.size()), nullptr))
    return pattern + extension;
  auto append = [&pattern](gunichar c) {
    // g_unichar_to_utf8 may write up to six bytes and adds no terminator; its return value is the
    // length to append.
    char utf8[6];
    pattern.append(utf8, static_cast<std::size_t>(g_unichar_to_utf8(c, utf8)));
  };
  for (const char* p = extension.c_str(); *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p), lower = g_unichar_tolower(c), upper = g_unichar_toupper(c);
    // Digits and other characters without case need no bracket: "mp3" gives "*.[mM][pP]3".
    if (lower == upper) {
      append(c);
      continue;
    }
    pattern += '[';
    append(lower);
    append(upper);
    pattern += ']';
  }
  return pattern;
}

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::function<GtkWindow*()> owner) : owner_(std::move(owner)) {}

  void pick(FileDialog d, std::function<void(std::vector<std::string>)> done) override {
    // Open and OpenMany share one action; only the select-multiple setting below tells them apart.
    GtkFileChooserAction action =
        d.mode == PickMode::Save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(d.title.c_str(), owner_(), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, d.mode == PickMode::OpenMany);
    for (const auto& f : d.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    if (d.mode == PickMode::Save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (d.folder) gtk_file_chooser_set_current_folder(chooser, d.folder->c_str());
      if (d.name) gtk_file_chooser_set_current_name(chooser, d.name->c_str());
    }
    // Connected before the dialog is shown, so no response can come without a receiver. From here
    // on picked() owns the state and the dialog's reference.
    g_signal_connect(dialog, "response", G_CALLBACK(picked), new PickState{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  void message(MessageBox box, std::function<void(std::optional<std::size_t>)> done) override {
    GtkMessageType type = box.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : box.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                             : GTK_MESSAGE_INFO;
    // The "%s" keeps percent signs in the message from being read as a format. GTK_BUTTONS_NONE
    // leaves the box without stock buttons, whose negative responses answered() would report as
    // none.
    GtkWidget* dialog =
        gtk_message_dialog_new(owner_(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               type, GTK_BUTTONS_NONE, "%s", box.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
    // GTK's own labels ("_OK", "_Cancel", ...) come in the desktop's language; others as they are.
    for (std::size_t i = 0; i < box.buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), g_dgettext("gtk30", box.buttons[i].c_str()),
                            static_cast<gint>(i));
    // With no labels, size() - 1 would wrap around. With three, the default response is 2, the
    // index of the last one.
    if (!box.buttons.empty())
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), gint(box.buttons.size() - 1));
    // The parentheses around the new expression keep the comma inside its braces from splitting
    // the macro's arguments.
    g_signal_connect(dialog, "response", G_CALLBACK(answered),
                     (new MessageState{std::move(done), box.buttons.size()}));
    gtk_widget_show(dialog);
  }

 private:
  std::function<GtkWindow*()> owner_;
};

}  // namespace

std::unique_ptr<Dialogs> gtk_dialogs(std::function<GtkWindow*()> owner) {
  return std::make_unique<GtkDialogs>(std::move(owner));
}

}  // namespace quorvina::platform
