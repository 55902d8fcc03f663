// Signals as GObject's connect and disconnect give them, for the shell's stand-ins.
export class Emitter {
    constructor() {
        this._handlers = new Map();
        this._next = 1;
    }

    connect(name, callback) {
        const id = this._next++;
        this._handlers.set(id, [name, callback]);
        return id;
    }

    disconnect(id) {
        if (!this._handlers.delete(id))
            throw new Error(`no handler ${id}`);
    }

    emit(name) {
        for (const [signal, callback] of [...this._handlers.values()]) {
            if (signal === name)
                callback(this);
        }
    }

    get connections() {
        return this._handlers.size;
    }
}
