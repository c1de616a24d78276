// The small pieces the settings pages are made of: wrapping texts, a text with its icon, a card.
#pragma once

#include <gtk/gtk.h>

#include <initializer_list>
#include <string>

namespace keltomac {

inline GtkWidget* settingsText(const std::string& t, std::initializer_list<const char*> classes = {}) {
  GtkWidget* l = gtk_label_new(t.c_str());
  gtk_label_set_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  for (const char* c : classes) gtk_widget_add_css_class(l, c);
  return l;
}

inline GtkWidget* settingsIconRow(const char* icon, GtkWidget* child) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* image = gtk_image_new_from_icon_name(icon);
  gtk_widget_set_valign(image, GTK_ALIGN_START);
  gtk_box_append(GTK_BOX(row), image);
  gtk_box_append(GTK_BOX(row), child);
  return row;
}

inline GtkWidget* settingsCard(int spacing = 10) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, spacing);
  gtk_widget_add_css_class(box, "card");
  gtk_widget_add_css_class(box, "kelto-settings-card");
  return box;
}

}  // namespace keltomac
