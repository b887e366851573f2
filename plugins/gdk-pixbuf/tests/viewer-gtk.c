/* A GTK viewer of twenty lines: shows FILE at the screen's top-left corner,
 * in a window of its size, through gdk-pixbuf's loaders, says "shown" once
 * it has been drawn, and closes after SECONDS. For the screenshot test. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static gboolean say_shown(gpointer data)
{
    (void)data;
    puts("shown");
    fflush(stdout);
    return G_SOURCE_REMOVE;
}

static gboolean drawn(GtkWidget* widget, cairo_t* cr, gpointer data)
{
    (void)widget, (void)cr, (void)data;
    static gboolean once;
    if (!once) g_timeout_add(300, say_shown, NULL); /* the frame reaches the screen */
    once = TRUE;
    return FALSE;
}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    if (argc != 3) return fprintf(stderr, "usage: viewer-gtk FILE SECONDS\n"), 2;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_container_add(GTK_CONTAINER(window), gtk_image_new_from_file(argv[1]));
    g_signal_connect_after(window, "draw", G_CALLBACK(drawn), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_timeout_add_seconds((guint)atoi(argv[2]), (GSourceFunc)gtk_main_quit, NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
