#pragma once
// Waits, running the GTK main loop, for a visible top-level window that
// `accept` takes; nullptr when none shows before the wait's bound.
#include <gtk/gtk.h>

#include <functional>

#include "support/eventually.hpp"

namespace velmora::test {

inline GtkWidget* wait_for_toplevel(const std::function<bool(GtkWidget*)>& accept) {
    GtkWidget* found = nullptr;
    eventually([&] {
        g_main_context_iteration(nullptr, FALSE);
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next)
            if (accept(GTK_WIDGET(l->data)) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
                found = GTK_WIDGET(l->data);
        g_list_free(tops);
        return found != nullptr;
    });
    return found;
}

}  // namespace velmora::test
