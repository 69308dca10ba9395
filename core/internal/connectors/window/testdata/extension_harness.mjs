// Drives the GNOME Shell extension under node with small stand-ins for the
// shell's modules: node extension_harness.mjs <extension.mjs> <token folder>.
// The extension's GNOME imports were rewritten to read globalThis.__gnome.
// Prints "ok" and exits 0 when every check holds.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

const [extensionFile, folder] = process.argv.slice(2);

const state = {
    overview: false, locked: false, focus: null, app: null,
    shots: [], shotError: null, exports: [], unexports: 0, warnings: [],
};

class Variant {
    constructor(sig, value) { this.sig = sig; this.value = value; }
    static new_from_bytes(type, bytes, trusted) { return new Variant(type.sig, bytes); }
    static new_tuple(items) { return new Variant('(' + items.map(i => i.sig).join('') + ')', items.map(i => i.value)); }
}

globalThis.__gnome = {
    Gio: {
        _promisify() {},
        DBus: {session: {name: 'session'}},
        DBusExportedObject: {
            wrapJSObject(xml, object) {
                return {
                    xml, object,
                    export(connection, objectPath) { state.exports.push({xml, object, connection, objectPath}); },
                    unexport() { state.unexports++; },
                };
            },
        },
        MemoryOutputStream: {
            new_resizable() {
                return {closed: false, close() { this.closed = true; }, steal_as_bytes() { return 'PNG'; }};
            },
        },
    },
    GLib: {Variant, VariantType: class { constructor(sig) { this.sig = sig; } }},
    Shell: {
        Screenshot: class {
            async screenshot(cursor, stream) {
                if (state.shotError) throw new Error(state.shotError);
                state.shots.push(['screen', cursor]);
            }
            async screenshot_area(x, y, w, h, stream) {
                if (state.shotError) throw new Error(state.shotError);
                state.shots.push(['area', x, y, w, h]);
            }
        },
        WindowTracker: {get_default: () => ({get_window_app: () => state.app})},
    },
    main: {
        overview: {get visible() { return state.overview; }},
        sessionMode: {get isLocked() { return state.locked; }},
    },
    extension: {
        Extension: class {
            constructor(dir) {
                this.path = dir;
                this.dir = {
                    get_child: name => ({
                        load_contents: () => [true, new Uint8Array(fs.readFileSync(path.join(dir, name)))],
                    }),
                };
            }
        },
    },
};
globalThis.global = {display: {get_focus_window: () => state.focus}};
console.warn = (...args) => state.warnings.push(args.join(' '));

function call(object, method, args) {
    return new Promise(resolve => {
        const invocation = {
            return_value: v => resolve({value: v}),
            return_dbus_error: (name, message) => resolve({name, message}),
        };
        object[method + 'Async'](args, invocation);
    });
}

const {default: QorvaneExtension} = await import(path.resolve(extensionFile));
const window = {
    get_id: () => 77, get_title: () => 'Inbox', get_wm_class: () => 'thunderbird',
    get_pid: () => 1234, get_frame_rect: () => ({x: -5, y: 10, width: 800, height: 600}),
};
const denied = {name: 'org.freedesktop.DBus.Error.AccessDenied', message: 'wrong token'};

// With a token file.
fs.writeFileSync(path.join(folder, 'token'), ' s3cret\n');
let ext = new QorvaneExtension(folder);
ext.enable();
assert.equal(state.exports.length, 1);
const {xml, object, connection, objectPath} = state.exports[0];
assert.equal(connection.name, 'session');
assert.equal(objectPath, '/dev/qorvane/Tracker');
assert.match(xml, /<interface name="dev.qorvane.Tracker">/);
assert.equal(object.Version, 1);

for (const token of ['', 's3cret ', 'other']) {
    state.focus = window;
    assert.deepEqual(await call(object, 'ActiveWindow', [token]), denied, `token ${JSON.stringify(token)}`);
    assert.deepEqual(await call(object, 'Screenshot', [token, 1, 2, 3, 4]), denied);
}
assert.equal(state.shots.length, 0, 'a refused call takes no screenshot');

state.app = {get_name: () => 'Thunderbird'};
let answer = await call(object, 'ActiveWindow', ['s3cret']);
assert.equal(answer.value.sig, '(s)');
assert.deepEqual(JSON.parse(answer.value.value[0]), {
    id: 77, title: 'Inbox', wm_class: 'thunderbird', app: 'Thunderbird', pid: 1234,
    x: -5, y: 10, width: 800, height: 600,
});

state.app = null;
state.focus = {...window, get_title: () => null, get_wm_class: () => null};
answer = JSON.parse((await call(object, 'ActiveWindow', ['s3cret'])).value.value[0]);
assert.equal(answer.title, '');
assert.equal(answer.wm_class, '');
assert.equal(answer.app, '');

for (const [overview, locked, focus] of [[true, false, window], [false, true, window], [false, false, null]]) {
    Object.assign(state, {overview, locked, focus});
    assert.deepEqual((await call(object, 'ActiveWindow', ['s3cret'])).value.value, ['']);
}
Object.assign(state, {overview: false, locked: false, focus: window});

answer = await call(object, 'Screenshot', ['s3cret', -5, 10, 800, 600]);
assert.equal(answer.value.sig, '(ay)');
assert.deepEqual(answer.value.value, ['PNG']);
await call(object, 'Screenshot', ['s3cret', 0, 0, 0, 600]);
assert.deepEqual(state.shots, [['area', -5, 10, 800, 600], ['screen', false]]);
state.shotError = 'no stage';
assert.deepEqual(await call(object, 'Screenshot', ['s3cret', 0, 0, 10, 10]),
    {name: 'org.freedesktop.DBus.Error.Failed', message: 'screenshot: no stage'});
state.shotError = null;

ext.disable();
assert.equal(state.unexports, 1);
assert.deepEqual(await call(object, 'ActiveWindow', ['s3cret']), denied, 'the token is forgotten');

// Without a token file every call is refused, the empty token too.
fs.rmSync(path.join(folder, 'token'));
ext = new QorvaneExtension(folder);
ext.enable();
assert.equal(state.warnings.length, 1);
assert.match(state.warnings[0], /^qorvane: no token, every call is refused: .+/);
const refusing = state.exports[1].object;
for (const token of ['', 's3cret'])
    assert.deepEqual(await call(refusing, 'ActiveWindow', [token]), denied);
ext.disable();

console.log('ok');
