// The site-certificate alert on screen: a modal message dialog over the pane's window.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "desktop/core/site_certs/certificate_prompts.hpp"

namespace keltomac {

// The window the widget is in, as the certificate prompts use it; its show() answers nullptr
// while the widget is in no window (the request is then refused).
std::shared_ptr<CertificatePromptWindow> certificatePromptWindow(GtkWidget* paneWidget);

}  // namespace keltomac
