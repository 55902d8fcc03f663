// GNOME Shell's ui/main.js, as far as the extension uses it.
import {Emitter} from './signals.js';

export const sessionMode = Object.assign(new Emitter(), {isLocked: false});
