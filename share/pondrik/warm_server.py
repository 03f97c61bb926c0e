"""pondrik's tool server: Python tools kept imported between commits.

pondrik starts this program in the background, with the interpreter and the
environment a tool of the virtualenv would get, and talks to it over a Unix
socket in the clone's git directory. It imports the tools' modules once, then
serves each request by forking a child that becomes the tool: it takes
pondrik's pipes (passed over the socket), the step's directory, arguments and
environment, and runs the tool's entry point as a fresh interpreter would,
then exits with the status that interpreter would have. The server itself
never runs a tool; what it runs is the import of their modules.

It serves only its own user, exits after ten idle minutes, when pondrik
says the environment's fingerprint changed, and when this file, the
interpreter or the environment's pyvenv.cfg changes.

Usage: warm_server.py SOCKET FINGERPRINT [module:NAME | script:PATH]...

Protocol (one request per connection): the client sends a 4-byte
little-endian length, then that many bytes of NUL-terminated fields, with
standard input, output and error attached (SCM_RIGHTS) to the first bytes:
    pondrik-warm 1, "run", fingerprint, kind ("module" or "script"), target,
    directory, argument count, arguments..., environment count, entries...
or  pondrik-warm 1, "status" | "stop".
The server answers a run with "pid N\\n" once the child is started, then
"exit STATUS\\n" (the raw wait status) when it has ended; or with
"refused WHY\\n" when it would not run it. Closing the connection before the
end kills the child's process group.
"""

import sys

# What a fresh interpreter has imported before it runs anything: these come
# from the standard library whatever a tool's directory holds.
AT_START = {name.partition(".")[0] for name in sys.modules}

import atexit
import builtins
import ctypes
import errno
import gc
import fcntl
import importlib
import json
import os
import random
import re
import runpy
import selectors
import signal
import socket
import struct
import threading
import time
import types
import warnings

PROTOCOL = b"pondrik-warm 1"
IDLE_EXIT_S = 600.0
# How often an idle server looks at its program and interpreter.
LOOK_EVERY_S = 2.0
MAX_REQUEST = 16 << 20

server_pid = os.getpid()
try:
    LIBC = ctypes.CDLL(None, use_errno=True)
except OSError:
    LIBC = None
started_at = time.time()


def log(message):
    try:
        os.write(2, ("%s %s\n" % (time.strftime("%H:%M:%S"), message)).encode(errors="replace"))
    except OSError:
        pass


def identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    # Not the inode or the change time: a layered file system copying a file
    # up changes them with the bytes untouched.
    return (st.st_size, st.st_mtime_ns)


def watched_files():
    """The files whose change makes this server stale: its own program, the
    interpreter it runs and the environment's pyvenv.cfg."""
    files = [os.path.abspath(__file__), os.path.realpath(sys.executable)]
    files.append(os.path.join(sys.prefix, "pyvenv.cfg"))
    return files


class Tools:
    """What the server has imported, and the names a working directory
    must not shadow for a served child to import what a fresh one would."""

    def __init__(self):
        self.targets = []
        self.failed = []
        self.files = {}  # every imported module's file, as it was when imported

    def top_names(self):
        """What a directory first on the path could shadow: every module
        imported since start-up, the server's own and the tools'."""
        return {name.partition(".")[0] for name in list(sys.modules)} - AT_START

    def load(self, kind, target):
        if (kind, target) in self.targets or (kind, target) in self.failed:
            return
        try:
            with warnings.catch_warnings(record=True) as shown:
                for module in modules_of(kind, target):
                    importlib.import_module(module)
            if shown:
                # A started tool would print them; a served one would not.
                raise ImportWarning("importing it warns: %s" % shown[0].message)
            self.targets.append((kind, target))
        except BaseException as e:  # a tool that cannot be imported is started as usual
            log("cannot import %s %s: %r" % (kind, target, e))
            self.failed.append((kind, target))
        for module in list(sys.modules.values()):
            path = getattr(module, "__file__", None)
            if isinstance(path, str) and path not in self.files:
                self.files[path] = identity(path)
        # What is imported now is never garbage: kept out of the collector's
        # reach, a child's first collection neither walks it nor copies every
        # page of it.
        gc.collect()
        gc.freeze()

    def changed(self):
        """A module file changed since its import (an editable install
        edited, a package upgraded in place): what is imported is stale."""
        for path, seen in self.files.items():
            if identity(path) != seen:
                return path
        return None


SCRIPT_IMPORT = re.compile(r"^\s*(?:from\s+([\w.]+)\s+import\b|import\s+([\w.]+)\s*$)")


def entry_point_modules(top):
    """The modules of the console scripts and plugin entry points that
    belong to the tool whose top-level module is `top`."""
    try:
        from importlib.metadata import distributions
    except ImportError:
        return []
    found = []
    try:
        for dist in distributions():
            for ep in dist.entry_points:
                module = ep.value.partition(":")[0].strip()
                if not module:
                    continue
                ours = module.partition(".")[0] == top and ep.group == "console_scripts"
                if ours or ep.group.partition(".")[0] == top:
                    found.append(module)
    except Exception:
        return found
    return found


def modules_of(kind, target):
    if kind == "module":
        # A dotted module runs as __main__ and must not be imported under its
        # own name first (runpy warns then), nor may any package's __main__.
        top = target.partition(".")[0]
        modules = [top] + entry_point_modules(top)
        dotted = "." in target
        return [m for m in modules if not m.endswith("__main__") and not (dotted and m == target)]
    with open(target, "rb") as f:
        text = f.read(65536).decode("utf-8", "replace")
    modules = []
    for line in text.splitlines():
        m = SCRIPT_IMPORT.match(line)
        if m:
            modules.append(m.group(1) or m.group(2))
    return modules


def shadowing(directory, names):
    """The names of imported modules that an entry of `directory`, first on
    the child's path, would replace."""
    try:
        entries = os.listdir(directory)
    except OSError:
        return set()
    stems = set()
    for entry in entries:
        stem = entry.split(".", 1)[0]
        if "." not in entry or entry.endswith((".py", ".pyc", ".so", ".pth")):
            stems.add(stem)
    return stems & names


def read_request(conn):
    conn.settimeout(5.0)
    fds = []
    data, ancdata, _flags, _addr = conn.recvmsg(65536, socket.CMSG_SPACE(3 * 4))
    for level, kind, payload in ancdata:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            usable = len(payload) - len(payload) % 4
            fds.extend(struct.unpack("%di" % (usable // 4), payload[:usable]))
    while len(data) < 4:
        more = conn.recv(65536)
        if not more:
            raise ConnectionError("short request")
        data += more
    (size,) = struct.unpack("<I", data[:4])
    if size > MAX_REQUEST:
        raise ConnectionError("request too large")
    body = data[4:]
    while len(body) < size:
        more = conn.recv(min(1 << 20, size - len(body)))
        if not more:
            raise ConnectionError("short request")
        body += more
    conn.settimeout(None)
    return body[:size].split(b"\0")[:-1], fds


def peer_uid(conn):
    creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    _pid, uid, _gid = struct.unpack("3i", creds)
    return uid


# ---- The child: a fresh interpreter's run of the tool ----


def exit_code(exc):
    """What the interpreter makes of the exception that ended the program:
    its exit status, having printed what it prints."""
    if isinstance(exc, SystemExit):
        code = exc.code
        if code is None:
            return 0
        if isinstance(code, int):
            return code
        try:
            sys.stderr.write(str(code))
            sys.stderr.write("\n")
        except Exception:
            pass
        return 1
    try:
        sys.excepthook(type(exc), exc, exc.__traceback__)
    except Exception:
        pass
    return 1


def finalize(status):
    """The interpreter's end: threads joined, exit functions, the standard
    streams flushed (a failed flush makes it 120), then the exit."""
    try:
        threading._shutdown()
    except BaseException:
        pass
    try:
        atexit._run_exitfuncs()
    except BaseException:
        pass
    for stream in (sys.stdout, sys.stderr):
        try:
            # A stream the tool closed itself is left alone, as the interpreter does.
            if stream is not None and not getattr(stream, "closed", False):
                stream.flush()
        except Exception as e:
            if stream is sys.stdout:
                try:
                    sys.stderr.write("Exception ignored in: %r\n" % (stream,))
                    sys.stderr.write("%s: %s\n" % (type(e).__name__, e))
                    sys.stderr.flush()
                except Exception:
                    pass
                if status == 0:
                    status = 120
    os._exit(status & 0xFF if status >= 0 else status & 0xFF)


def fresh_main():
    main = types.ModuleType("__main__")
    main.__builtins__ = builtins
    main.__loader__ = sys.modules["__main__"].__dict__.get("__loader__")
    main.__annotations__ = {}
    sys.modules["__main__"] = main
    return main


def run_module(name):
    try:
        runpy._run_module_as_main(name, alter_argv=True)
        return 0
    except BaseException as e:
        # The traceback a started `python -m` prints begins in runpy.
        if e.__traceback__ is not None:
            e.__traceback__ = e.__traceback__.tb_next
        return exit_code(e), e


def run_script(path):
    main = fresh_main()
    main.__file__ = path
    main.__cached__ = None
    try:
        with open(path, "rb") as f:
            source = f.read()
        code = compile(source, path, "exec", dont_inherit=True)
        exec(code, main.__dict__)
        return 0
    except BaseException as e:
        if e.__traceback__ is not None:
            e.__traceback__ = e.__traceback__.tb_next
        return exit_code(e), e


def become_tool(request, fds, server_fds):
    """In the forked child: takes the step's streams, directory, arguments and
    environment, runs the tool and exits as its interpreter would."""
    try:
        try:
            LIBC.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: the server's end is ours
        except Exception:
            pass
        if os.getppid() != server_pid:
            os._exit(127)
        os.setpgid(0, 0)
        signal.set_wakeup_fd(-1)
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        signal.signal(signal.SIGHUP, signal.SIG_DFL)
        signal.signal(signal.SIGINT, signal.default_int_handler)
        for fd in server_fds:
            try:
                os.close(fd)
            except OSError:
                pass
        for target, fd in enumerate(fds[:3]):
            os.dup2(fd, target)
        for fd in fds:
            if fd > 2:
                os.close(fd)
        kind, target, cwd, argv, env = request
        os.chdir(cwd)
        os.environb.clear()
        for entry in env:
            key, sep, value = entry.partition(b"=")
            if sep and key:
                os.environb[key] = value
        base = list(sys.path[1:])
        if kind == "module":
            sys.path[:] = ([os.getcwd()] if not sys.flags.safe_path else []) + base
            # `python -m MODULE ARGS`: runpy puts the module's file in place of "-m".
            sys.argv[:] = ["-m"] + [os.fsdecode(a) for a in argv[3:]]
            fresh_main()
        else:
            path0 = os.path.dirname(os.path.realpath(os.fsdecode(target)))
            sys.path[:] = ([path0] if not sys.flags.safe_path else []) + base
            sys.argv[:] = [os.fsdecode(target)] + [os.fsdecode(a) for a in argv[1:]]
        random.seed()
    except BaseException:
        os._exit(127)
    outcome = run_module(target) if kind == "module" else run_script(os.fsdecode(target))
    exc = None
    if isinstance(outcome, tuple):
        outcome, exc = outcome
    if isinstance(exc, KeyboardInterrupt):
        # As the interpreter does: die of the signal the user sent.
        try:
            threading._shutdown()
            atexit._run_exitfuncs()
            sys.stdout.flush()
            sys.stderr.flush()
        except BaseException:
            pass
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
    finalize(outcome)


# ---- The server ----


class Server:
    def __init__(self, socket_path, fingerprint, preload):
        self.socket_path = socket_path
        self.fingerprint = fingerprint
        self.preload = preload
        self.tools = Tools()
        self.selector = selectors.DefaultSelector()
        self.children = {}  # pid -> connection, or None once the client has gone
        self.by_conn = {}  # connection -> pid
        self.served = 0
        self.last_active = time.monotonic()
        self.last_look = time.monotonic()
        self.watched = {}
        self.draining = False
        self.listener = None
        self.lock_fd = -1
        self.wake_r, self.wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self.pending_imports = []

    def server_fds(self):
        fds = [self.wake_r, self.wake_w, self.lock_fd]
        if self.listener is not None:
            fds.append(self.listener.fileno())
        fds.extend(c.fileno() for c in self.by_conn)
        return [fd for fd in fds if fd >= 0]

    def lock(self):
        """The socket is ours alone: a second server for the same environment
        finds the lock taken and leaves, before it imports anything."""
        lock_path = self.socket_path + ".lock"
        self.lock_fd = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        deadline = time.monotonic() + 2.0
        while True:
            try:
                fcntl.flock(self.lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except OSError as e:
                if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                    raise
                # One that is draining lets go in a moment; a serving one does not.
                if time.monotonic() >= deadline:
                    return False
                time.sleep(0.02)
        return True

    def listen(self):
        try:
            os.unlink(self.socket_path)
        except FileNotFoundError:
            pass
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        old = os.umask(0o177)
        try:
            listener.bind(bound_name(self.socket_path))
        finally:
            os.umask(old)
        os.chmod(self.socket_path, 0o600)
        listener.listen(64)
        listener.setblocking(False)
        self.listener = listener
        self.socket_id = identity(self.socket_path)

    def let_go(self):
        """Stops taking requests: the socket and the lock go at once, so a new
        server can start while the running children finish."""
        if self.listener is None:
            return
        try:
            if identity(self.socket_path) == self.socket_id:
                os.unlink(self.socket_path)
        except OSError:
            pass
        self.selector.unregister(self.listener)
        self.listener.close()
        self.listener = None
        os.close(self.lock_fd)
        self.lock_fd = -1
        self.draining = True

    def stale_reason(self):
        for path, seen in self.watched.items():
            if identity(path) != seen:
                return "%s changed" % path
        path = self.tools.changed()
        if path:
            return "%s changed" % path
        return None

    def run(self):
        signal.set_wakeup_fd(self.wake_w)
        signal.signal(signal.SIGCHLD, lambda *_: None)
        signal.signal(signal.SIGTERM, lambda *_: None)
        for path in watched_files():
            self.watched[path] = identity(path)
        if not self.lock():
            log("another server holds %s" % self.socket_path)
            return
        for spec in self.preload:
            kind, _, target = spec.partition(":")
            self.tools.load(kind, target)
        log("imported %s" % ", ".join(t for _, t in self.tools.targets))
        self.listen()
        self.selector.register(self.listener, selectors.EVENT_READ, "listen")
        self.selector.register(self.wake_r, selectors.EVENT_READ, "wake")
        signal.signal(signal.SIGTERM, lambda *_: self.let_go())
        while True:
            if self.draining and not self.children:
                return
            timeout = LOOK_EVERY_S if not self.pending_imports else 0.05
            events = self.selector.select(timeout)
            for key, _mask in events:
                if key.data == "listen":
                    self.accept()
                elif key.data == "wake":
                    self.reap()
                else:
                    self.client_gone(key.fileobj)
            now = time.monotonic()
            if not events and self.pending_imports and not self.children:
                kind, target = self.pending_imports.pop(0)
                self.tools.load(kind, target)
            if now - self.last_look >= LOOK_EVERY_S:
                self.last_look = now
                why = self.stale_reason()
                if self.listener is not None and identity(self.socket_path) != self.socket_id:
                    why = "its socket is gone"  # the clone removed, or another server took over
                if why:
                    log("leaving: %s" % why)
                    self.let_go()
                elif not self.children and now - self.last_active >= IDLE_EXIT_S:
                    log("leaving: idle")
                    self.let_go()

    def accept(self):
        while self.listener is not None:
            try:
                conn, _ = self.listener.accept()
            except BlockingIOError:
                return
            except InterruptedError:
                continue
            self.last_active = time.monotonic()
            try:
                self.handle(conn)
            except Exception as e:
                log("request failed: %r" % (e,))
                if conn not in self.by_conn:
                    conn.close()

    def reply(self, conn, text):
        try:
            conn.sendall(text.encode("utf-8", "surrogateescape"))
        except OSError:
            pass

    def handle(self, conn):
        conn.setblocking(True)
        if peer_uid(conn) != os.getuid():
            log("refused a connection from another user")
            conn.close()
            return
        fields, fds = read_request(conn)
        try:
            if len(fields) < 2 or fields[0] != PROTOCOL:
                self.reply(conn, "refused protocol\n")
                conn.close()
                return
            op = fields[1]
            if op == b"status":
                self.reply(conn, json.dumps(self.status()) + "\n")
                conn.close()
                return
            if op == b"stop":
                self.reply(conn, "stopping\n")
                conn.close()
                self.let_go()
                return
            if op == b"run":
                self.start_child(conn, fields[2:], fds)
                fds = []
                return
            self.reply(conn, "refused operation\n")
            conn.close()
        finally:
            for fd in fds:
                os.close(fd)

    def status(self):
        rss_kb = 0
        try:
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss_kb = int(line.split()[1])
        except OSError:
            pass
        return {
            "pid": os.getpid(),
            "interpreter": sys.executable,
            "tools": [t for _, t in self.tools.targets],
            "rss_kb": rss_kb,
            "served": self.served,
            "running": len(self.children),
            "up_s": int(time.time() - started_at),
            "idle_s": int(time.monotonic() - self.last_active),
        }

    def start_child(self, conn, fields, fds):
        fingerprint, kind, target, cwd = fields[0], fields[1], fields[2], fields[3]
        argc = int(fields[4])
        argv = fields[5 : 5 + argc]
        envc = int(fields[5 + argc])
        env = fields[6 + argc : 6 + argc + envc]
        kind = kind.decode()
        if len(fds) != 3 or kind not in ("module", "script") or len(env) != envc:
            self.reply(conn, "refused malformed request\n")
            conn.close()
            for fd in fds:
                os.close(fd)
            return
        why = None
        if fingerprint.decode("utf-8", "replace") != self.fingerprint:
            why = "the environment changed"
        else:
            why = self.stale_reason()
        if why:
            # Gone before the answer, so that the new server can take the socket.
            self.let_go()
            self.reply(conn, "refused stale: %s\n" % why)
            conn.close()
            for fd in fds:
                os.close(fd)
            return
        target_text = os.fsdecode(target)
        directory = os.fsdecode(cwd)
        if kind == "script":
            directory = os.path.dirname(os.path.realpath(target_text))
        shadowed = shadowing(directory, self.tools.top_names())
        if shadowed:
            self.reply(conn, "refused %s holds %s\n" % (directory, ", ".join(sorted(shadowed))))
            conn.close()
            for fd in fds:
                os.close(fd)
            return
        if (kind, target_text) in self.tools.failed:
            self.reply(conn, "refused %s cannot be kept imported\n" % target_text)
            conn.close()
            for fd in fds:
                os.close(fd)
            return
        if (kind, target_text) not in self.tools.targets and (
            kind,
            target_text,
        ) not in self.pending_imports:
            self.pending_imports.append((kind, target_text))
        request = (kind, target_text if kind == "module" else target, os.fsdecode(cwd), argv, env)
        try:
            sys.stdout.flush()
            sys.stderr.flush()
        except Exception:
            pass
        server_fds = self.server_fds() + [conn.fileno()]
        pid = os.fork()
        if pid == 0:
            become_tool(request, fds, server_fds)
            os._exit(127)
        try:
            os.setpgid(pid, pid)
        except OSError:
            pass
        for fd in fds:
            os.close(fd)
        self.served += 1
        self.children[pid] = conn
        self.by_conn[conn] = pid
        self.reply(conn, "pid %d\n" % pid)
        conn.setblocking(False)
        self.selector.register(conn, selectors.EVENT_READ, "client")

    def client_gone(self, conn):
        """The client wrote nothing more, so readable means gone: its child,
        whole group, goes too."""
        try:
            data = conn.recv(64)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            return
        pid = self.by_conn.pop(conn, None)
        self.selector.unregister(conn)
        conn.close()
        if pid is not None:
            self.children[pid] = None
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass

    def reap(self):
        try:
            while os.read(self.wake_r, 4096):
                pass
        except BlockingIOError:
            pass
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            conn = self.children.pop(pid, None)
            self.last_active = time.monotonic()
            if conn is None:
                continue
            self.by_conn.pop(conn, None)
            self.selector.unregister(conn)
            conn.setblocking(True)
            self.reply(conn, "exit %d\n" % status)
            conn.close()


def bound_name(path):
    """A name bind and connect accept: a long path is reached through its
    directory's descriptor, since a socket's name holds 107 bytes."""
    if len(os.fsencode(path)) < 100:
        return path
    fd = os.open(os.path.dirname(path), os.O_PATH | os.O_CLOEXEC)
    return "/proc/self/fd/%d/%s" % (fd, os.path.basename(path))


def main(argv):
    if len(argv) < 3:
        sys.stderr.write("usage: warm_server.py SOCKET FINGERPRINT [module:NAME|script:PATH]...\n")
        return 2
    socket_path, fingerprint, preload = argv[1], argv[2], argv[3:]
    # Nothing inherited stays open: a caller waiting for the end of a pipe it
    # gave the commit must not wait for this server's.
    os.closerange(3, os.sysconf("SC_OPEN_MAX"))
    os.chdir("/")
    # Its own output goes to a log beside the socket; the tools' go to pondrik.
    log_fd = os.open(socket_path + ".log", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.dup2(log_fd, 1)
    os.dup2(log_fd, 2)
    os.close(null)
    os.close(log_fd)
    server = Server(socket_path, fingerprint, preload)
    try:
        server.run()
    finally:
        server.let_go()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
