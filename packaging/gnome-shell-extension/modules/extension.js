// GNOME Shell 45 and later, which load extensions as modules.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

// FOCUSED_WINDOW

export default class QuorvelAgentExtension extends Extension {
    enable() {
        this._focused = new FocusedWindow();
        this._focused.enable();
    }

    disable() {
        this._focused.disable();
        this._focused = null;
    }
}
