// Runs the extension built for GNOME Shell 45 and later against stand-ins for the shell, on
// a session bus of its own, and prints what a client of the bus saw as one JSON line.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';

import {Emitter} from './signals.js';
import * as Main from './main.js';

const PATH = '/com/quorvel/Agent/FocusedWindow';
const INTERFACE = 'com.quorvel.Agent.FocusedWindow';

class Window extends Emitter {
    constructor(pid, wmClass, title) {
        super();
        Object.assign(this, {pid, wmClass, title});
    }

    get_pid() { return this.pid; }
    get_wm_class() { return this.wmClass; }
    get_title() { return this.title; }

    retitle(title) {
        this.title = title;
        this.emit('notify::title');
    }
}

const display = Object.assign(new Emitter(), {focus_window: null});
globalThis.global = {display};

function focus(window) {
    display.focus_window = window;
    display.emit('notify::focus-window');
}

// Long enough for the bus to bring the extension's signals back.
function settle() {
    return new Promise(resolve => GLib.timeout_add(GLib.PRIORITY_DEFAULT, 200, () => {
        resolve();
        return GLib.SOURCE_REMOVE;
    }));
}

function get(bus) {
    return new Promise(resolve => bus.call(bus.get_unique_name(), PATH, INTERFACE, 'Get', null,
        null, Gio.DBusCallFlags.NONE, -1, null, (_, result) => {
            try {
                resolve(bus.call_finish(result).deep_unpack());
            } catch (e) {
                resolve(e.message);
            }
        }));
}

async function main() {
    const {default: QuorvelAgentExtension} = await import('./built/extension.js');
    const bus = Gio.DBus.session;
    const told = [];
    bus.signal_subscribe(null, INTERFACE, 'Changed', PATH, null, Gio.DBusSignalFlags.NONE,
        (...args) => told.push(args[5].deep_unpack()));
    const asked = [];
    const extension = new QuorvelAgentExtension({uuid: 'quorvel-agent@quorvel.com'});

    extension.enable();
    const editor = new Window(4242, 'org.gnome.TextEditor', 'notes.txt');
    focus(editor);
    await settle();
    asked.push(await get(bus));
    editor.retitle('todo.txt');
    // The shell knows no process of a window (-1): 0 goes out.
    focus(new Window(-1, null, 'Terminal'));
    editor.retitle('not in front');
    await settle();
    Main.sessionMode.isLocked = true;
    Main.sessionMode.emit('updated');
    await settle();
    asked.push(await get(bus));

    extension.disable();
    asked.push(await get(bus));
    const left = display.connections + Main.sessionMode.connections + editor.connections;
    print(JSON.stringify({told, asked, left}));
}

const loop = new GLib.MainLoop(null, false);
main().catch(e => printerr(`${e}\n${e.stack}`)).finally(() => loop.quit());
loop.run();
