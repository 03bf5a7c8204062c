#!/usr/bin/env python3
"""Process tests of zorvane-desktop under Xvfb.

The shell runs as it ships: a copy in a folder of its own with a
zorvane-server beside it, which is either the real server of this build or
standin_server.py. Port 8765 is fixed, so CTest runs this test alone on it
(RESOURCE_LOCK). Every wait is for an event (a line of output, a file, an
answer on a socket), with a generous limit.

Environment: ZORV_DESKTOP (the program), ZORV_DESKTOP_TESTING (the build of
it that trusts testdata/release.pub, reads its manifest from port 8767 and
takes example.test as the product web site: the testing build, or a release
build made with those update settings, whose stall limit of 60 seconds
ZORV_DESKTOP_TESTING_STALL then gives), ZORV_SERVER (zorvane-server).
"""
import ctypes
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import xwd2png  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TESTDATA = os.path.join(HERE, '..', 'testdata')
LIMIT = 300  # seconds: the longest wait for any one event

RESTART = '[server] stopped unexpectedly; restarting it once\n'
GIVE_UP = '[server] stopped again within a minute; not restarting\n'
PASSPHRASE = 'household passphrase'


def read(path, mode='r'):
    with open(path, mode) as f:
        return f.read()


def wait_until(pred, what, limit=LIMIT):
    """Polls pred until it is true (a file or a socket: no event to block on)."""
    deadline = time.monotonic() + limit
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError('gave up waiting for ' + what)
        time.sleep(0.05)


def healthz_answers():
    try:
        with urllib.request.urlopen('http://127.0.0.1:8765/healthz', timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return None


def api(method, path, body=None):
    """(status, decoded JSON body or None) of one call to the server."""
    data = json.dumps(body).encode() if body is not None else None
    headers = {'Content-Type': 'application/json'} if data is not None else {}
    req = urllib.request.Request('http://127.0.0.1:8765' + path, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=LIMIT) as r:
            status, text = r.status, r.read()
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read()
    return status, (json.loads(text) if text else None)


def port_free(port=8765):
    with socket.socket() as s:
        return s.connect_ex(('127.0.0.1', port)) != 0


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended too.
    with open('/proc/%d/stat' % pid) as f:
        return f.read().split(') ')[1][0] != 'Z'


class Xvfb:
    def __init__(self, folder):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ['Xvfb', '-displayfd', str(w), '-screen', '0', '1280x800x24', '-fbdir', folder, '-nolisten', 'tcp'],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ':' + f.readline().strip()
        self.frame = os.path.join(folder, 'Xvfb_screen0')

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def x_tool(env, *args):
    """Output of one of the X tools (wmctrl, xprop), '' when it fails."""
    r = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return r.stdout if r.returncode == 0 else ''


def x_windows(env):
    """The windows the window manager manages: [(id, pid, title)]."""
    windows = []
    for line in x_tool(env, 'wmctrl', '-l', '-p').splitlines():
        wid, _desktop, pid, _host, title = (line.split(None, 4) + [''])[:5]
        windows.append((int(wid, 16), int(pid), title))
    return windows


def x_active_window(env):
    """The window that has the focus, as the window manager announces it."""
    out = x_tool(env, 'xprop', '-root', '-notype', '_NET_ACTIVE_WINDOW')
    return int(out.split('#')[1].split(',')[0], 16) if '#' in out else None


class Keyboard:
    """Key presses sent to the display through the XTest extension, as a person types."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL('libX11.so.6')
        self.xtest = ctypes.CDLL('libXtst.so.6')
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtest.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        assert self.dpy, 'no display ' + display

    def _key(self, name, press):
        code = self.x11.XKeysymToKeycode(self.dpy, self.x11.XStringToKeysym(name.encode()))
        self.xtest.XTestFakeKeyEvent(self.dpy, code, 1 if press else 0, 0)
        self.x11.XFlush(self.dpy)

    def press(self, *names):
        """One chord: the keys down in order, then up in reverse."""
        for n in names:
            self._key(n, True)
        for n in reversed(names):
            self._key(n, False)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


class Shell:
    """One start of the shell, its output collected line by line."""

    def __init__(self, program, env):
        self.proc = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = {'out': [], 'err': []}
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(name, stream), daemon=True)
                        for name, stream in (('out', self.proc.stdout), ('err', self.proc.stderr))]
        for t in self.readers:
            t.start()

    def _read(self, name, stream):
        for line in iter(stream.readline, b''):
            with self.cond:
                self.lines[name].append(line.decode('utf-8', 'replace'))
                self.cond.notify_all()

    def text(self, name):
        with self.cond:
            return ''.join(self.lines[name])

    def wait_for(self, name, needle, count=1):
        """Waits until needle has appeared count times in the stream."""
        with self.cond:
            if not self.cond.wait_for(lambda: self.text_locked(name).count(needle) >= count, LIMIT):
                raise AssertionError('no %r on std%s; got:\n%s' % (needle, name, self.text_locked(name)[-3000:]))

    def text_locked(self, name):
        return ''.join(self.lines[name])

    def end(self):
        """Waits for the end and the last lines; the exit status."""
        status = self.proc.wait(LIMIT)
        for t in self.readers:
            t.join(LIMIT)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status

    def server_pids(self):
        """The shell's children that are the server (WebKit's are not)."""
        pids = []
        for task in os.listdir('/proc/%d/task' % self.proc.pid):
            try:
                with open('/proc/%d/task/%s/children' % (self.proc.pid, task)) as f:
                    pids += [int(p) for p in f.read().split()]
            except OSError:
                pass  # a thread that has just ended
        out = []
        for pid in pids:
            try:
                with open('/proc/%d/cmdline' % pid, 'rb') as f:
                    if b'zorvane-server' in f.read():
                        out.append(pid)
            except OSError:
                pass
        return out


class ShellTest(unittest.TestCase):
    def setUp(self):
        wait_until(port_free, 'port 8765 to be free')
        self.dir = tempfile.mkdtemp(prefix='zorv-desktop-test.')
        self.xvfb = Xvfb(self.dir)
        self.displays = [self.xvfb]
        self.data = os.path.join(self.dir, 'data')  # empty XDG_DATA_HOME
        self.runtime = os.path.join(self.dir, 'runtime')
        self.standin = os.path.join(self.dir, 'standin')
        self.bin = os.path.join(self.dir, 'bin')
        for d in (self.runtime, self.standin, self.bin):
            os.makedirs(d, mode=0o700)
        # The system opener's stand-in records what it was given.
        opener = os.path.join(self.bin, 'xdg-open')
        with open(opener, 'w') as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> %s/opened\n' % self.standin)
        os.chmod(opener, 0o755)
        self.env = {
            'PATH': self.bin + ':' + os.environ.get('PATH', '/usr/bin:/bin'),
            'HOME': self.dir,
            'DISPLAY': self.xvfb.display,
            'XDG_DATA_HOME': self.data,
            'XDG_RUNTIME_DIR': self.runtime,
            'NO_AT_BRIDGE': '1',
            'GTK_A11Y': 'none',
            'STANDIN_DIR': self.standin,
            'DATABASE_URL': '',
        }
        for key in ('ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LANG'):
            if key in os.environ:
                self.env[key] = os.environ[key]
        self.shells = []
        self.others = []  # other X clients: the window manager, another window

    def tearDown(self):
        for s in self.shells:
            if s.proc.poll() is None:
                # A failed test leaves no server behind on the fixed port either.
                servers = s.server_pids()
                s.proc.kill()
                s.end()
                for pid in servers:
                    if alive(pid):
                        os.kill(pid, signal.SIGKILL)
        for p in self.others:
            p.kill()
            p.wait()
        for name in os.listdir(self.standin):
            if name.startswith('env-') and alive(int(name[4:])):
                os.kill(int(name[4:]), signal.SIGKILL)
        for x in self.displays:
            if x.proc.poll() is None:
                x.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def new_display(self):
        """A display of its own (the last one has gone), with a window manager."""
        folder = os.path.join(self.dir, 'display-%d' % len(self.displays))
        os.makedirs(folder)
        self.xvfb = Xvfb(folder)
        self.displays.append(self.xvfb)
        self.env['DISPLAY'] = self.xvfb.display
        self.window_manager()

    def shell_page_shown(self, message=False):
        """The screen shows the shell's own dark page; with message, one of its
        messages: no spinner (whose turning arc is the page's only green)."""
        with open(self.xvfb.frame, 'rb') as f:
            width, height, rows = xwd2png.read_xwd(f.read())
        samples = [bytes(rows[y][x:x + 3]) for y in range(0, height, 8) for x in range(0, width * 3, 24)]
        if sum(1 for px in samples if px == b'\x18\x18\x18') <= len(samples) * 0.8:
            return False
        if not message:
            return True
        # The spinner, 32 px in the middle of the page: every pixel of its square.
        cy, cx = height // 2, width // 2
        square = [rows[y][x * 3:x * 3 + 3] for y in range(cy - 40, cy + 40) for x in range(cx - 40, cx + 40)]
        return not any(px[1] > px[0] + 40 and px[1] > px[2] + 20 for px in square)

    def x_client(self, *args, out=subprocess.DEVNULL):
        p = subprocess.Popen(args, env=self.env, stdout=out, stderr=out)
        self.others.append(p)
        return p

    def window_manager(self):
        """A window manager on the display, as a desktop user has one: it
        hands out the focus and closes windows on request."""
        log = open(os.path.join(self.dir, 'openbox.log'), 'ab')
        wm = [None]

        def managing():
            # One that ended before it took the display (it does, rarely, on a
            # busy machine) is started again; what it said stays in its log.
            if wm[0] is None or wm[0].poll() is not None:
                wm[0] = self.x_client('openbox', '--sm-disable', out=log)
            return 'window id' in x_tool(self.env, 'xprop', '-root', '_NET_SUPPORTING_WM_CHECK')

        try:
            wait_until(managing, 'the window manager')
        except AssertionError:
            log.flush()
            sys.stderr.write('openbox said: ' + read(os.path.join(self.dir, 'openbox.log'), 'rb').decode(errors='replace')[-2000:] + '\n')
            raise
        finally:
            log.close()

    def managed_window(self, pred, what):
        def find():
            found = [w[0] for w in x_windows(self.env) if pred(w)]
            return found[0] if found else None
        return wait_until(find, what)

    def install(self, program, server):
        """A copy of the shell in a folder of its own, the server beside it."""
        folder = os.path.join(self.dir, 'install')
        os.makedirs(folder, exist_ok=True)
        shutil.copy(program, os.path.join(folder, 'zorvane-desktop'))
        shutil.copy(server, os.path.join(folder, 'zorvane-server'))
        return folder

    def start(self, program, **env):
        s = Shell(program, dict(self.env, **env))
        self.shells.append(s)
        return s

    def standins(self):
        """The stand-in servers' ids in the order they started (ids wrap around)."""
        files = [os.path.join(self.standin, n) for n in os.listdir(self.standin) if n.startswith('env-')]
        return [int(os.path.basename(f)[4:]) for f in sorted(files, key=lambda f: os.stat(f).st_mtime_ns)]

    def reports(self):
        path = os.path.join(self.standin, 'reports')
        if not os.path.exists(path):
            return {}
        return {r['step']: r for r in map(json.loads, read(path).split('\n')[:-1])}

    def test_real_server_interface_restart_second_start_and_close(self):
        self.window_manager()
        shell = self.start(os.environ['ZORV_DESKTOP'])
        # The window leaves the start page for the interface, which asks for its configuration.
        shell.wait_for('out', 'method=GET route=/ status=200')
        shell.wait_for('out', 'method=GET route=/api/auth/config status=200')
        self.assertTrue(os.path.isfile(os.path.join(self.data, 'com.zorvane.desktop', 'zorv.db')))
        # The dashboard asks for recent transactions once it is shown: then
        # the screen shows the interface (light page), not the dark start page.
        shell.wait_for('out', 'route=/api/transactions/recent status=200')
        # Kept in the test's working folder (the build tree) for a look.
        shot = os.path.abspath('desktop-interface.png')

        def interface_shown():
            with open(self.xvfb.frame, 'rb') as f:
                width, height, rows = xwd2png.read_xwd(f.read())
            # Below the window manager's title bar, whose shades alone would count as drawn.
            samples = [bytes(rows[y][x:x + 3]) for y in range(40, height, 4) for x in range(0, width * 3, 12)]
            dark = sum(1 for px in samples if px == b'\x18\x18\x18')
            # Drawn (text and controls give many colours) and not on the start page's background.
            if dark < 10 and len(set(samples)) >= 40:
                xwd2png.write_png(shot, width, height, rows)
                return True
            return False

        wait_until(interface_shown, 'the interface on the screen')
        print('screenshot of the interface:', shot, file=sys.stderr)

        # Another window takes the focus; a second start ends by itself, the
        # first shell's "main" window has the focus again, one server runs.
        main = self.managed_window(lambda w: w[1] == shell.proc.pid, 'the shell\'s window')
        self.x_client('xmessage', '-title', 'another window', 'another window')
        other = self.managed_window(lambda w: w[2] == 'another window', 'the other window')
        subprocess.run(['wmctrl', '-i', '-a', hex(other)], env=self.env, check=True)
        wait_until(lambda: x_active_window(self.env) == other, 'the other window to have the focus')
        second = self.start(os.environ['ZORV_DESKTOP'])
        self.assertEqual(second.end(), 0)
        self.assertEqual(second.text('err'), '')
        wait_until(lambda: x_active_window(self.env) == main, 'the shell\'s window to have the focus')
        self.assertEqual(len(shell.server_pids()), 1)

        # kill -9 of the server: restarted once, and the new one answers.
        first = shell.server_pids()[0]
        os.kill(first, signal.SIGKILL)
        shell.wait_for('err', RESTART)
        wait_until(lambda: shell.server_pids() and shell.server_pids()[0] != first and healthz_answers() == 200,
                   'the restarted server to answer')

        # The user closes the window (the window manager asks it to close):
        # the exit path, no server left, no message.
        [server] = shell.server_pids()
        errors = shell.text('err')
        subprocess.run(['wmctrl', '-i', '-c', hex(main)], env=self.env, check=True)
        self.assertEqual(shell.end(), 0)
        self.assertEqual(shell.text('err'), errors)
        self.assertNotIn('[server] stopped', errors.replace(RESTART, ''))
        self.assertFalse(alive(server))
        wait_until(port_free, 'no server on port 8765')

    def test_environment_slow_start_and_restart_limit(self):
        folder = self.install(os.environ['ZORV_DESKTOP'], os.path.join(HERE, 'standin_server.py'))
        shell = self.start(os.path.join(folder, 'zorvane-desktop'), STANDIN_WAIT='1', STANDIN_HEALTH='503',
                           DATABASE_URL='postgres://user@db.test/zorv', SQLITE_PATH='/elsewhere.db', PORT='1')
        wait_until(self.standins, 'the server to start')
        # The server's environment: the inherited one, then the six in order.
        [pid] = self.standins()
        with open(os.path.join(self.standin, 'env-%d' % pid), 'rb') as f:
            env = f.read().decode().split('\0')[:-1]
        self.assertIn('DATABASE_URL=postgres://user@db.test/zorv', env)
        self.assertEqual(env[-6:], [
            'SQLITE_PATH=' + os.path.join(self.data, 'com.zorvane.desktop', 'zorv.db'), 'PORT=8765',
            'SESSION_COOKIE_SECURE=false', 'AUTH_PASSWORD_ENABLED=true', 'APP_MODE=desktop', 'INSTALL_KIND=bundle'])
        self.assertTrue(os.path.isdir(os.path.join(self.data, 'com.zorvane.desktop')))

        # Slow to listen, then /healthz 503: the start page moves on all the same.
        open(os.path.join(self.standin, 'listen'), 'w').close()
        shell.wait_for('out', '[server] GET /healthz 503')
        shell.wait_for('out', '[server] GET / 200')
        wait_until(lambda: not self.shell_page_shown(), 'the stand-in\'s page on the screen')

        # kill -9: one restart; a second stop within the minute: given up.
        os.kill(pid, signal.SIGKILL)
        shell.wait_for('err', RESTART)
        wait_until(lambda: len(self.standins()) == 2 and healthz_answers() == 503, 'the restarted server to answer')
        os.kill(self.standins()[-1], signal.SIGKILL)
        shell.wait_for('err', GIVE_UP)
        # The window leaves the stand-in's (white) page for the shell's own,
        # which says that Zorvane stopped and how to start it again.
        wait_until(lambda: self.shell_page_shown(message=True), 'the window to say that Zorvane stopped')
        self.assertEqual(shell.server_pids(), [])
        self.assertEqual(shell.text('err'), RESTART + GIVE_UP)
        self.assertTrue(port_free())
        shell.proc.send_signal(signal.SIGINT)
        self.assertEqual(shell.end(), 0)
        self.assertEqual(shell.text('err'), RESTART + GIVE_UP)

    def test_missing_server(self):
        folder = os.path.join(self.dir, 'alone')
        os.makedirs(folder)
        shutil.copy(os.environ['ZORV_DESKTOP'], os.path.join(folder, 'zorvane-desktop'))
        shell = self.start(os.path.join(folder, 'zorvane-desktop'))
        self.assertEqual(shell.end(), 1)
        self.assertEqual(shell.text('err'), 'failed to spawn sidecar: No such file or directory\n')

    def test_bridge_and_updates(self):
        folder = self.install(os.environ['ZORV_DESKTOP_TESTING'], os.path.join(HERE, 'standin_server.py'))
        shutil.copy(os.path.join(HERE, 'bridge_page.html'), os.path.join(self.standin, 'page.html'))
        with open(os.path.join(self.standin, 'phase'), 'w') as f:
            f.write('bridge')
        updates = UpdateServer(self.dir)
        try:
            shell = self.start(os.path.join(folder, 'zorvane-desktop'))
            try:
                wait_until(lambda: 'after' in self.reports(), 'the relaunched shell to report')
            except AssertionError:
                print(self.reports(), shell.text('out')[-3000:], shell.text('err')[-3000:], file=sys.stderr)
                raise
        finally:
            updates.stop()
        r = self.reports()
        bridge = r['bridge']
        self.assertEqual(bridge['origin'], 'http://127.0.0.1:8765')
        self.assertEqual(bridge['value']['site'], {'ok': True, 'value': None})
        self.assertEqual(bridge['value']['otherHost'], {'ok': False, 'error': 'address not allowed'})
        self.assertEqual(bridge['value']['tray'], {'ok': False, 'error': 'tray.new not allowed'})
        self.assertEqual(bridge['value']['window'], {'ok': False, 'error': 'window not allowed'})
        # A frame gets neither the global object nor the shell's handler.
        self.assertEqual(bridge['value']['frame'], {'shell': 'undefined', 'handler': 'undefined'})
        # The help window is made, found and focused, and may call the shell too.
        self.assertEqual(bridge['value']['help'], {'ok': True, 'value': {'main': {'ok': True, 'value': True}}})
        no_update, offer, no_platform = bridge['value']['checks']
        self.assertEqual(no_update, {'ok': True, 'value': None})
        self.assertTrue(offer['ok'], offer)
        self.assertEqual({k: offer['value'][k] for k in ('currentVersion', 'version', 'date', 'notes')},
                         {'currentVersion': '1.0.3', 'version': '1.0.4', 'date': '2026-12-01T10:00:00Z',
                          'notes': 'Better things'})
        self.assertIs(offer['value']['manifest']['important'], True)
        self.assertEqual(no_platform, {'ok': False, 'error': 'the release has no package for linux-x86_64'})
        self.assertEqual(r['other-key']['value'], {'ok': False, 'error': 'the signature was made with another key'})
        # A package that stops coming (4 KiB, then nothing): given up after the build's stall limit
        # (3 seconds in the testing build; a release build made with the same settings has 60).
        stall = os.environ.get('ZORV_DESKTOP_TESTING_STALL', '3')
        self.assertEqual(r['stalled']['value'], {
            'ok': False, 'error': 'the download stalled: no data arrived for %s seconds; try again later' % stall})

        other = r['other-origin']
        self.assertEqual(other['origin'], 'http://localhost:8765')
        for call in ('site', 'check'):
            self.assertFalse(other['value'][call]['ok'], call)
        self.assertEqual(other['value']['relaunch'], {'ok': False, 'error': 'process.relaunch not allowed'})
        # Only the site address reached the system opener.
        wait_until(lambda: os.path.exists(os.path.join(self.standin, 'opened')), 'the opener')
        self.assertEqual(read(os.path.join(self.standin, 'opened')), 'https://example.test/zorvane/download\n')

        # The refused update left the first server running; the good one
        # swapped both programs and the new shell started one new server.
        self.assertEqual(read(os.path.join(folder, 'zorvane-desktop'), 'rb')[-len(MARK):], MARK)
        self.assertIn(MARK, read(os.path.join(folder, 'zorvane-server'), 'rb'))
        pids = self.standins()
        self.assertEqual(len(pids), 2, 'one server before the update, one after')
        self.assertEqual([p for p in pids if alive(p)], [pids[-1]])
        self.assertEqual(shell.server_pids(), [pids[-1]])
        self.assertEqual(shell.proc.poll(), None, 'the relaunched shell runs in the same process')
        self.assertNotIn('install', r, 'the installing page never saw the call end: the shell restarted')
        # SIGTERM takes the exit path: no server left, no message.
        errors = shell.text('err')
        shell.proc.send_signal(signal.SIGTERM)
        self.assertEqual(shell.end(), 0)
        self.assertEqual(shell.text('err'), errors)
        self.assertFalse(alive(pids[-1]))

    def test_ctrl_f_finds_in_the_page(self):
        # The stand-in's page reports the page's selection, where the find bar
        # puts the match it found.
        self.window_manager()
        with open(os.path.join(self.standin, 'page.html'), 'w') as f:
            f.write('<!doctype html><title>find</title><p>Budget envelopes: groceries and rent.</p><script>'
                    'const tick = () => { const s = String(window.getSelection());'
                    ' if (s) fetch("/report", {method: "POST", body: JSON.stringify({step: "selection", value: s})});'
                    ' else setTimeout(tick, 100); }; tick();</script>')
        folder = self.install(os.environ['ZORV_DESKTOP'], os.path.join(HERE, 'standin_server.py'))
        shell = self.start(os.path.join(folder, 'zorvane-desktop'))
        shell.wait_for('out', '[server] GET / 200')
        main = self.managed_window(lambda w: w[1] == shell.proc.pid, 'the shell\'s window')
        subprocess.run(['wmctrl', '-i', '-a', hex(main)], env=self.env, check=True)
        wait_until(lambda: x_active_window(self.env) == main, 'the shell\'s window to have the focus')
        keys = Keyboard(self.env['DISPLAY'])
        try:
            keys.press('Control_L', 'f')
            for ch in 'rent':
                keys.press(ch)
            wait_until(lambda: 'selection' in self.reports(), 'the find bar to find the word')
        finally:
            keys.close()
        self.assertEqual(self.reports()['selection']['value'].lower(), 'rent')
        shell.proc.send_signal(signal.SIGTERM)
        self.assertEqual(shell.end(), 0)

    def lock_status(self):
        status, body = api('GET', '/api/desktop/lock-status')
        self.assertEqual(status, 200, body)
        return body

    def test_every_way_of_ending_stops_the_server_and_the_next_start_is_locked(self):
        # Each round: the shell starts with the real server, the books are
        # opened with the passphrase, and the shell ends one way. Afterwards
        # nothing listens on the port and the next start is locked.
        program = os.environ['ZORV_DESKTOP']
        endings = ['close', 'SIGTERM', 'SIGINT', 'SIGHUP', 'display gone', 'kill -9']
        previous = None
        for ending in endings + [None]:
            if previous == 'display gone' or previous is None:
                if previous is None:
                    self.window_manager()
                else:
                    self.new_display()
            shell = self.start(program)
            wait_until(lambda: healthz_answers() == 200, 'the server to answer')
            if previous is None:
                self.assertEqual(api('POST', '/api/desktop/passphrase', {'passphrase': PASSPHRASE})[0], 204)
                # The window carries the program's icon.
                main = self.managed_window(lambda w: w[1] == shell.proc.pid, 'the shell\'s window')
                icon = x_tool(self.env, 'xprop', '-id', hex(main), '_NET_WM_ICON')
                self.assertIn('_NET_WM_ICON(CARDINAL) = ', icon)
            else:
                self.assertEqual(self.lock_status(), {'passphraseSet': True, 'unlocked': False}, 'after ' + previous)
                self.assertEqual(api('GET', '/api/accounts')[0], 423, 'after ' + previous)
                self.assertEqual(api('POST', '/api/desktop/unlock', {'passphrase': PASSPHRASE})[0], 204)
            self.assertEqual(self.lock_status(), {'passphraseSet': True, 'unlocked': True})
            if ending is None:
                shell.proc.send_signal(signal.SIGTERM)
                self.assertEqual(shell.end(), 0)
                break
            [server] = shell.server_pids()
            if ending == 'close':
                main = self.managed_window(lambda w: w[1] == shell.proc.pid, 'the shell\'s window')
                subprocess.run(['wmctrl', '-i', '-c', hex(main)], env=self.env, check=True)
                want = 0
            elif ending == 'display gone':
                self.managed_window(lambda w: w[1] == shell.proc.pid, 'the shell\'s window')
                self.xvfb.stop()
                want = 0
            elif ending == 'kill -9':
                shell.proc.kill()
                want = -signal.SIGKILL
            else:
                shell.proc.send_signal(getattr(signal, ending))
                want = 0
            self.assertEqual(shell.end(), want, ending)
            if ending == 'display gone':
                self.assertIn('lost the connection to the display; stopping\n', shell.text('err'))
            wait_until(lambda: not alive(server), 'the server to end after ' + ending)
            wait_until(port_free, 'port 8765 to be free after ' + ending)
            previous = ending

    def test_leftover_server_is_stopped_and_another_program_is_named(self):
        self.window_manager()
        folder = self.install(os.environ['ZORV_DESKTOP'], os.environ['ZORV_SERVER'])
        database = os.path.join(self.data, 'com.zorvane.desktop', 'zorv.db')
        os.makedirs(os.path.dirname(database), mode=0o700)
        # A server that a shell left behind, open without its passphrase.
        leftover = subprocess.Popen(
            [os.path.join(folder, 'zorvane-server')],
            env=dict(self.env, SQLITE_PATH=database, PORT='8765', SESSION_COOKIE_SECURE='false',
                     AUTH_PASSWORD_ENABLED='true', APP_MODE='desktop', INSTALL_KIND='bundle'),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.others.append(leftover)
        wait_until(lambda: healthz_answers() == 200, 'the leftover server to answer')
        self.assertEqual(api('POST', '/api/desktop/passphrase', {'passphrase': PASSPHRASE})[0], 204)
        self.assertEqual(self.lock_status(), {'passphraseSet': True, 'unlocked': True})

        shell = self.start(os.path.join(folder, 'zorvane-desktop'))
        shell.wait_for('err', 'a Zorvane server left from an earlier start holds port 8765; stopping it\n')
        self.assertEqual(leftover.wait(LIMIT), 0, 'the leftover stopped in order')
        wait_until(lambda: shell.server_pids() and healthz_answers() == 200, 'the shell\'s own server')
        self.assertEqual(self.lock_status(), {'passphraseSet': True, 'unlocked': False})
        shell.proc.send_signal(signal.SIGTERM)
        self.assertEqual(shell.end(), 0)
        wait_until(port_free, 'port 8765 to be free')

        # Another program on the port: named, and no server is started.
        other = subprocess.Popen([sys.executable, os.path.join(HERE, 'standin_server.py')], env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.others.append(other)
        wait_until(lambda: healthz_answers() == 200, 'the other program to answer')
        shell = self.start(os.path.join(folder, 'zorvane-desktop'))
        shell.wait_for('err', ' (process %d); the server cannot start until it is free\n' % other.pid)
        self.assertIn('port 8765 of 127.0.0.1 is held by python3', shell.text('err'))
        self.managed_window(lambda w: w[1] == shell.proc.pid, 'the shell\'s window')
        wait_until(lambda: self.shell_page_shown(message=True), 'the window to name what holds the port')
        self.assertEqual(shell.server_pids(), [])
        shell.proc.send_signal(signal.SIGTERM)
        self.assertEqual(shell.end(), 0)
        self.assertIsNone(other.poll(), 'the other program is left alone')
        other.kill()
        other.wait()
        # The window showed the shell's own page, never the other program's.
        self.assertNotIn(b'GET / ', other.stdout.read())
        other.stdout.close()


MARK = b'# updated package\n'


class UpdateServer:
    """The loopback update server on port 8767: each manifest request gets
    the next manifest of the sequence the bridge page expects."""

    def __init__(self, folder):
        package = os.path.join(folder, 'package.tar.gz')
        staged = os.path.join(folder, 'package')
        os.makedirs(staged)
        with open(os.environ['ZORV_DESKTOP_TESTING'], 'rb') as f:
            with open(os.path.join(staged, 'zorvane-desktop'), 'wb') as out:
                out.write(f.read() + MARK)
        with open(os.path.join(HERE, 'standin_server.py'), 'rb') as f:
            with open(os.path.join(staged, 'zorvane-server'), 'wb') as out:
                out.write(f.read() + MARK)
        with tarfile.open(package, 'w:gz') as t:
            for name in ('zorvane-desktop', 'zorvane-server'):
                t.add(os.path.join(staged, name), name)
        subprocess.run(['minisign', '-S', '-s', os.path.join(TESTDATA, 'release.key'), '-m', package,
                        '-t', 'zorvane 1.0.4'], check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        good = read(package + '.minisig')
        other = read(os.path.join(TESTDATA, 'package.otherkey.minisig'))
        url = 'http://127.0.0.1:8767/package.tar.gz'

        def manifest(version, platforms):
            return json.dumps({'version': version, 'notes': 'Better things', 'pub_date': '2026-12-01T10:00:00Z',
                               'important': True, 'platforms': platforms}).encode()

        linux = lambda sig: {'linux-x86_64': {'url': url, 'signature': sig}}  # noqa: E731
        self.manifests = [
            manifest('1.0.3', linux(good)),
            manifest('1.0.4', linux(good)),
            manifest('1.0.4', {'windows-x86_64': {'url': url, 'signature': good}}),
            manifest('1.0.4', linux(other)),
            manifest('1.0.4', {'linux-x86_64': {'url': 'http://127.0.0.1:8767/stall.tar.gz', 'signature': good}}),
            manifest('1.0.4', linux(good)),
        ]
        self.stopping = threading.Event()
        body = read(package, 'rb')
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == '/latest.json':
                    data = outer.manifests.pop(0) if outer.manifests else b'{}'
                elif self.path == '/package.tar.gz':
                    data = body
                elif self.path == '/stall.tar.gz':
                    # The first 4 KiB, then silence until the server stops.
                    self.send_response(200)
                    self.send_header('Content-Length', str(len(body)))
                    self.end_headers()
                    self.wfile.write(body[:4096])
                    self.wfile.flush()
                    outer.stopping.wait()
                    return
                else:
                    data = None
                self.send_response(200 if data is not None else 404)
                self.send_header('Content-Length', str(len(data or b'')))
                self.end_headers()
                self.wfile.write(data or b'')

            def log_message(self, *args):
                pass

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 8767), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()


if __name__ == '__main__':
    unittest.main(verbosity=2)
