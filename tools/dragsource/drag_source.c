/* zv_drag_source: a GTK window that starts drags of files and text, the independent drag source
 * of the drop tests.
 *
 *   zv_drag_source X Y WIDTH HEIGHT [--text TEXT] [PATH...]
 *
 * The window shows at X,Y with the given size; a press of button 1 and a move start a drag that
 * offers the paths as a file list (URIs made by GLib) and, with --text, TEXT as plain text.
 * Copy is the only action offered. Lines on stdout tell the test what happens:
 *   ready XID             the window is mapped
 *   begin                 a drag started
 *   data TARGET           the drop side asked for the data in that format
 *   failed RESULT         the drag ended without a drop taken (GtkDragResult)
 *   end SUCCEEDED ACTION  the drag ended (1/0: the drop side took it; the action it chose;
 *                         meaningful only after a drop)
 */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kFiles = 0, kText = 1 };

static gchar **uris;
static const char *text;

static void on_get(GtkWidget *widget, GdkDragContext *context, GtkSelectionData *data, guint info, guint time,
                   gpointer user) {
  (void)widget, (void)context, (void)time, (void)user;
  gchar *target = gdk_atom_name(gtk_selection_data_get_target(data));
  printf("data %s\n", target);
  g_free(target);
  if (info == kFiles) {
    gtk_selection_data_set_uris(data, uris);
  } else {
    gtk_selection_data_set_text(data, text, -1);
  }
}

static void on_begin(GtkWidget *widget, GdkDragContext *context, gpointer user) {
  (void)widget, (void)context, (void)user;
  printf("begin\n");
}

static void on_end(GtkWidget *widget, GdkDragContext *context, gpointer user) {
  (void)widget, (void)user;
  const GdkDragAction action = gdk_drag_context_get_selected_action(context);
  const char *name = action == GDK_ACTION_COPY   ? "copy"
                     : action == GDK_ACTION_MOVE ? "move"
                     : action == GDK_ACTION_LINK ? "link"
                                                 : "none";
  printf("end %d %s\n", gdk_drag_drop_succeeded(context) ? 1 : 0, name);
}

/* No slide-back animation: the test goes on at once. */
static gboolean on_failed(GtkWidget *widget, GdkDragContext *context, GtkDragResult result, gpointer user) {
  (void)widget, (void)context, (void)user;
  printf("failed %d\n", (int)result);
  return TRUE;
}

static gboolean on_map(GtkWidget *window, GdkEvent *event, gpointer user) {
  (void)event, (void)user;
  printf("ready %lu\n", (unsigned long)gdk_x11_window_get_xid(gtk_widget_get_window(window)));
  return FALSE;
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  gtk_init(&argc, &argv);
  if (argc < 5) {
    fprintf(stderr, "usage: zv_drag_source X Y WIDTH HEIGHT [--text TEXT] [PATH...]\n");
    return 2;
  }
  const int x = atoi(argv[1]), y = atoi(argv[2]), w = atoi(argv[3]), h = atoi(argv[4]);
  GPtrArray *list = g_ptr_array_new();
  for (int i = 5; i < argc; ++i) {
    if (strcmp(argv[i], "--text") == 0 && i + 1 < argc) {
      text = argv[++i];
      continue;
    }
    gchar *uri = g_filename_to_uri(argv[i], NULL, NULL);
    if (!uri) {
      fprintf(stderr, "zv_drag_source: not an absolute path: %s\n", argv[i]);
      return 2;
    }
    g_ptr_array_add(list, uri);
  }
  g_ptr_array_add(list, NULL);
  uris = (gchar **)g_ptr_array_free(list, FALSE);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "zv-drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), w, h);
  gtk_window_move(GTK_WINDOW(window), x, y);
  GtkWidget *box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);

  GtkTargetEntry targets[5];
  int n = 0;
  if (uris[0]) targets[n++] = (GtkTargetEntry){"text/uri-list", 0, kFiles};
  if (text) {
    targets[n++] = (GtkTargetEntry){"text/plain;charset=utf-8", 0, kText};
    targets[n++] = (GtkTargetEntry){"UTF8_STRING", 0, kText};
    targets[n++] = (GtkTargetEntry){"text/plain", 0, kText};
    targets[n++] = (GtkTargetEntry){"STRING", 0, kText};
  }
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, n, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), NULL);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_begin), NULL);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_end), NULL);
  g_signal_connect(box, "drag-failed", G_CALLBACK(on_failed), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
