// qorvane: answers the local time tracker's questions about the focused
// window and takes screenshots for it, from inside GNOME Shell, where a
// Wayland client cannot see either. Only a caller that presents the token
// written next to this file at install time gets an answer.

import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Shell from 'gi://Shell';

import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

const PRODUCT = 'qorvane';
const OBJECT_PATH = '/dev/qorvane/Tracker';
const INTERFACE_XML = `
<node>
  <interface name="dev.qorvane.Tracker">
    <method name="ActiveWindow">
      <arg type="s" direction="in" name="token"/>
      <arg type="s" direction="out" name="window"/>
    </method>
    <method name="Screenshot">
      <arg type="s" direction="in" name="token"/>
      <arg type="i" direction="in" name="x"/>
      <arg type="i" direction="in" name="y"/>
      <arg type="i" direction="in" name="width"/>
      <arg type="i" direction="in" name="height"/>
      <arg type="ay" direction="out" name="png"/>
    </method>
    <property name="Version" type="u" access="read"/>
  </interface>
</node>`;

Gio._promisify(Shell.Screenshot.prototype, 'screenshot');
Gio._promisify(Shell.Screenshot.prototype, 'screenshot_area');

class Tracker {
    constructor(token) {
        this._token = token;
    }

    get Version() {
        return 1;
    }

    // Every method checks the token before it looks at anything else.
    _refused(token, invocation) {
        if (!this._token || token !== this._token) {
            invocation.return_dbus_error('org.freedesktop.DBus.Error.AccessDenied', 'wrong token');
            return true;
        }
        return false;
    }

    ActiveWindowAsync([token], invocation) {
        if (this._refused(token, invocation))
            return;
        invocation.return_value(new GLib.Variant('(s)', [focusedWindowJSON()]));
    }

    async ScreenshotAsync([token, x, y, width, height], invocation) {
        if (this._refused(token, invocation))
            return;
        try {
            const stream = Gio.MemoryOutputStream.new_resizable();
            const shooter = new Shell.Screenshot();
            if (width > 0 && height > 0)
                await shooter.screenshot_area(x, y, width, height, stream);
            else
                await shooter.screenshot(false, stream);
            stream.close(null);
            const png = GLib.Variant.new_from_bytes(
                new GLib.VariantType('ay'), stream.steal_as_bytes(), true);
            invocation.return_value(GLib.Variant.new_tuple([png]));
        } catch (e) {
            invocation.return_dbus_error('org.freedesktop.DBus.Error.Failed',
                `screenshot: ${e.message}`);
        }
    }
}

// The focused window as JSON; empty while the overview is shown, the
// session is locked or nothing has the focus.
function focusedWindowJSON() {
    if (Main.overview.visible || Main.sessionMode.isLocked)
        return '';
    const win = global.display.get_focus_window();
    if (!win)
        return '';
    const app = Shell.WindowTracker.get_default().get_window_app(win);
    const rect = win.get_frame_rect();
    return JSON.stringify({
        id: win.get_id(),
        title: win.get_title() ?? '',
        wm_class: win.get_wm_class() ?? '',
        app: app?.get_name() ?? '',
        pid: win.get_pid(),
        x: rect.x,
        y: rect.y,
        width: rect.width,
        height: rect.height,
    });
}

export default class QorvaneExtension extends Extension {
    enable() {
        let token = '';
        try {
            const [, bytes] = this.dir.get_child('token').load_contents(null);
            token = new TextDecoder().decode(bytes).trim();
        } catch (e) {
            console.warn(`${PRODUCT}: no token, every call is refused: ${e.message}`);
        }
        this._tracker = new Tracker(token);
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, this._tracker);
        this._exported.export(Gio.DBus.session, OBJECT_PATH);
    }

    disable() {
        this._exported?.unexport();
        this._exported = null;
        if (this._tracker)
            this._tracker._token = '';
        this._tracker = null;
    }
}
