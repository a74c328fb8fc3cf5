/*
 * Runs a local MediaMTX relay: writes its configuration, starts it, restarts it when it exits and
 * talks to its control API. startMedia prepares passwords and files, then hands over to a
 * supervisor thread that starts the relay processes; a pump thread per process copies its output
 * into the media log. Ending the relay context is what stops the restart loop, after which the
 * supervisor closes the log and marks the relay stopped. The destructor therefore cancels before
 * it joins. Test publishers are separate ffmpeg loops, each with a thread and a cancel of its own.
 */
#include "media/relay_control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "core/encoding.h"
#include "core/files.h"
#include "core/http.h"
#include "core/process.h"
#include "core/random.h"
#include "diagnostics/bounded_log.h"
#include "diagnostics/runtime_log.h"
#include "platform/video_tools.h"

namespace zederez::media {

const core::Error kMediaMTXMissing =
    core::Error::New("MediaMTX missing; reinstall Zederez or configure MEDIAMTX_PATH");
const core::Error kMediaNotStarted = core::Error::New("MediaMTX did not start; inspect media.log");
const core::Error kRelayPathName = core::Error::New("invalid relay path name");

namespace {

const core::Error kRTSPAddressInvalid =
    core::Error::New("enter a valid rtsp:// or rtsps:// camera address");
const core::Error kRTSPFragment = core::Error::New("RTSP fragments are unsupported");

// The unreserved characters of a URL. escape leaves them as they are, and plainAPIPath accepts
// nothing else within a segment.
bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (unreserved(c)) {
      out += c;
    } else {
      // Where char is signed, bytes from 0x80 up are negative and would index before the table; as
      // unsigned, 0xE9 gives %E9.
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

// A control-API path whose segments are all plain path names: a camera id from the workspace
// must not be able to turn one request into another.
bool plainAPIPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  // start may equal the size, which is how a trailing slash shows up: "/v3/" ends in an empty
  // segment and is refused, as is "/" alone. Since "%" and "?" are refused too, an encoded slash
  // or a query cannot get in.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      if (!unreserved(c)) return false;
    }
    start = end + 1;
  }
  return true;
}

bool privateIPv4(std::string_view text) {
  if (size_t slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
  in_addr a{};
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  uint32_t ip = ntohl(a.s_addr);
  return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u) || (ip >> 16) == ((192u << 8) | 168u);
}

}  // namespace

// Hex digits contain no YAML punctuation, which lets mediaConfigText insert the value without
// quotes.
std::string mediaSecret() { return core::randomHex(32); }

// RTSP, the control API and the WebRTC web address listen on loopback, while port 18189 is open on
// the other interfaces for WebRTC media. The arguments are inserted unquoted and unescaped, so
// they must already be plain YAML text.
std::string mediaConfigText(std::string_view hosts, std::string_view apiPassword,
                            std::string_view streamPassword) {
  std::string t =
      "logLevel: warn\nwriteQueueSize: 2048\nrtspAddress: 127.0.0.1:18554\nrtspTransports: "
      "[tcp]\nrtmp: no\nhls: no\nsrt: no\nmoq: no\napi: yes\napiAddress: "
      "127.0.0.1:19997\nwebrtcAddress: 127.0.0.1:18889\nwebrtcLocalUDPAddress: "
      ":18189\nwebrtcLocalTCPAddress: :18189\nwebrtcAdditionalHosts: [";
  t += hosts;
  t += "]\npaths: {}\n";
  // Two users with separate passwords: the API user can neither read nor publish, and the stream
  // user cannot change the configuration. Both are accepted from loopback alone.
  t += "authMethod: internal\nauthInternalUsers:\n  - user: zederez-api\n    pass: ";
  t += apiPassword;
  t += "\n    ips: [127.0.0.1]\n    permissions:\n      - action: api\n  - user: "
       "zederez-stream\n    pass: ";
  t += streamPassword;
  t += "\n    ips: [127.0.0.1]\n    permissions:\n      - action: read\n      - action: "
       "publish\n";
  return t;
}

std::string webrtcAdditionalHosts(const std::vector<std::string>& interfaceAddresses) {
  std::string out = "127.0.0.1";
  for (const std::string& a : interfaceAddresses) {
    if (!privateIPv4(a)) continue;
    out += ',';
    out += a.substr(0, a.find('/'));
  }
  return out;
}

// Tries a TCP listener on each address in turn and stops at the first failure. Nothing stays
// reserved: the sockets are closed again so that the relay can bind the ports itself.
core::Error checkPorts(const std::vector<std::string>& addresses) {
  for (const std::string& address : addresses) {
    auto busy = [&] {
      return core::Error::New("connector port " + address +
                              " is already in use; stop the other Zederez first");
    };
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return busy();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    int port = std::atoi(address.c_str() + colon + 1);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    std::string host = address.substr(0, colon);
    // ":18189" stands for all interfaces, the same form the relay's configuration uses.
    if (host.empty()) host = "0.0.0.0";
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return busy();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return busy();
    // As a server would open it: a port left in TIME_WAIT by an earlier relay counts as free.
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // With SO_REUSEADDR, bind can succeed beside another socket that is bound but not yet
    // listening, so listen is tried as well.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    if (!ok) return busy();
  }
  return {};
}

// The text holds both relay passwords, hence the secret mode.
core::Error writeMediaConfig(const std::string& path, std::string_view text) {
  return core::writeFileAtomic(path, text, core::kSecretMode);
}

core::Result<std::string> validateRTSP(std::string_view address) {
  auto u = parseUrl(address);
  if (!u.ok() || (u->scheme != "rtsp" && u->scheme != "rtsps") || u->host.empty() ||
      !u->opaque.empty()) {
    return kRTSPAddressInvalid;
  }
  if (u->hasFragment) return kRTSPFragment;
  // Returns our rendering of the parsed URL, not the caller's text, so later users see the host
  // that was checked here.
  return u->text();
}

// The path is escaped as a whole, so a slash in it becomes %2F and it remains one segment. The
// result contains the stream password and must be kept out of logs.
std::string relayStreamURL(std::string_view streamPassword, std::string_view path) {
  return std::string("rtsp://") + kRelayStreamUser + ":" + escape(streamPassword) + "@" +
         kRelayRTSPAddress + "/" + escape(path);
}

// Alternates between waiting for the current process and starting the next, until a pause reports
// the end of the context. The pause comes before the first restart too, so a process that exits at
// once cannot make the loop spin. Failed starts double the delay up to kRestartDelayMax (d, 2d,
// 4d), and a successful one resets it.
void keepRunning(const core::Context& ctx, const std::function<void()>& waitCurrent,
                 const std::function<core::Error()>& startNext,
                 const std::function<void(const core::Error&)>& onRestartFailure) {
  for (;;) {
    // The context is examined in the pause below, so waitCurrent has to return by itself once the
    // context ends.
    waitCurrent();
    core::Duration delay = kRestartDelay;
    for (;;) {
      if (!core::pause(ctx, delay)) return;
      core::Error err = startNext();
      if (err.ok()) break;
      onRestartFailure(err);
      delay = std::min<core::Duration>(delay * 2, kRestartDelayMax);
    }
  }
}

// One relay process and the task that copies its outputs into the media log.
struct RelayProcess {
  std::optional<core::Process> proc;
  std::thread pump;
  // The pump polls the read end; a byte written to the other end tells it that the process has
  // ended.
  int wake[2] = {-1, -1};

  ~RelayProcess() {
    // The pump still uses the wake pipe and the process's output pipes, so it must be joined
    // before they are closed.
    finish();
    for (int& fd : wake) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  // Waits for the process to end, then lets the pump copy what is left and joins it.
  void finish() {
    // Waiting comes first, so that the wake byte really means the process is gone. The function
    // may run twice, from the supervisor and from the destructor; the joinable test covers the
    // second call as well as a spawn that failed before the pump existed.
    if (proc) proc->wait();
    if (wake[1] >= 0) {
      char b = 1;
      (void)!::write(wake[1], &b, 1);
    }
    if (pump.joinable()) pump.join();
  }
};

// One test stream. Its task sets done as its last act, which lets startTestPublisher pick out
// threads that can be joined without a long wait.
struct Publisher {
  core::Cancel cancel;
  std::thread task;
  std::shared_ptr<std::atomic<bool>> done;
};

// Shared by the supervisor, the pump and callers on other threads. The strings, the log and
// onRestartFailure are set before the supervisor starts and not reassigned afterwards, so they are
// read without a lock.
struct MediaRelay::State {
  std::string ffmpeg, mtx, configPath, apiOrigin, apiPassword, streamPassword;
  core::Context relayCtx = core::Context::background();
  core::Cancel relayCancel;
  std::unique_ptr<diagnostics::boundedLog> log;
  std::function<void(const core::Error&)> onRestartFailure;

  std::unique_ptr<RelayProcess> current;  // owned by the supervisor task once it runs
  // Atomic because the supervisor writes it while MediaRelay::pid reads it from other threads; 0
  // while no process runs.
  std::atomic<pid_t> pid{0};
  std::thread supervisor;

  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopped = false;  // guarded by stopMu

  std::mutex pubMu;
  std::vector<Publisher> publishers;  // guarded by pubMu

  std::mutex readyMu;  // held while the hook runs, so that clearing it waits for the call
  std::function<void(const core::Context&)> onReplacementReady;  // guarded by readyMu

  core::Result<std::unique_ptr<RelayProcess>> spawn();
  core::Error api(const core::Context& ctx, const std::string& method, const std::string& path,
                  const std::optional<std::string>& body) const;
  // After a replacement started: waits (as startMedia does) until it answers, then calls the hook.
  void replacementStarted();
  // Starts the first process and reports it through `started`, then supervises.
  void supervise(std::promise<core::Error>& started);
  void markStopped();
};

namespace {

// Copies both outputs until they end, or until the wake pipe fires and the remainder has been
// read. An entry whose descriptor is -1 is ignored by poll, which is how finished ones are
// retired.
void pumpOutputs(int out, int err, int wake, diagnostics::boundedLog* log) {
  pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {wake, POLLIN, 0}};
  char buf[16 << 10];
  bool draining = false;
  for (;;) {
    if (fds[0].fd < 0 && fds[1].fd < 0) return;
    // Blocks without limit while the process lives. When draining, the timeout of 0 makes poll a
    // mere test for data that is already there.
    int n = ::poll(fds, 3, draining ? 0 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;  // drained after the process ended
    if (fds[2].revents) {
      // The process has ended; copy what is still buffered (a descendant may hold the pipes
      // open for ever, so never wait for their end from here on).
      draining = true;
      fds[2].fd = -1;
    }
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      // A hang-up or an error in revents leads here too: read then gives the remaining bytes, 0 at
      // the end, or an error, and the last two retire the entry unless the read was interrupted.
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (void)log->Write(std::string_view(buf, static_cast<size_t>(r)));
        any = true;
      } else if (r == 0 || errno != EINTR) {
        fds[i].fd = -1;
      }
    }
    // One read takes at most 16 KiB, so draining goes on for as long as a round still brings data.
    if (draining && !any) return;
  }
}

}  // namespace

core::Result<std::unique_ptr<RelayProcess>> MediaRelay::State::spawn() {
  auto rp = std::make_unique<RelayProcess>();
  if (::pipe2(rp->wake, O_CLOEXEC) != 0) return core::sysError("pipe", errno);
  core::ProcessSpec spec{.argv = {mtx, configPath}};
  spec.stdoutMode = core::Stdio::Pipe;
  spec.stderrMode = core::Stdio::Pipe;
  // A relay left behind by a killed Zederez would hold the fixed ports and refuse every restart.
  spec.dieWithParent = true;
  auto proc = core::Process::start(relayCtx, spec);
  // No pump runs yet, so rp's destructor has just the wake pipe to close.
  if (!proc.ok()) return proc.error();
  rp->proc.emplace(std::move(*proc));
  pid = rp->proc->pid();
  rp->pump =
      std::thread(pumpOutputs, rp->proc->stdoutFd(), rp->proc->stderrFd(), rp->wake[0], log.get());
  return rp;
}

void MediaRelay::State::supervise(std::promise<core::Error>& started) {
  auto first = spawn();
  // When the first start fails there is no restart loop; the log is closed and the relay marked
  // stopped before startMedia hears of it.
  if (!first.ok()) {
    (void)log->Close();
    markStopped();
    started.set_value(first.error());
    return;
  }
  current = std::move(*first);
  // started lives in startMedia's frame, which may be gone soon after the value is set, so it must
  // not be used from here on.
  started.set_value({});
  keepRunning(
      relayCtx,
      [this] {
        current->finish();
        pid = 0;
        current.reset();
      },
      [this]() -> core::Error {
        auto next = spawn();
        if (!next.ok()) return next.error();
        current = std::move(*next);
        // Runs on the supervisor thread, so an exit of the new process is acted on after this has
        // returned.
        replacementStarted();
        return {};
      },
      onRestartFailure);
  if (current) {  // a start that raced the end of the context
    current->finish();
    current.reset();
  }
  pid = 0;
  (void)log->Close();
  // Comes last, so a thread released from waitStopped finds the process ended and the log closed.
  markStopped();
}

void MediaRelay::State::replacementStarted() {
  // The replacement starts with no paths: every running camera's path is added again as soon as
  // it answers, not at the next sync.
  for (int i = 0; i < kReadinessAttempts; ++i) {
    if (api(relayCtx, "GET", "/v3/paths/list", std::nullopt).ok()) {
      std::lock_guard lock(readyMu);
      // The hook runs under readyMu, so it must not call MediaRelay::onReplacementReady itself:
      // one thread cannot lock a std::mutex twice.
      if (onReplacementReady) onReplacementReady(relayCtx);
      return;
    }
    if (!core::pause(relayCtx, kReadinessPause)) return;
  }
}

void MediaRelay::State::markStopped() {
  // Changing the flag under the lock keeps a waiter from testing it and then missing the
  // notification.
  std::lock_guard lock(stopMu);
  stopped = true;
  stopCv.notify_all();
}

MediaRelay::MediaRelay(std::unique_ptr<State> s) : s_(std::move(s)) {}

MediaRelay::~MediaRelay() {
  s_->relayCancel();
  // The supervisor uses State throughout, so it has to be gone before State is destroyed.
  if (s_->supervisor.joinable()) s_->supervisor.join();
  std::vector<Publisher> pubs;
  {
    std::lock_guard lock(s_->pubMu);
    // Moved out under the lock so that the joins below do not hold pubMu.
    pubs = std::move(s_->publishers);
  }
  // All are cancelled before the first join, so they wind down side by side and the waits do not
  // add up.
  for (Publisher& p : pubs) p.cancel();
  for (Publisher& p : pubs) {
    if (p.task.joinable()) p.task.join();
  }
}

core::Error MediaRelay::api(const core::Context& ctx, const std::string& method,
                            const std::string& path, const std::optional<std::string>& body) {
  return s_->api(ctx, method, path, body);
}

void MediaRelay::onReplacementReady(std::function<void(const core::Context&)> hook) {
  std::lock_guard lock(s_->readyMu);
  s_->onReplacementReady = std::move(hook);
}

core::Error MediaRelay::State::api(const core::Context& ctx, const std::string& method,
                                   const std::string& path,
                                   const std::optional<std::string>& body) const {
  // Checked before the request is built, so a refused path causes no request and the API password
  // is not sent.
  if (!plainAPIPath(path)) return kRelayPathName;
  core::HttpRequest req{.method = method, .url = apiOrigin + path};
  req.headers = {{"Authorization",
                  "Basic " + core::base64Encode(std::string(kRelayAPIUser) + ":" + apiPassword)},
                 {"Content-Type", "application/json"}};
  // A request without a body sends JSON null, which agrees with the content type above.
  req.body = body.value_or("null");
  req.timeout = kRelayAPITimeout;
  req.bodyLimit = 1 << 20;
  auto resp = core::httpDo(ctx, req);
  if (!resp.ok()) return resp.error();
  if (resp->status >= 300) {
    return core::Error::New("media configuration failed (" + std::to_string(resp->status) + ")");
  }
  return {};
}

const std::string& MediaRelay::streamPassword() const { return s_->streamPassword; }

std::string MediaRelay::relayURL(const std::string& path) const {
  return relayStreamURL(s_->streamPassword, path);
}

void MediaRelay::startTestPublisher(const core::Context& streamCtx, const std::string& url) {
  // The task ends with the caller's context or when the relay's destructor cancels it, whichever
  // comes first.
  auto [pctx, pcancel] = core::withCancel(streamCtx);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> argv = {s_->ffmpeg, "-hide_banner", "-loglevel", "error"};
  const char* video = std::getenv("SIMULATOR_VIDEO_PATH");
  if (video && *video) {
    // -re plays the file at its own speed, as a camera would, and -stream_loop -1 repeats it
    // without end.
    argv.insert(argv.end(), {"-re", "-stream_loop", "-1", "-i", video});
  } else {
    argv.insert(argv.end(), {"-re", "-f", "lavfi", "-i", "testsrc2=size=960x540:rate=15"});
  }
  // In the scale filter, -2 derives the height from the width and keeps it even, as yuv420p needs.
  // With fps=15, -g 15 comes to one key frame a second.
  argv.insert(argv.end(),
              // H.264 (constrained baseline, a key frame every second) so that browsers can watch
              // the test camera live through the relay as they would a real camera.
              {"-an",
               "-vf",
               "fps=15,scale=960:-2",
               "-c:v",
               "libx264",
               "-preset",
               "ultrafast",
               "-tune",
               "zerolatency",
               "-profile:v",
               "baseline",
               "-bf",
               "0",
               "-pix_fmt",
               "yuv420p",
               "-g",
               "15",
               "-f",
               "rtsp",
               "-rtsp_transport",
               "tcp",
               url});
  // The task captures its own copies and not the relay, so it does not depend on State while it
  // runs.
  std::thread task([ctx = pctx, argv = std::move(argv), done] {
    while (!ctx.done()) {
      // Its error output would repeat the relay address, password included: discarded.
      core::ProcessSpec spec{.argv = argv};
      spec.dieWithParent = true;
      auto proc = core::Process::start(ctx, spec);
      if (proc.ok()) proc->wait();
      // Whether ffmpeg failed to start or ran and ended, it is tried again after a second; the
      // pause keeps immediate failures from spinning.
      if (!core::pause(ctx, std::chrono::seconds(1))) break;
    }
    done->store(true);
  });
  // Publishers that ended since an earlier call are collected here so that their threads do not
  // pile up. They are joined after pubMu is released.
  std::vector<Publisher> finished;
  {
    std::lock_guard lock(s_->pubMu);
    for (auto it = s_->publishers.begin(); it != s_->publishers.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = s_->publishers.erase(it);
      } else {
        ++it;
      }
    }
    s_->publishers.push_back(Publisher{std::move(pcancel), std::move(task), done});
  }
  for (Publisher& p : finished) p.task.join();
}

const std::string& MediaRelay::ffmpeg() const { return s_->ffmpeg; }
const std::string& MediaRelay::program() const { return s_->mtx; }
pid_t MediaRelay::pid() const { return s_->pid.load(); }

void MediaRelay::waitStopped() {
  std::unique_lock lock(s_->stopMu);
  s_->stopCv.wait(lock, [&] { return s_->stopped; });
}

bool MediaRelay::stopped() const {
  std::lock_guard lock(s_->stopMu);
  return s_->stopped;
}

core::Result<std::unique_ptr<MediaRelay>> startMedia(const core::Context& ctx,
                                                     const std::string& dataDir,
                                                     RelayOptions options) {
  // Done before anything is written, so a second instance stops here and leaves the running
  // relay's configuration and log alone.
  ZCHECK(checkPorts(options.ports));

  const std::string ffmpeg = ZTRY(platform::ffmpegExecutable());
  const char* mt = std::getenv("MEDIAMTX_PATH");
  auto mtx = core::lookPath(mt && *mt ? mt : "mediamtx");
  if (!mtx) return kMediaMTXMissing;

  auto addrs = options.interfaces ? options.interfaces() : systemInterfaceAddresses();
  std::string hosts = webrtcAdditionalHosts(addrs.ok() ? *addrs : std::vector<std::string>{});

  auto s = std::make_unique<MediaRelay::State>();
  s->ffmpeg = ffmpeg;
  s->mtx = *mtx;
  s->apiOrigin = options.apiOrigin;
  // Both passwords are new for each relay and last as long as it does: restarted processes read
  // the same configuration file.
  s->apiPassword = mediaSecret();
  s->streamPassword = mediaSecret();
  s->configPath = core::joinPath(dataDir, "mediamtx.yml");
  // The configuration holds the relay's passwords; a write cut short by a kill leaves a copy.
  ZCHECK(core::removeStaleTemporaries(dataDir, "mediamtx.yml"));
  s->onRestartFailure =
      options.onRestartFailure ? std::move(options.onRestartFailure) : [](const core::Error& err) {
        diagnostics::logRuntimeFailure("media_restart", err);
      };
  ZCHECK(
      writeMediaConfig(s->configPath, mediaConfigText(hosts, s->apiPassword, s->streamPassword)));

  s->log = ZTRY(diagnostics::openBoundedLog(core::joinPath(dataDir, "media.log"), kMediaLogLimit));
  // The relay's own context: it ends with the caller's (which stops the process for good), or
  // earlier when the start fails.
  auto [relayCtx, relayCancel] = core::withCancel(ctx);
  s->relayCtx = relayCtx;
  s->relayCancel = std::move(relayCancel);
  // Every relay process is started by the supervisor task, whose life is the relay's: a child
  // that must die with its starter is bound to that task, not to whichever task called us.
  std::promise<core::Error> started;
  std::future<core::Error> firstStart = started.get_future();
  // Ownership of the State moves to the relay below, but the object stays at its heap address, so
  // this pointer remains valid.
  MediaRelay::State* raw = s.get();
  s->supervisor = std::thread([raw, &started] { raw->supervise(started); });
  if (core::Error err = firstStart.get(); !err.ok()) {
    // Returning without the join would destroy a joinable std::thread, which terminates the
    // program.
    s->supervisor.join();
    return err;
  }
  // From here on an early return destroys relay, whose destructor cancels the context and joins
  // the supervisor, so a failed start leaves no relay process running.
  std::unique_ptr<MediaRelay> relay(new MediaRelay(std::move(s)));

  for (int i = 0; i < kReadinessAttempts; ++i) {
    if (relay->api(ctx, "GET", "/v3/paths/list", std::nullopt).ok()) return relay;
    // There is no pause after the last attempt, and a pause cut short means the caller's context
    // has ended.
    if (i + 1 < kReadinessAttempts && !core::pause(ctx, kReadinessPause)) return ctx.err();
  }
  return kMediaNotStarted;
}

}  // namespace zederez::media
