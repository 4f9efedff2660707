// The native dialogs: a yes/no question and a folder chooser, both modal over the launcher
// window when it is open, both answered on the main thread.

#include "shell/gtk/gtk_shell.hpp"

namespace zarvo::shell::gtk {

void GtkShell::ask(QuestionDialog dialog, std::function<void(bool)> answer) {
    post([this, dialog = std::move(dialog), answer = std::move(answer)]() mutable {
        auto* parent = find_record(launcher_window_label);
        GtkMessageType const type = dialog.kind == DialogKind::Error     ? GTK_MESSAGE_ERROR
                                    : dialog.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                                                                         : GTK_MESSAGE_QUESTION;
        auto* widget =
            gtk_message_dialog_new(parent ? parent->window.get() : nullptr, GTK_DIALOG_MODAL, type,
                                   GTK_BUTTONS_YES_NO, "%s", dialog.message.c_str());
        gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
        using Answer = std::function<void(bool)>;
        connect_owned(widget, "response",
                      G_CALLBACK(+[](GtkDialog* self, gint response, Answer* callback) {
                          auto call = std::move(*callback);
                          gtk_widget_destroy(GTK_WIDGET(self));
                          shielded("question answer", [&] { call(response == GTK_RESPONSE_YES); });
                      }),
                      std::make_unique<Answer>(std::move(answer)));
        gtk_widget_show(widget);
    });
}

void GtkShell::pick_folder(FolderDialog dialog,
                           std::function<void(std::optional<std::filesystem::path>)> answer) {
    post([this, dialog = std::move(dialog), answer = std::move(answer)]() mutable {
        auto* parent = find_record(launcher_window_label);
        auto* chooser = gtk_file_chooser_native_new(
            dialog.title.c_str(), parent ? parent->window.get() : nullptr,
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
        // On the wanted folder, else the toolkit opens on its recent files; a folder that does
        // not exist yet opens on its nearest existing parent.
        if (auto const start =
                dialog.default_path ? dialog_start_folder(*dialog.default_path) : std::nullopt) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
        }
        using Answer = std::function<void(std::optional<std::filesystem::path>)>;
        connect_owned(chooser, "response",
                      G_CALLBACK(+[](GtkNativeDialog* self, gint response, Answer* callback) {
                          std::optional<std::filesystem::path> folder;
                          if (response == GTK_RESPONSE_ACCEPT) {
                              GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self)));
                              if (name) {
                                  folder = std::filesystem::path(name.get());
                              }
                          }
                          auto call = std::move(*callback);
                          shielded("folder answer", [&] { call(std::move(folder)); });
                          g_object_unref(self); // the reference taken by _new
                      }),
                      std::make_unique<Answer>(std::move(answer)));
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

} // namespace zarvo::shell::gtk
