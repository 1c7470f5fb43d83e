// Light or dark, as the desktop prefers.
#pragma once

namespace pvl::desktop {

void apply_window_theme(bool dark);

// Asks the desktop settings portal for its colour scheme and keeps following every change of it,
// back to GTK's own setting (light unless GTK is told otherwise) when the desktop has no
// preference; with no session bus or no portal, GTK's own setting stays.
void follow_desktop_theme();

}  // namespace pvl::desktop
