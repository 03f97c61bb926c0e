/*
 * Runs Python tools through long-lived server processes instead of starting an interpreter for
 * each step. WarmClient::run works out what a step would execute, derives a socket path from the
 * interpreter, server script and start-up environment, sends the request with three descriptors
 * attached, and supervises the child the server reports. When that cannot be done it returns the
 * reason as an unexpected value, sometimes after starting a server that later steps can use. Steps
 * share the remembered fingerprints and the set of servers already started, both guarded by
 * mutex_. warm_command goes round the same sockets to report on servers or stop them.
 */
#include "warm_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "content_hash.hpp"
#include "files.hpp"
#include "installed.hpp"
#include "step_memory.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

using Clock = std::chrono::steady_clock;

// The first field of both kinds of request, those built by ask and by run_request.
constexpr std::string_view PROTOCOL = "pondrik-warm 1";
// How long a server may take to say it started the child: a fork, even of a
// large interpreter, takes milliseconds.
constexpr auto ANSWER_TIME = std::chrono::seconds(5);

// A path without a slash is returned whole; one that ends in a slash gives an empty name.
std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Empty both for `python`, which has no slash, and for `/python`, which sits in the root; env_of
// relies on the second case.
std::string_view dir_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Accepts `python`, `python3` and `python3.12`, but not `python2` or `python3.12.1`. The pattern
// is compiled once, on the first call.
bool is_python_name(std::string_view name) {
  static const std::regex python(R"(python(3(\.[0-9]+)?)?)");
  return std::regex_match(name.begin(), name.end(), python);
}

// ASCII identifiers joined by single dots, so an option such as `-c` or a name like `a..b` is
// turned down.
bool is_module_name(std::string_view name) {
  static const std::regex module(R"([A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*)");
  return std::regex_match(name.begin(), name.end(), module);
}

// The tool a module or script name stands for in WARM_TOOLS.
std::string tool_name(std::string_view name) {
  // Cuts at the first dot: `pylint.__main__` gives `pylint`, and a name without a dot stays whole.
  std::string top(name.substr(0, name.find('.')));
  if (top == "codespell_lib") return "codespell";
  return top;
}

// `ENV` of an `ENV/bin/NAME` path, or nothing.
std::optional<std::string> env_of(std::string_view interpreter) {
  const std::string_view bin = dir_name(interpreter);
  // Judges by the text of the path alone: `/w/.venv/bin/python` gives `/w/.venv`, a relative path
  // gives nothing. Whether that directory really is a virtualenv is checked later, in target_of.
  if (base_name(bin) != "bin" || bin.size() < 2 || bin.front() != '/') return std::nullopt;
  // For `/bin/python` the part before `/bin` is empty, which stands for the root.
  return std::string(dir_name(bin).empty() ? "/" : dir_name(bin));
}

// The closing zero byte keeps neighbours apart: `ab`,`c` and `a`,`bc` give different bytes. A
// field must not contain a zero byte itself; an empty one still takes up its terminator.
void put_field(std::string& out, std::string_view field) {
  out.append(field);
  out += '\0';
}

// A socket's name as bind and connect take it: a long path is reached through
// a descriptor of its directory, since the name holds 107 bytes.
struct SocketName {
  sockaddr_un address{};
  socklen_t length = 0;
  // Has to stay open until connect is done, because the shortened name goes through this
  // descriptor's number. Not valid when the path was short enough to use directly.
  Fd dir;
};

Result<SocketName> socket_name(const std::string& path) {
  SocketName name;
  name.address.sun_family = AF_UNIX;
  std::string shown = path;
  // With the 108 bytes Linux gives sun_path, a path of 99 bytes is used as it is and one of 100
  // goes through the directory.
  if (path.size() >= sizeof(name.address.sun_path) - 8) {
    // O_PATH is enough, since the descriptor serves to name the directory and is never read.
    const int dir = ::open(parent_directory(path).c_str(), O_PATH | O_CLOEXEC);
    if (dir < 0) return fail(os_error(errno));
    name.dir = Fd(dir);
    shown = fmt::format("/proc/self/fd/{}/{}", dir, base_name(path));
    // Equality is too long as well: the terminating zero copied below needs a byte of its own.
    if (shown.size() >= sizeof(name.address.sun_path)) return fail("socket name too long");
  }
  std::memcpy(name.address.sun_path, shown.c_str(), shown.size() + 1);
  name.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + shown.size() + 1);
  return name;
}

// A connection to the server at `path`, which must run as our user.
Result<Fd> connect_server(const std::string& path) {
  auto name = socket_name(path);
  if (!name) return fail(name.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(os_error(errno));
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&name->address), name->length) !=
         0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  // Asks the kernel who is at the other end, which does not depend on anything the server says
  // about itself.
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return fail(os_error(errno));
  }
  if (peer.uid != ::geteuid()) return fail(fmt::format("the server runs as user {}", peer.uid));
  return fd;
}

// Sends `bytes`, with `fds` attached to the first of them.
Result<void> send_with_fds(int sock, std::string_view bytes, const std::vector<int>& fds) {
  std::size_t sent = 0;
  // A stream socket may accept part of the bytes, so the loop carries on from where the last call
  // stopped.
  while (sent < bytes.size()) {
    iovec io{const_cast<char*>(bytes.data() + sent), bytes.size() - sent};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    // Room for three descriptors, the number run passes. A caller with more would write past this
    // buffer, so it has to grow with them.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)] = {};
    // Attached until some bytes have gone out: a call interrupted before that sends them again,
    // while a later part of a split request must not deliver them twice.
    if (sent == 0 && !fds.empty()) {
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // Without MSG_NOSIGNAL, a server that has hung up would raise SIGPIPE and could end this
    // process; with it the call fails with EPIPE.
    const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

// The lines a server sends, read as they come.
struct ReplyReader {
  // Bytes received beyond the last line handed out. One reader has to serve a connection for its
  // whole life, or a line that arrived together with an earlier one would be lost.
  std::string buffer;
  bool closed = false;

  // The next whole line, reading what is there without blocking; nothing
  // when no whole line has come yet.
  std::optional<std::string> next(int fd) {
    for (;;) {
      // The buffer is searched before the socket is read, so lines already received are still
      // delivered after the server has closed the connection.
      if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      // An unfinished line left at the end of the stream is never returned.
      if (closed) return std::nullopt;
      char chunk[512];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
      // Reached at the end of the stream and on errors other than the ones above; callers see both
      // as the server being gone.
      closed = true;
    }
  }

  // The next whole line, waiting for it until `until`.
  std::optional<std::string> wait(int fd, Clock::time_point until) {
    for (;;) {
      // Tried before the clock is looked at, so a line that has already come is returned even when
      // the deadline has passed.
      if (auto line = next(fd)) return line;
      if (closed) return std::nullopt;
      // Rounded up: with 0.4 ms left, rounding down would give 0 and end the wait early, while
      // this polls for 1 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }
};

// The clone's directory of servers, made ours alone; a directory someone else
// could write is not used.
Result<void> own_directory(const std::string& dir) {
  // An existing directory is the normal case after the first run; it still has to pass the checks
  // below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory fails the next test instead of
  // passing for its target.
  if (::lstat(dir.c_str(), &st) != 0) return fail(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail("not a directory");
  if (st.st_uid != ::geteuid()) return fail("owned by another user");
  // Any permission for group or others is refused: mode 0750 leaves 050 here, mode 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return fail("open to other users");
  return {};
}

// Whether a server holds the lock beside `socket`.
bool server_alive(const std::string& socket) {
  Fd lock(::open((socket + ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!lock.valid()) return false;
  // A shared lock is refused with EWOULDBLOCK while someone holds the exclusive one. If it is
  // granted, nobody does, and it goes again when the descriptor closes on return.
  return ::flock(lock.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// The sockets in a clone's directory of servers, the oldest first.
std::vector<std::string> server_sockets(const std::string& dir) {
  std::vector<std::pair<std::int64_t, std::string>> found;
  if (auto names = list_directory(dir)) {
    for (const auto& name : *names) {
      if (!name.ends_with(".sock")) continue;
      const std::string path = join_path(dir, name);
      struct stat st {};
      // The entry may have vanished since the directory was listed, when a server ends meanwhile.
      if (::lstat(path.c_str(), &st) != 0) continue;
      // Time comes first in the pair so that sorting goes by age, in nanoseconds; equal times fall
      // back to the path.
      found.emplace_back(
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, path);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> sockets;
  for (auto& [time, path] : found) sockets.push_back(std::move(path));
  return sockets;
}

// Asks the server at `socket` for its status or to stop: its one-line answer,
// or nothing when no server answers there. What a server killed outright
// left behind is cleared away.
std::optional<std::string> ask(const std::string& socket, std::string_view op) {
  auto conn = connect_server(socket);
  if (!conn) {
    // A failed connect does not prove the server dead, as it may not be listening yet. The files
    // are removed only when the lock is free too.
    if (!server_alive(socket)) {
      ::unlink(socket.c_str());
      ::unlink((socket + ".lock").c_str());
    }
    return std::nullopt;
  }
  std::string body;
  put_field(body, PROTOCOL);
  put_field(body, op);
  const auto size = static_cast<std::uint32_t>(body.size());
  std::string bytes;
  // The length goes first, as four bytes with the lowest in front. For `stop` the body is 15 + 5 =
  // 20 bytes, sent as 14 00 00 00 in hexadecimal.
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((size >> (8 * i)) & 0xFF);
  if (!send_with_fds(conn->get(), bytes + body, {})) return std::nullopt;
  ReplyReader reader;
  return reader.wait(conn->get(), Clock::now() + ANSWER_TIME);
}

}  // namespace

bool warm_by_default(std::string_view tool) {
  return std::find(std::begin(WARM_TOOLS), std::end(WARM_TOOLS), tool) != std::end(WARM_TOOLS);
}

// Recognises two forms of command, `python -m MODULE` and a script with a Python #! line. The
// error is a phrase for the reader that says why neither fits.
std::expected<WarmTarget, std::string> warm_target(std::string_view program,
                                                   const std::vector<std::string>& argv,
                                                   std::string_view first_line) {
  WarmTarget target;
  if (is_python_name(base_name(program))) {
    // The option must come directly after the program: in `python -X dev -m mypy` the second word
    // is `-X`, so it is not served.
    if (argv.size() < 3 || argv[1] != "-m") {
      return std::unexpected(
          "only `python -m MODULE` is served: an interpreter option before "
          "it would change the interpreter");
    }
    if (!is_module_name(argv[2])) return std::unexpected(fmt::format("`{}` is no module", argv[2]));
    target.kind = WarmTarget::Kind::Module;
    target.interpreter = std::string(program);
    target.target = argv[2];
    target.tool = tool_name(argv[2]);
  } else {
    if (!first_line.starts_with("#!")) return std::unexpected("not a Python script");
    const std::string_view interpreter = trim_white_space(first_line.substr(2));
    // This also turns away `#!/usr/bin/env python3`, whose interpreter depends on PATH.
    if (interpreter.find_first_of(" \t") != std::string_view::npos) {
      return std::unexpected("its #! line runs the interpreter with options");
    }
    if (!is_python_name(base_name(interpreter))) return std::unexpected("not a Python script");
    // Compared as text, without resolving links. `/w/.venv/bin/black` may name
    // `/w/.venv/bin/python`, but not `/usr/bin/python3`.
    if (dir_name(interpreter) != dir_name(program)) {
      return std::unexpected(
          fmt::format("its interpreter {} is not of its environment", interpreter));
    }
    target.kind = WarmTarget::Kind::Script;
    target.interpreter = std::string(interpreter);
    target.target = std::string(program);
    target.tool = tool_name(base_name(program));
  }
  auto env = env_of(target.interpreter);
  if (!env) return std::unexpected(fmt::format("{} is not in a virtualenv", target.interpreter));
  target.env_root = std::move(*env);
  return target;
}

// Chooses the variables that tell servers apart, by name and without the value. One missing here
// that a tool reads on import would let a run reach a server that had imported it under another
// value.
bool read_at_start(std::string_view name) {
  static constexpr std::string_view PREFIXES[] = {"PYTHON", "LC_", "XDG_"};
  static constexpr std::string_view NAMES[] = {
      "LANG",        "LANGUAGE", "HOME",           "TZ",      "TMPDIR",     "TERM", "NO_COLOR",
      "FORCE_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "COLUMNS", "VIRTUAL_ENV"};
  for (auto prefix : PREFIXES) {
    if (name.starts_with(prefix)) return true;
  }
  for (auto known : NAMES) {
    if (name == known) return true;
  }
  // A tool's own settings (BLACK_CACHE_DIR, PYLINTHOME), which it may read
  // when imported.
  for (auto tool : WARM_TOOLS) {
    std::string upper(tool);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (name.starts_with(upper)) return true;
  }
  return false;
}

std::vector<std::string> server_environment(const std::vector<std::string>& env) {
  std::vector<std::string> kept;
  for (const auto& entry : env) {
    // An entry without `=` counts as a name in full, since substr then takes the whole string.
    if (read_at_start(std::string_view(entry).substr(0, entry.find('=')))) kept.push_back(entry);
  }
  // Sorted so that the same variables in another order lead to the same server.
  std::sort(kept.begin(), kept.end());
  return kept;
}

// The fingerprint of the installed packages is left out on purpose of the key's inputs: after an
// install the same socket is reached, and the request carries the new fingerprint for the server
// to refuse as stale.
std::string warm_key(std::string_view interpreter, std::string_view server,
                     const std::vector<std::string>& environment) {
  std::string all;
  put_field(all, interpreter);
  put_field(all, server);
  for (const auto& entry : environment) put_field(all, entry);
  // Twenty characters of the hash keep the socket's name short.
  return content_hash(all).substr(0, 20);
}

// The two lists have their lengths in front, which is how a reader knows where argv ends and the
// environment begins: `ruff check` goes out as `2`, `ruff`, `check`.
std::string run_request(std::string_view fingerprint, const WarmTarget& target,
                        std::string_view cwd, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env) {
  std::string body;
  put_field(body, PROTOCOL);
  put_field(body, "run");
  put_field(body, fingerprint);
  put_field(body, target.kind == WarmTarget::Kind::Module ? "module" : "script");
  put_field(body, target.target);
  put_field(body, cwd);
  put_field(body, std::to_string(argv.size()));
  for (const auto& arg : argv) put_field(body, arg);
  put_field(body, std::to_string(env.size()));
  for (const auto& entry : env) put_field(body, entry);
  // Counts the body alone, without the four bytes of the length itself.
  const auto size = static_cast<std::uint32_t>(body.size());
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xFF);
  return out + body;
}

// Turns one line from the server into a typed reply; a line that fits no known form comes back as
// Garbled with its full text.
WarmReply parse_warm_reply(std::string_view line) {
  WarmReply reply;
  const auto number = [&](std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The text must be a number to its last character: `12x` and an empty string fail and leave
    // reply.number untouched.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
    reply.number = value;
    return true;
  };
  // In `pid 4711 prepared` the number takes 17 - 4 - 9 = 4 characters. For `pid prepared` the
  // subtraction wraps round, substr then takes the rest, and `prepared` fails as a number. Zero
  // and negative values are turned down because run uses the number as a process group.
  if (line.starts_with("pid ") && line.ends_with(" prepared") &&
      number(line.substr(4, line.size() - 4 - 9)) && reply.number > 0) {
    reply.kind = WarmReply::Kind::Pid;
    reply.prepared = true;
  } else if (line.starts_with("pid ") && number(line.substr(4)) && reply.number > 0) {
    reply.kind = WarmReply::Kind::Pid;
  } else if (line.starts_with("exit ") && number(line.substr(5))) {
    reply.kind = WarmReply::Kind::Exit;
  } else if (line.starts_with("refused")) {
    reply.kind = WarmReply::Kind::Refused;
    // `refused stale` leaves `stale`, the word run looks for at the start of the reason.
    reply.why = std::string(trim_white_space(line.substr(7)));
  } else {
    reply.kind = WarmReply::Kind::Garbled;
    reply.why = std::string(line);
  }
  return reply;
}

std::optional<std::string> shipped_server() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::nullopt;
  // readlink writes no terminating zero, so the length it returns marks the end of the path.
  const std::string bin = parent_directory(std::string_view(exe, static_cast<std::size_t>(n)));
  // Found relative to the program: `/opt/p/bin/pondrik` leads to
  // `/opt/p/share/pondrik/warm_server.py`.
  std::string server = join_path(parent_directory(bin), "share/pondrik/warm_server.py");
  if (!is_regular_file(server)) return std::nullopt;
  return server;
}

bool warm_wanted() {
  const char* value = std::getenv("PONDRIK_WARM");
  if (!value) return true;
  std::string word(trim_white_space(value));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Everything but these four words leaves the servers on, an empty value included; case and
  // surrounding blanks do not matter.
  return !(word == "0" || word == "false" || word == "no" || word == "off");
}

// dir_ is built from the member, as the parameter has been moved from by then. Members are
// initialised in the order they are declared, so common_dir_ has to be declared before dir_.
WarmClient::WarmClient(std::string common_dir, std::string server, std::vector<Step> steps)
    : common_dir_(std::move(common_dir)),
      dir_(join_path(common_dir_, WARM_DIR)),
      server_(std::move(server)),
      steps_(std::move(steps)) {}

std::expected<WarmTarget, std::string> WarmClient::target_of(const Step& step,
                                                             const SpawnRequest& request) const {
  if (step.builtin) return std::unexpected("a built-in");
  // An unreadable program counts as having no first line: that rules out a script, while `python
  // -m` does not need it.
  const std::string head = read_file_head(request.program, 256).value_or("");
  auto target = warm_target(request.program, request.argv, head.substr(0, head.find('\n')));
  if (!target) return target;
  // The step's own setting wins in both directions: `false` keeps a default tool from being
  // served, `true` lets in one that is not on the list.
  if (!step.warm.value_or(warm_by_default(target->tool))) {
    return std::unexpected(
        fmt::format("`{}` is not among the tools served unless `warm = true`", target->tool));
  }
  // env_of looked at the path alone, so `/usr/bin/python3` got this far with `/usr` as its
  // environment.
  if (!is_regular_file(join_path(target->env_root, "pyvenv.cfg"))) {
    return std::unexpected(fmt::format("{} is not a virtualenv", display_path(target->env_root)));
  }
  return target;
}

std::expected<std::string, std::string> WarmClient::fingerprint_of(const std::string& env_root) {
  // Held while the environment is read too, so that steps running side by side wait for one
  // reading instead of doing it again.
  std::lock_guard lock(mutex_);
  auto found = fingerprints_.find(env_root);
  if (found == fingerprints_.end()) {
    std::optional<std::string> print;
    if (auto set = installed_in(env_root, join_path(common_dir_, INSTALLED_MEMO))) {
      print = std::move(set->fingerprint);
    } else {
      spdlog::debug("cannot read what {} has installed: {}", display_path(env_root),
                    set.error().render());
    }
    // A failure is remembered as an empty value, and later steps of this client do not try that
    // environment again.
    found = fingerprints_.emplace(env_root, std::move(print)).first;
  }
  if (!found->second) return std::unexpected("what the environment has installed is unknown");
  return *found->second;
}

// Does not wait for the server to listen: the step that asked for it is not served by it. Failures
// are logged and go no further, as the caller already has a reason to return.
void WarmClient::start_server(const WarmTarget& target, const std::string& socket,
                              const std::string& fingerprint, const SpawnRequest& request) {
  {
    std::lock_guard lock(mutex_);
    // One start per run: the server takes a moment to import before it listens.
    if (!started_.insert(socket).second) return;
  }
  // Room for it: the oldest servers go first.
  auto running = server_sockets(dir_);
  // Stops servers until there is space for one more. With a limit of 4 and 5 running, the two
  // oldest are told to stop and 3 remain.
  for (std::size_t i = 0; running.size() - i >= MAX_WARM_SERVERS; ++i) {
    spdlog::debug("stopping the oldest tool server, {}", display_path(running[i]));
    ask(running[i], "stop");
  }
  SpawnRequest server;
  server.program = target.interpreter;
  // The preload entries are appended behind these four, so the socket and the fingerprint keep
  // fixed positions.
  server.argv = {target.interpreter, server_, socket, fingerprint};
  // A set, so a tool used by several steps is named once.
  std::set<std::string> preload;
  std::string path;
  for (const auto& [name, value] : request.env) {
    if (name == "PATH") path = value;
  }
  // Every step of the run this interpreter can serve, imported at once.
  for (const Step& step : steps_) {
    if (step.builtin || step.argv.empty()) continue;
    auto program =
        find_executable(ProgramName{step.argv.front()}, SearchPath{path}, WorkDir{request.cwd});
    if (!program) continue;
    // Fills in just the two fields that target_of reads; this request is never spawned.
    SpawnRequest probe;
    probe.program = *program;
    probe.argv = step.argv;
    auto other = target_of(step, probe);
    if (!other || other->interpreter != target.interpreter) continue;
    preload.insert((other->kind == WarmTarget::Kind::Module ? "module:" : "script:") +
                   other->target);
  }
  // Added whatever the loop found, so the tool that caused the start is on the list even if its
  // step was passed over.
  preload.insert((target.kind == WarmTarget::Kind::Module ? "module:" : "script:") + target.target);
  server.argv.insert(server.argv.end(), preload.begin(), preload.end());
  // Not the work tree, which the server would otherwise keep in use as its working directory; a
  // request names its own.
  server.cwd = "/";
  server.env = request.env;
  server.detached = true;
  auto child = spawn(server);
  if (!child) {
    spdlog::debug("cannot start the tool server for {}: {}", display_path(target.interpreter),
                  child.error().render());
    return;
  }
  spdlog::debug("started the tool server {} for {}", child->pid(),
                display_path(target.interpreter));
  // The server has to outlive this run to be of use to the next one, so the handle lets go of it.
  child->release();
}

std::expected<Supervised, std::string> WarmClient::run(const Step& step,
                                                       const SpawnRequest& request,
                                                       const Limits& limits) {
  auto target = target_of(step, request);
  if (!target) return std::unexpected(target.error());
  auto fingerprint = fingerprint_of(target->env_root);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  // Comes before connecting and starting, since the socket lives in this directory and may not be
  // trusted to one that others can write.
  if (auto owned = own_directory(dir_); !owned) {
    return std::unexpected(fmt::format("{}: {}", display_path(dir_), owned.error().render()));
  }
  // The same list serves for the key and the request, so the server is chosen by the environment
  // the child will get.
  const std::vector<std::string> env = child_environment(request.env);
  const std::string socket =
      join_path(dir_, warm_key(target->interpreter, server_, server_environment(env)) + ".sock");

  auto conn = connect_server(socket);
  if (!conn) {
    start_server(*target, socket, *fingerprint, request);
    return std::unexpected(fmt::format("no server yet ({})", conn.error().render()));
  }
  auto null = open_null_device();
  if (!null) return std::unexpected(null.error().render());
  auto out = open_pipe();
  if (!out) return std::unexpected(out.error().render());
  auto err = open_pipe();
  if (!err) return std::unexpected(err.error().render());

  const std::string bytes = run_request(*fingerprint, *target, request.cwd, request.argv, env);
  // The order matters to the receiver: null device, output pipe, error pipe.
  if (auto sent =
          send_with_fds(conn->get(), bytes, {null->get(), out->write.get(), err->write.get()});
      !sent) {
    return std::unexpected(fmt::format("cannot send the request: {}", sent.error().render()));
  }
  // Only the child may hold the write ends now, so their end is its end.
  out->write.reset();
  err->write.reset();
  null->reset();

  // Shared with read_status, which goes on reading after this function has handed the connection
  // over; bytes that came in with the first line stay in its buffer.
  auto reader = std::make_shared<ReplyReader>();
  const auto first = reader->wait(conn->get(), Clock::now() + ANSWER_TIME);
  if (!first) return std::unexpected("the server did not answer");
  const WarmReply reply = parse_warm_reply(*first);
  if (reply.kind == WarmReply::Kind::Refused) {
    // The server was started with another fingerprint than the environment has now. A fresh one is
    // started on the same socket, at most once per client, and this step is not served.
    if (reply.why.starts_with("stale")) start_server(*target, socket, *fingerprint, request);
    return std::unexpected("refused: " + reply.why);
  }
  if (reply.kind != WarmReply::Kind::Pid) return std::unexpected("garbled answer: " + *first);

  RemoteChild child;
  child.group = reply.number;
  child.out = std::move(out->read);
  child.err = std::move(err->read);
  child.status = std::move(*conn);
  // Polled for the outcome: an empty value while the child runs, its exit number once reported, an
  // error when the connection ends first. An exit line that arrives just before the close is still
  // read as the outcome.
  child.read_status = [reader](int fd) -> Result<std::optional<int>> {
    const auto line = reader->next(fd);
    if (!line) {
      if (reader->closed) return fail("the tool server went away");
      return std::optional<int>();
    }
    const WarmReply news = parse_warm_reply(*line);
    if (news.kind != WarmReply::Kind::Exit) return fail("garbled answer: " + *line);
    return std::optional<int>(news.number);
  };
  spdlog::debug("step `{}`: served by child {}{}", step.name, reply.number,
                reply.prepared ? ", prepared ahead" : "");
  auto run = supervise_remote(std::move(child), limits);
  if (!run) return std::unexpected(run.error().render());
  if (run->ending == Supervised::Ending::Lost) {
    // Its group is killed: what it did is done again by a started run.
    return std::unexpected(run->error.render());
  }
  return std::move(*run);
}

// Servers that give no answer are skipped and not counted, and ask clears away the files of dead
// ones.
Result<void> warm_command(const std::string& common_dir, WarmAction action, Output& out) {
  std::string text;
  int found = 0;
  for (const auto& socket : server_sockets(join_path(common_dir, WARM_DIR))) {
    const auto line = ask(socket, action == WarmAction::Stop ? "stop" : "status");
    if (!line) continue;
    ++found;
    // Any answer to a stop request counts the server as stopped; its text is not looked at.
    if (action == WarmAction::Stop) continue;
    // With exceptions turned off, a line that is not JSON yields a discarded value, and the server
    // is left out of the list.
    const auto status = nlohmann::json::parse(*line, nullptr, false);
    if (status.is_discarded() || !status.is_object()) continue;
    std::vector<std::string> tools;
    for (const auto& tool : status.value("tools", nlohmann::json::array())) {
      if (tool.is_string()) tools.push_back(tool.get<std::string>());
    }
    // What the tools imported only when they ran, kept imported for the next run.
    const int late = status.value("imported_late", 0);
    const int importing = status.value("importing", 0);
    // Children forked ahead for the next requests, and the memory that is
    // theirs alone: the pages they copied.
    const int prepared = status.value("prepared", 0);
    const int preparing = status.value("preparing", 0);
    // Fields the server did not send show as zero or `?`. Sizes come in kilobytes, so 51200 is
    // printed as 50.0 MB.
    text += fmt::format("{}  pid {}, {:.1f} MB, served {}, idle {}s{}{}{}{}\n  {}\n",
                        display_path(status.value("interpreter", std::string("?"))),
                        status.value("pid", 0), status.value("rss_kb", 0) / 1024.0,
                        status.value("served", 0), status.value("idle_s", 0),
                        late > 0 ? fmt::format(", {} modules imported late", late) : "",
                        importing > 0 ? ", importing" : "",
                        prepared > 0 ? fmt::format(", {} {} prepared ({:.1f} MB)", prepared,
                                                   prepared == 1 ? "child" : "children",
                                                   status.value("prepared_kb", 0) / 1024.0)
                                     : "",
                        preparing > 0 ? ", preparing" : "",
                        tools.empty() ? std::string("(nothing imported)")
                                      : fmt::format("{}", fmt::join(tools, ", ")));
  }
  if (action == WarmAction::Stop) {
    text = found == 0 ? "no tool server was running\n"
                      : fmt::format("stopped {} tool server{}\n", found, found == 1 ? "" : "s");
  } else if (found == 0) {
    text = "no tool server is running\n";
  }
  if (auto written = out.write(text); !written) {
    return fail(std::move(written.error()).context("cannot write to stdout"));
  }
  return {};
}

}  // namespace pondrik
