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
The server answers a run with "pid N\\n" once the child is started ("pid N
prepared\\n" when a child forked ahead took it), then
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


# inotify(7), through libc: what changes a watched directory's entries.
IN_MODIFY = 0x2
IN_ATTRIB = 0x4
IN_CLOSE_WRITE = 0x8
IN_MOVED_FROM = 0x40
IN_MOVED_TO = 0x80
IN_CREATE = 0x100
IN_DELETE = 0x200
IN_DELETE_SELF = 0x400
IN_MOVE_SELF = 0x800
IN_Q_OVERFLOW = 0x4000
IN_IGNORED = 0x8000
IN_ONLYDIR = 0x1000000
WATCH_MASK = (
    IN_MODIFY
    | IN_ATTRIB
    | IN_CLOSE_WRITE
    | IN_MOVED_FROM
    | IN_MOVED_TO
    | IN_CREATE
    | IN_DELETE
    | IN_DELETE_SELF
    | IN_MOVE_SELF
    | IN_ONLYDIR
)
EVENT = struct.Struct("iIII")
# File systems whose changes made by another machine inotify never hears of:
# NFS, SMB/CIFS, FUSE, 9P, Ceph, AFS, Lustre, GPFS.
REMOTE_FS = {
    0x6969,
    0x517B,
    0xFF534D42,
    0xFE534D42,
    0x65735546,
    0x01021997,
    0x00C36400,
    0x5346414F,
    0x6B414653,
    0x0BD00BD0,
    0x47504653,
}


def remote_fs(directory):
    if LIBC is None:
        return True
    buf = ctypes.create_string_buffer(512)  # struct statfs: f_type comes first
    if LIBC.statfs(os.fsencode(directory), buf) != 0:
        return True
    return (ctypes.c_long.from_buffer(buf).value & 0xFFFFFFFF) in REMOTE_FS


class Watcher:
    """Which of the files the server depends on changed since it looked at
    them. A request must not wait for a stat of every imported module (a
    thousand of them take milliseconds), so the directories holding them are
    watched with inotify and a look reads what the kernel queued: a write
    that finished before the request was sent is in the queue when the
    request is read. Files where no watch can be had (no inotify, its limits
    reached, a network file system) are compared by their status each look.
    """

    def __init__(self):
        self.fd = -1
        if LIBC is not None:
            try:
                self.fd = LIBC.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
            except Exception:
                self.fd = -1
        self.by_dir = {}  # directory -> watch descriptor, or None where it cannot be watched
        self.names = {}  # watch descriptor -> (directory, {entry name: (path, identity)})
        self.polled = {}  # path -> identity when it was seen
        self.found = None  # why it is stale, once it is: it stays so

    def add(self, path, seen):
        """Watches `path`, which had the identity `seen` when it was used."""
        directory, name = os.path.split(path)
        if directory not in self.by_dir:
            wd = None
            if self.fd >= 0 and not remote_fs(directory):
                wd = LIBC.inotify_add_watch(self.fd, os.fsencode(directory), WATCH_MASK)
                if wd < 0:
                    wd = None
            self.by_dir[directory] = wd
            if wd is not None:
                self.names.setdefault(wd, (directory, {}))
        wd = self.by_dir[directory]
        if wd is None:
            self.polled[path] = seen
            return
        self.names[wd][1][name] = (path, seen)
        # A change between the use and the watch is in no queue.
        if self.found is None and identity(path) != seen:
            self.found = "%s changed" % path

    def changed(self):
        if self.found is None and self.fd >= 0:
            self.found = self.read_events()
        if self.found is None:
            for path, seen in self.polled.items():
                if identity(path) != seen:
                    self.found = "%s changed" % path
                    break
        return self.found

    def read_events(self):
        found = None
        while True:
            try:
                data = os.read(self.fd, 65536)
            except (BlockingIOError, InterruptedError):
                return found
            except OSError as e:
                return "the watch of the imported files failed: %s" % e
            at = 0
            while at + EVENT.size <= len(data):
                wd, mask, _cookie, size = EVENT.unpack_from(data, at)
                name = data[at + EVENT.size : at + EVENT.size + size].split(b"\0", 1)[0]
                at += EVENT.size + size
                if found is not None:
                    continue
                if mask & IN_Q_OVERFLOW:
                    found = "the watch of the imported files overflowed"
                    continue
                directory, paths = self.names.get(wd, (None, {}))
                if directory is None:
                    continue
                if mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF):
                    found = "%s changed" % directory
                    continue
                path, seen = paths.get(os.fsdecode(name), (None, None))
                if path is None:
                    continue
                if mask & ~(IN_ATTRIB | IN_CLOSE_WRITE) or identity(path) != seen:
                    # Not a change of mode or owner alone (a chmod through a
                    # virtualenv's link to the interpreter), which leaves the bytes.
                    found = "%s changed" % path


class Tools:
    """What the server has imported, and the names a working directory
    must not shadow for a served child to import what a fresh one would."""

    def __init__(self, watcher):
        self.targets = []
        self.failed = []
        self.watcher = watcher
        self.files = set()  # every imported module's file, watched since
        self.tops = set()
        self.known = frozenset(sys.modules)
        self.generation = 0  # how many times imports changed what a fork copies

    def top_names(self):
        """What a directory first on the path could shadow: every module
        imported since start-up, the server's own and the tools'."""
        return self.tops

    def imported(self):
        """Takes in what the last imports brought: their files are watched,
        their names may be shadowed, and they are kept from the collector."""
        for module in list(sys.modules.values()):
            path = getattr(module, "__file__", None)
            if isinstance(path, str) and path not in self.files:
                self.files.add(path)
                self.watcher.add(path, identity(path))
        self.known = frozenset(sys.modules)
        self.tops = {name.partition(".")[0] for name in self.known} - AT_START
        self.generation += 1
        # What is imported now is never garbage: kept out of the collector's
        # reach, a child's first collection neither walks it nor copies every
        # page of it.
        gc.collect()
        gc.freeze()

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
        self.imported()

    def changed(self):
        """A module file changed since its import (an editable install
        edited, a package upgraded in place): what is imported is stale."""
        return self.watcher.changed()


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


def read_request(conn, timeout=5.0):
    conn.settimeout(timeout)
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


# Set in a served child: what the server held when it forked, where it may
# import from, and the pipe that tells it what the tool imported besides.
CHILD_LEARNING = None


def learnable(name, module, roots):
    """Whether the server may import `module` ahead of the next run: a
    module of the standard library or an installed distribution, never one
    of the project's (from the tool's directory, or an editable install's
    source)."""
    if module is None or name == "__main__":
        return False
    path = getattr(module, "__file__", None)
    if not isinstance(path, str):
        return name in sys.builtin_module_names
    path = os.path.realpath(path)
    return any(path.startswith(root) for root in roots)


def report_imports():
    """Tells the server the modules the tool imported that it does not hold
    (black imports asyncio only for several files): it imports them while
    idle, so that the next run finds them imported."""
    if CHILD_LEARNING is None:
        return
    known, roots, fd = CHILD_LEARNING
    try:
        names = [
            name
            for name, module in list(sys.modules.items())
            if name not in known and learnable(name, module, roots)
        ]
        chunk = ""
        for name in names:
            # Lines up to PIPE_BUF go into the pipe whole, beside other children's.
            if len(chunk) + len(name) + 1 > 4000:
                os.write(fd, chunk.encode())
                chunk = ""
            chunk += name + "\n"
        if chunk:
            os.write(fd, chunk.encode())
    except BaseException:
        pass  # a full pipe or anything else: the server learns nothing this time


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
    report_imports()
    leave_profile()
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


def leave_server(server_fds):
    """In a forked child, before it knows its request: what is the server's
    goes, and the child becomes the leader of a group of its own."""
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


def become_tool(request, fds, learning, profile):
    """In the forked child, once it has left the server: takes the step's
    streams, directory, arguments and environment, runs the tool and exits
    as its interpreter would. `profile`: where to leave the pages it wrote,
    or None."""
    global CHILD_LEARNING, CHILD_PROFILE
    try:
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
        CHILD_LEARNING = learning
        CHILD_PROFILE = profile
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


# ---- Children prepared ahead ----
#
# A served child's time goes mostly to copying the server's pages it writes
# (every object it touches has its reference count written): on a virtual
# machine a copied page costs 10-15 us, and a tool writes a thousand or two
# of them. A child prepared ahead for a tool is forked while the server is
# idle and copies, before any request, the pages that tool's last children
# wrote (madvise MADV_POPULATE_WRITE, which leaves their bytes as they are),
# then waits for its request. The tool then runs as in any other child.

PAGE = os.sysconf("SC_PAGE_SIZE")
MADV_POPULATE_WRITE = 23  # Linux 5.14; older kernels refuse it, and nothing is copied ahead
MAX_PROFILE_PAGES = 16384
# How long after a request the server waits before preparing a child: longer
# than pondrik takes between two steps of a commit (re-staging included).
SPARE_QUIET_S = 0.03
CHILD_PROFILE = None


def writable_ranges():
    """The private writable mappings of this process, as (start, end)."""
    ranges = []
    with open("/proc/self/maps", "rb") as f:
        for line in f:
            fields = line.split()
            if len(fields) < 2 or fields[1][:2] != b"rw" or fields[1][3:4] != b"p":
                continue
            if len(fields) > 5 and fields[5] in (b"[vvar]", b"[vvar_vclock]", b"[vsyscall]"):
                continue
            start, _, end = fields[0].partition(b"-")
            ranges.append((int(start, 16), int(end, 16)))
    return ranges


def written_pages():
    """The runs of pages, as (start, count), this process holds as its own
    (copied from the server or made since the fork), from /proc/self/pagemap."""
    import array

    runs = []
    total = 0
    with open("/proc/self/pagemap", "rb", buffering=0) as pagemap:
        for start, end in writable_ranges():
            pagemap.seek(start // PAGE * 8)
            entries = array.array("Q")
            entries.frombytes(pagemap.read((end - start) // PAGE * 8))
            run_start = None
            for i, entry in enumerate(entries):
                # Bit 63: present; bit 56: mapped by this process alone.
                own = entry >> 63 and (entry >> 56) & 1
                if own and run_start is None:
                    run_start = i
                elif not own and run_start is not None:
                    runs.append((start + run_start * PAGE, i - run_start))
                    total += i - run_start
                    run_start = None
            if run_start is not None:
                runs.append((start + run_start * PAGE, len(entries) - run_start))
                total += len(entries) - run_start
            if total >= MAX_PROFILE_PAGES:
                break
    return runs


def leave_profile():
    """At the end of a profiling run: the pages written, in a file beside
    the socket that the server reads once this child has ended."""
    if CHILD_PROFILE is None:
        return
    try:
        text = "".join("%x %d\n" % run for run in written_pages())
        fd = os.open(CHILD_PROFILE, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
        try:
            os.write(fd, (text + "end\n").encode())
        finally:
            os.close(fd)
    except BaseException:
        pass


def copy_ahead(runs):
    """Copies the pages of `runs` that this child still shares with the
    server, leaving their bytes: the ones a write would copy. A page the tool
    made afresh last time is not there to copy, and one already copied is
    this child's."""
    if LIBC is None:
        return
    import array

    madvise = LIBC.madvise
    madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    ranges = writable_ranges()
    with open("/proc/self/pagemap", "rb", buffering=0) as pagemap:
        for start, count in runs:
            end = start + count * PAGE
            for low, high in ranges:
                if not (low < end and start < high):
                    continue
                a, b = max(low, start), min(high, end)
                pagemap.seek(a // PAGE * 8)
                entries = array.array("Q")
                entries.frombytes(pagemap.read((b - a) // PAGE * 8))
                first = None
                for i, entry in enumerate(entries + array.array("Q", [0])):
                    # Bit 63: present; bit 56: mapped by this process alone.
                    shared = entry >> 63 and not (entry >> 56) & 1
                    if shared and first is None:
                        first = i
                    elif not shared and first is not None:
                        at = a + first * PAGE
                        if madvise(at, (i - first) * PAGE, MADV_POPULATE_WRITE) != 0:
                            if ctypes.get_errno() == errno.EINVAL:
                                return  # the kernel knows no such advice
                        first = None


def spare_main(ctl, server_fds, runs, learning):
    """A child prepared ahead: copies the pages, says it is ready, then waits
    for its request (fields and the step's streams) and becomes the tool.
    The server closing the connection first ends it."""
    try:
        leave_server(server_fds)
        copy_ahead(runs)
        ctl.sendall(b"r")
        fields, fds = read_request(ctl, timeout=None)
        ctl.close()
        if len(fds) != 3 or len(fields) < 6:
            os._exit(127)
        profile = os.fsdecode(fields[0]) or None
        kind, target, cwd = fields[1].decode(), fields[2], fields[3]
        argc = int(fields[4])
        argv = fields[5 : 5 + argc]
        envc = int(fields[5 + argc])
        env = fields[6 + argc : 6 + argc + envc]
        if kind not in ("module", "script") or len(env) != envc:
            os._exit(127)
        target = os.fsdecode(target) if kind == "module" else target
        request = (kind, target, os.fsdecode(cwd), argv, env)
    except BaseException:
        os._exit(127)
    become_tool(request, fds, learning, profile)
    os._exit(127)


def private_kb(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            return sum(int(line.split()[1]) for line in f if line.startswith("Private_"))
    except (OSError, ValueError, IndexError):
        return 0


def request_bytes(fields):
    body = b"".join(f + b"\0" for f in fields)
    return struct.pack("<I", len(body)) + body


def import_roots():
    """Where installed code lives: the standard library and the site
    directories, as they stand on the path. Not what a .pth file adds (an
    editable install's source, the project's own code)."""
    import site
    import sysconfig

    standard = set()
    for key in ("stdlib", "platstdlib", "purelib", "platlib"):
        try:
            standard.add(os.path.realpath(sysconfig.get_paths()[key]))
        except Exception:
            pass
    try:
        standard.update(os.path.realpath(p) for p in site.getsitepackages())
    except Exception:
        pass
    try:
        standard.add(os.path.realpath(site.getusersitepackages()))
    except Exception:
        pass
    roots = []
    for entry in sys.path[1:]:
        real = os.path.realpath(entry) if entry else ""
        if real and real in standard and os.path.isdir(real):
            roots.append(real.rstrip(os.sep) + os.sep)
    return roots


IMPORT_ROOTS = import_roots()


def trial_imports(names):
    """How far importing `names` in order goes cleanly in a child of the
    server: the names that did, and the first that failed, warned or started
    a thread (None when all went well, or when the child itself failed)."""
    r, w = os.pipe2(os.O_CLOEXEC)
    try:
        pid = os.fork()
    except OSError:
        os.close(r)
        os.close(w)
        return [], names[0]  # untried, so not imported: never taken ahead
    if pid == 0:
        try:
            os.close(r)
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            os.dup2(null, 2)
            threads = threading.active_count()
            for name in names:
                clean = False
                try:
                    with warnings.catch_warnings(record=True) as shown:
                        importlib.import_module(name)
                    clean = not shown and threading.active_count() == threads
                except BaseException:
                    pass
                os.write(w, (("ok " if clean else "bad ") + name + "\n").encode())
                if not clean:
                    break
        finally:
            os._exit(0)
    os.close(w)
    answer = b""
    deadline = time.monotonic() + 30.0
    try:
        with selectors.DefaultSelector() as sel:
            sel.register(r, selectors.EVENT_READ)
            while time.monotonic() < deadline:
                if not sel.select(deadline - time.monotonic()):
                    continue
                data = os.read(r, 65536)
                if not data:
                    break
                answer += data
    finally:
        os.close(r)
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
    clean, bad = [], None
    for line in answer.decode("utf-8", "replace").splitlines():
        verdict, _, name = line.partition(" ")
        if verdict == "ok" and bad is None:
            clean.append(name)
        elif verdict == "bad":
            bad = name
    if bad is None and len(clean) != len(names):
        bad = names[len(clean)]  # the child died or hung on it
    return clean, bad


# ---- The server ----


class Spare:
    """A child prepared ahead for one tool, and the connection its request
    goes over."""

    def __init__(self, pid, ctl, generation):
        self.pid = pid
        self.ctl = ctl
        self.generation = generation
        self.ready = False


class Server:
    def __init__(self, socket_path, fingerprint, preload):
        self.socket_path = socket_path
        self.fingerprint = fingerprint
        self.preload = preload
        self.watcher = Watcher()
        self.tools = Tools(self.watcher)
        self.selector = selectors.DefaultSelector()
        self.children = {}  # pid -> connection, or None once the client has gone
        self.by_conn = {}  # connection -> pid
        self.served = 0
        self.last_active = time.monotonic()
        self.last_look = time.monotonic()
        self.draining = False
        self.listener = None
        self.lock_fd = -1
        self.wake_r, self.wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self.learn_r, self.learn_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self.learn_buffer = b""
        self.learned = []  # modules the tools imported that are imported here now
        self.to_learn = []  # and those to import when idle
        self.never_learn = set()
        self.pending_imports = []
        self.spares = {}  # (kind, target) -> Spare
        self.wanted_spares = []
        self.last_request = 0.0
        self.profiles = {}  # (kind, target) -> the runs of pages its children write
        self.profiling = {}  # child pid -> (kind, target) whose pages it leaves
        self.profile_files = {}  # child pid -> the file it leaves them in
        self.profile_count = 0

    def server_fds(self):
        fds = [self.wake_r, self.wake_w, self.learn_r, self.learn_w, self.lock_fd, self.watcher.fd]
        if self.listener is not None:
            fds.append(self.listener.fileno())
        fds.extend(c.fileno() for c in self.by_conn)
        fds.extend(spare.ctl.fileno() for spare in self.spares.values())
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
        self.drop_spares()

    def read_learned(self):
        try:
            while True:
                data = os.read(self.learn_r, 65536)
                if not data:
                    break
                self.learn_buffer += data
        except (BlockingIOError, InterruptedError):
            pass
        *lines, self.learn_buffer = self.learn_buffer.split(b"\n")
        for line in lines:
            name = line.decode("utf-8", "replace")
            if (
                name
                and name not in sys.modules
                and name not in self.never_learn
                and name not in self.to_learn
            ):
                self.to_learn.append(name)

    def learn(self):
        """Imports what the tools imported late, once a trial in a child of
        its own shows that the import neither fails, warns (a started tool
        would print it where it imports it), nor starts a thread (a fork
        copies no thread)."""
        names = sorted(self.to_learn, key=lambda n: (n.count("."), n))
        clean, bad = trial_imports(names)
        # What comes after a bad one is tried again in a child that has not
        # imported it: a module that imports it would warn there.
        self.to_learn = names[len(clean) + 1 :] if bad is not None else []
        if bad is not None:
            log("not importing %s ahead: its import fails, warns or starts a thread" % bad)
            self.never_learn.add(bad)
        names = clean
        if not names:
            return
        threads = threading.active_count()
        with warnings.catch_warnings(record=True) as shown:
            for name in names:
                try:
                    importlib.import_module(name)
                except BaseException as e:
                    shown.append(e)
        if shown or threading.active_count() != threads:
            # The trial said otherwise: what is imported now is not what a
            # fresh interpreter has, so a fresh server takes over.
            log("leaving: importing ahead did not go as tried: %r" % (shown[:1],))
            self.let_go()
            return
        self.learned.extend(names)
        self.tools.imported()
        log("imported ahead, as the tools import them: %s" % ", ".join(names))

    def want_spare(self, key):
        if (
            key in self.profiles
            and key not in self.spares
            and key not in self.wanted_spares
            and not self.draining
        ):
            self.wanted_spares.append(key)

    def spares_due(self, now):
        """How long until the children wanted may be prepared: once no served
        tool runs and no request came for a moment. A fork holds the server
        for milliseconds, and one beside a commit's tools, or between two of
        its steps, would make them wait (measured: 10-20 ms a commit)."""
        if not self.wanted_spares or self.children or self.listener is None:
            return None
        return max(0.0, self.last_request + SPARE_QUIET_S - now)

    def make_spare(self):
        """Prepares the next child wanted, in the order their tools ran: one
        at a time, so that a request coming meanwhile waits for one fork."""
        while self.wanted_spares and self.listener is not None and not self.children:
            key = self.wanted_spares.pop(0)
            if key not in self.spares and key in self.profiles:
                self.fork_spare(key)
                return

    def fork_spare(self, key):
        parent, child = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        server_fds = self.server_fds() + [parent.fileno()]
        server_fds.remove(self.learn_w)
        learning = (self.tools.known, IMPORT_ROOTS, self.learn_w)
        runs = self.profiles[key][1]
        try:
            sys.stdout.flush()
            sys.stderr.flush()
        except Exception:
            pass
        try:
            pid = os.fork()
        except OSError as e:
            # No process to spare: requests fork as before until one ends.
            log("cannot prepare a child: %s" % e)
            parent.close()
            child.close()
            return
        if pid == 0:
            spare_main(child, server_fds, runs, learning)
            os._exit(127)
        child.close()
        try:
            os.setpgid(pid, pid)
        except OSError:
            pass
        parent.setblocking(False)
        self.spares[key] = Spare(pid, parent, self.tools.generation)
        self.selector.register(parent, selectors.EVENT_READ, ("spare", key))

    def spare_news(self, key, ctl):
        try:
            data = ctl.recv(64)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        spare = self.spares.get(key)
        if spare is None or spare.ctl is not ctl:
            return
        if data:
            spare.ready = True
        else:
            self.drop_spare(key)  # it died: the next request forks as before

    def drop_spare(self, key):
        spare = self.spares.pop(key, None)
        if spare is None:
            return
        try:
            self.selector.unregister(spare.ctl)
        except (KeyError, ValueError):
            pass
        spare.ctl.close()
        try:
            os.kill(spare.pid, signal.SIGKILL)
        except OSError:
            pass

    def drop_spares(self):
        for key in list(self.spares):
            self.drop_spare(key)
        self.wanted_spares.clear()

    def hand_to_spare(self, key, fields, fds):
        """Sends the request to the child prepared for it: its pid, or None
        when there is none ready or it cannot take it."""
        spare = self.spares.get(key)
        if spare is not None and not spare.ready:
            # Its word may wait in the same batch of events as this request.
            self.spare_news(key, spare.ctl)
            spare = self.spares.get(key)
        if spare is None or not spare.ready:
            return None
        self.spares.pop(key)
        self.selector.unregister(spare.ctl)
        data = request_bytes(fields)
        try:
            spare.ctl.setblocking(True)
            sent = spare.ctl.sendmsg(
                [data[:65536]], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("3i", *fds))]
            )
            # Not an empty send: the child may have read it all and closed
            # its end, and the send would fail on a request it runs.
            if sent < len(data):
                spare.ctl.sendall(data[sent:])
        except OSError:
            # It has nothing, or a request cut short that it will not run.
            try:
                os.kill(spare.pid, signal.SIGKILL)
            except OSError:
                pass
            return None
        finally:
            spare.ctl.close()
        return spare.pid

    def take_profile(self, key, path):
        try:
            with open(path, "rb") as f:
                lines = f.read().decode("ascii", "replace").splitlines()
        except OSError:
            return
        finally:
            try:
                os.unlink(path)
            except OSError:
                pass
        if not lines or lines[-1] != "end":
            return  # the child ended before it had written them all
        runs = []
        try:
            for line in lines[:-1]:
                start, count = line.split()
                runs.append((int(start, 16), int(count)))
        except ValueError:
            return
        self.profiles[key] = (self.tools.generation, runs)
        self.want_spare(key)

    def stale_reason(self):
        return self.tools.changed()

    def run(self):
        signal.set_wakeup_fd(self.wake_w)
        signal.signal(signal.SIGCHLD, lambda *_: None)
        signal.signal(signal.SIGTERM, lambda *_: None)
        for path in watched_files():
            self.watcher.add(path, identity(path))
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
        self.selector.register(self.learn_r, selectors.EVENT_READ, "learn")
        signal.signal(signal.SIGTERM, lambda *_: self.let_go())
        while True:
            if self.draining and not self.children:
                return
            timeout = LOOK_EVERY_S if not (self.pending_imports or self.to_learn) else 0.05
            due = self.spares_due(time.monotonic())
            if due is not None:
                timeout = min(timeout, due)
            events = self.selector.select(timeout)
            for key, _mask in events:
                if key.data == "listen":
                    self.accept()
                elif key.data == "wake":
                    self.reap()
                elif key.data == "learn":
                    self.read_learned()
                elif isinstance(key.data, tuple):
                    self.spare_news(key.data[1], key.fileobj)
                else:
                    self.client_gone(key.fileobj)
            now = time.monotonic()
            generation = self.tools.generation
            if not events and self.pending_imports and not self.children:
                kind, target = self.pending_imports.pop(0)
                self.tools.load(kind, target)
            elif not events and self.to_learn and not self.children and not self.draining:
                self.learn()
            if self.tools.generation != generation:
                # What the prepared children copied is not what a fork copies now.
                self.drop_spares()
                for key in self.profiles:
                    self.want_spare(key)
            if self.spares_due(time.monotonic()) == 0.0:
                self.make_spare()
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
            self.last_request = self.last_active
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
            "imported_late": len(self.learned),
            "importing": len(self.to_learn) + len(self.pending_imports),
            "prepared": sum(1 for spare in self.spares.values() if spare.ready),
            "preparing": sum(1 for spare in self.spares.values() if not spare.ready)
            + len(self.wanted_spares),
            # What the prepared children hold of their own, the pages they
            # copied, those still copying included.
            "prepared_kb": sum(private_kb(spare.pid) for spare in self.spares.values()),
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
        key = (kind, target_text)
        profile = None
        known = self.profiles.get(key)
        if (known is None or known[0] != self.tools.generation) and key not in self.profiling.values():
            # The pages this tool's children write, learnt from this one.
            self.profile_count += 1
            profile = "%s.pages.%d.%d" % (self.socket_path, os.getpid(), self.profile_count)
        prepared = self.hand_to_spare(key, [os.fsencode(profile or "")] + fields[1:], fds)
        if prepared is not None:
            pid = prepared
        else:
            request = (kind, target_text if kind == "module" else target, os.fsdecode(cwd), argv, env)
            try:
                sys.stdout.flush()
                sys.stderr.flush()
            except Exception:
                pass
            server_fds = self.server_fds() + [conn.fileno()]
            server_fds.remove(self.learn_w)
            learning = (self.tools.known, IMPORT_ROOTS, self.learn_w)
            pid = os.fork()
            if pid == 0:
                leave_server(server_fds)
                become_tool(request, fds, learning, profile)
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
        if profile is not None:
            self.profiling[pid] = key
            self.profile_files[pid] = profile
        self.reply(conn, "pid %d%s\n" % (pid, " prepared" if prepared is not None else ""))
        conn.setblocking(False)
        self.selector.register(conn, selectors.EVENT_READ, "client")
        self.want_spare(key)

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
        ended = []
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
            for key, spare in list(self.spares.items()):
                if spare.pid == pid:
                    self.drop_spare(key)
            if pid not in self.children:
                continue
            ended.append(pid)
            conn = self.children.pop(pid)
            self.last_active = time.monotonic()
            if conn is None:
                continue
            self.by_conn.pop(conn, None)
            self.selector.unregister(conn)
            conn.setblocking(True)
            self.reply(conn, "exit %d\n" % status)
            conn.close()
        # After the answers: what the ended children learnt, and the
        # children prepared for the next requests.
        for pid in ended:
            key = self.profiling.pop(pid, None)
            path = self.profile_files.pop(pid, None)
            if key is not None:
                self.take_profile(key, path)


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
