/* exported init */
// GNOME Shell 43 and 44, which load extensions as scripts.
const { Gio, GLib } = imports.gi;
const Main = imports.ui.main;

// FOCUSED_WINDOW

function init() {
    return new FocusedWindow();
}
