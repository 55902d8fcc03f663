// The window in front for the Quorvel agent: its process, WM class and title, asked for
// with Get and told with Changed. Exported on GNOME Shell's own bus connection, which the
// agent knows as the compositor's, rather than under a name that any client could take.
// Both extensions take this in whole where their extension.js says FOCUSED_WINDOW; it uses
// Gio, GLib, Main and global as each of them provides them.

const OBJECT_PATH = '/com/quorvel/Agent/FocusedWindow';
const INTERFACE = `<node>
  <interface name="com.quorvel.Agent.FocusedWindow">
    <method name="Get">
      <arg direction="out" type="u" name="pid"/>
      <arg direction="out" type="s" name="wm_class"/>
      <arg direction="out" type="s" name="title"/>
    </method>
    <signal name="Changed">
      <arg type="u" name="pid"/>
      <arg type="s" name="wm_class"/>
      <arg type="s" name="title"/>
    </signal>
  </interface>
</node>`;

// pid 0 where the shell does not know it; all empty when no window is in front, as on
// the lock screen, where the window that had the focus is hidden.
function describe(window) {
    if (!window || Main.sessionMode.isLocked)
        return [0, '', ''];
    return [Math.max(window.get_pid(), 0), window.get_wm_class() || '', window.get_title() || ''];
}

class FocusedWindow {
    enable() {
        this._window = null;
        this._titleId = 0;
        this._dbus = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this);
        this._dbus.export(Gio.DBus.session, OBJECT_PATH);
        this._focusId = global.display.connect('notify::focus-window', () => this._follow());
        this._modeId = Main.sessionMode.connect('updated', () => this._follow());
        this._follow();
    }

    disable() {
        global.display.disconnect(this._focusId);
        Main.sessionMode.disconnect(this._modeId);
        this._watch(null);
        this._dbus.unexport();
        this._dbus = null;
    }

    Get() {
        return describe(this._window);
    }

    _follow() {
        this._watch(global.display.focus_window);
        this._changed();
    }

    _watch(window) {
        if (this._titleId)
            this._window.disconnect(this._titleId);
        this._window = window;
        this._titleId = window ? window.connect('notify::title', () => this._changed()) : 0;
    }

    _changed() {
        this._dbus.emit_signal('Changed', new GLib.Variant('(uss)', describe(this._window)));
    }
}
