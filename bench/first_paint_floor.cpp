// The floor for the launch-to-first-paint benchmark: the least a WebKitGTK program
// does to show one page — a visible window, one web view, one small document — with
// the same first-paint probe as the player.
#include <cstdio>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/ipc.hpp"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 550);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string probe = shell::first_paint_probe_script();
  WebKitUserScript* script = webkit_user_script_new(probe.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(content, "firstPaint");
  g_signal_connect(content, "script-message-received::firstPaint",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer) {
                     std::puts("first-paint");
                     std::fflush(stdout);
                     gtk_main_quit();
                   }),
                   nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Floor</title></head>"
                            "<body><h1>Floor</h1></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
