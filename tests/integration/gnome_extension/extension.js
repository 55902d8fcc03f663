// GNOME Shell's extensions/extension.js, as far as the extension uses it.
export class Extension {
    constructor(metadata) {
        this.metadata = metadata;
    }
}
