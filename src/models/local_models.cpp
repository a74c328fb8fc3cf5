/*
 * Installs, verifies and runs a model server on the loopback address, with one registered
 * localModels instance per data directory. installRuntimeProgress builds the runtime directory and
 * its hash list; start checks model and runtime files against their hashes, then launch spawns the
 * server, waits for /health and confirms that the answering process is its own. The server and the
 * background jobs live on threads tied to the instance's context ctx_, which close cancels before
 * it joins them. runtimeMu_ covers changes of the server process, mu_ the values the getters
 * return, and jobMu_ the job threads.
 */
#include "models/local_models.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/random.h"

namespace zederez::models {

using core::Error;
using core::Result;
using namespace std::chrono_literals;

const Error kLocalRuntimeStopped = Error::New("local runtime stopped");
const Error kLocalRedirect = Error::New("local redirect prohibited");
const Error kUnknownLocalModel = Error::New("unknown local model");
const Error kRuntimeIntegrityUnavailable = Error::New("runtime integrity unavailable");
const Error kRuntimeIntegrityFailure = Error::New("runtime integrity failure");
const Error kRuntimeExecutableMissing = Error::New("runtime executable missing");
const Error kNoLocalRuntimeBuild = Error::New("no local runtime build");

namespace {

constexpr const char* kApprovedText = "Local model setup approved on this computer.\n";

// Cancellation and timeout say nothing about the files, so callers pass them on instead of turning
// them into an integrity failure or a coded error.
bool isCancel(const Error& e) {
  return core::is(e, core::kCancelled) || core::is(e, core::kDeadlineExceeded);
}

// Binds to port 0 so that the kernel chooses a free port, then closes the socket and returns the
// number. The port is not reserved after that: another process can take it before the server does,
// which is why launch calls ownsEndpoint and start tries again.
Result<int> freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::sysError("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return core::sysError("listen 127.0.0.1:0", err);
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool isRegular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::mutex dialogMu;
std::function<bool()> approvalDialog;  // guarded by dialogMu

// Returns a copy so that the dialog, which may wait for the user, runs without dialogMu held.
std::function<bool()> currentDialog() {
  std::lock_guard lock(dialogMu);
  return approvalDialog;
}

}  // namespace

// The code goes into the text ("files_changed: model size mismatch") and also into a detail that
// localErrorCode reads back, so the text need not be parsed.
Error localError(const std::string& code, const Error& err) {
  return Error::withDetail(code + ": " + err.text(), localErrorDetail{code}, err);
}

// Leaves success, already coded errors and cancellation as they are, so an inner code survives an
// outer call.
Error localFail(const std::string& code, const Error& err) {
  if (err.ok() || core::as<localErrorDetail>(err) || isCancel(err)) return err;
  return localError(code, err);
}

std::string localErrorCode(const Error& err) {
  const auto* d = core::as<localErrorDetail>(err);
  return d ? d->code : std::string();
}

// Half the processors, held to 1..8: 1 gives 1, 6 gives 3, 32 gives 8.
int localThreads(int processors) { return std::clamp(processors / 2, 1, 8); }

int64_t builtinLocalContext(const std::string& modelID) {
  return modelID == kLocalModelID ? 16384 : 32768;
}

// llama-server divides --ctx-size among its --parallel slots, so three slots need three times the
// context: 16384 per request becomes 49152. The key is passed as a file because arguments show up
// in the process list.
std::vector<std::string> localRuntimeArgs(const localLaunch& l) {
  std::vector<std::string> a = {"-m",
                                l.model,
                                "--mmproj",
                                l.projector,
                                "--host",
                                "127.0.0.1",
                                "--port",
                                std::to_string(l.port),
                                "--api-key-file",
                                l.keyFile,
                                "--ctx-size",
                                std::to_string(3 * l.contextSize),
                                "--parallel",
                                "3",
                                "--threads",
                                std::to_string(localThreads(l.processors)),
                                "-b",
                                "8192",
                                "-ub",
                                "8192",
                                "--video-ffmpeg-dir",
                                l.videoDir,
                                "--no-webui",
                                "--log-disable"};
  if (l.modelID == kLocalModelID) {
    for (const char* s : {"--jinja", "--reasoning-format", "deepseek", "--reasoning-budget", "96",
                          "--no-reasoning-preserve", "--min-p", "0", "--top-p", "1"}) {
      a.emplace_back(s);
    }
  }
  // An empty device means CPU, and that is spelled out so that the server does not follow its own
  // defaults.
  if (!l.device.empty()) {
    a.insert(a.end(), {"--device", l.device, "--n-gpu-layers", "99", "--mmproj-device", l.device});
  } else {
    a.insert(a.end(), {"--device", "none", "--n-gpu-layers", "0", "--no-mmproj-offload"});
  }
  return a;
}

// Sets the timeout and the redirect rule over whatever the caller put there. Refusing redirects
// keeps the bearer key from being sent to another address.
Result<core::HttpResponse> localRuntimeHttp(const core::Context& ctx, core::HttpRequest req) {
  req.timeout = 150s;
  req.redirect = core::refuseRedirects(kLocalRedirect);
  return core::httpDo(ctx, req);
}

// Asks /props who is answering on the port. A refused key (401, 403), a failed request or a
// different model_path means that the server is not ours; other statuses, unreadable JSON and a
// missing model_path do not prove that and count as ours.
bool ownsEndpoint(const core::Context& ctx, const std::string& endpoint, const std::string& key,
                  const std::string& modelPath) {
  // Not a real failure: onBody returns it to stop the transfer once 1 MiB is gathered, and the
  // code below then goes on with the status seen at the start of the body.
  static const Error kEnough = Error::New("props read");
  core::HttpRequest req;
  req.url = endpoint + "/props";
  req.headers = {{"Authorization", "Bearer " + key}};
  std::string body;
  int headStatus = 0;  // known once the body starts, also when reading it stops early
  req.onBody = [&](const core::HttpResponse& head, std::string_view chunk) -> Error {
    headStatus = head.status;
    constexpr size_t kLimit = 1u << 20;
    body.append(chunk.substr(0, std::min(chunk.size(), kLimit - body.size())));
    return body.size() >= kLimit ? kEnough : Error();
  };
  req.bodyLimit = std::numeric_limits<size_t>::max();
  auto resp = localRuntimeHttp(ctx, req);
  int status = 0;
  if (resp.ok()) {
    status = resp->status;
    if (!resp->body.empty() && body.empty()) body = resp->body;
  } else if (core::is(resp.error(), kEnough)) {
    status = headStatus;
  } else {
    return false;
  }
  if (status == 401 || status == 403) return false;
  if (status != 200) return true;
  auto parsed = core::parseJSON(body);
  if (!parsed.ok()) return true;
  try {
    const nlohmann::json& j = *parsed;
    auto mp = j.find("model_path");
    if (mp == j.end() || !mp->is_string() || mp->get<std::string>().empty()) return true;
    return cleanLocalPath(mp->get<std::string>()) == cleanLocalPath(modelPath);
  } catch (const nlohmann::json::exception&) {
    return true;
  }
}

void setLocalApprovalDialog(std::function<bool()> dialog) {
  std::lock_guard lock(dialogMu);
  approvalDialog = std::move(dialog);
}

// The running server: its process lives on the waiter thread; `cancel` kills it.
struct localModels::Proc {
  core::Cancel cancel;
  std::thread waiter;
  std::mutex mu;  // guards exited
  std::condition_variable cv;
  bool exited = false;
  std::promise<void> endPromise;
  std::shared_future<void> end = endPromise.get_future().share();

  bool hasExited() {
    std::lock_guard lock(mu);
    return exited;
  }
  void waitExit() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return exited; });
  }
  // The waiter holds a plain pointer to this object, so it has to be joined before the members go
  // away; cancelling first keeps the join from waiting on a server that would run on.
  ~Proc() {
    cancel();
    if (waiter.joinable()) waiter.join();
  }
};

localModels::localModels(std::string dataDir, std::string dir,
                         std::pair<core::Context, core::Cancel> life)
    : dataDir_(std::move(dataDir)),
      dir_(std::move(dir)),
      ctx_(life.first),
      cancel_(std::move(life.second)) {
  // The stamps only save hashing time: an unreadable or malformed verified.json leaves the map
  // empty, and the files are hashed again.
  auto text = core::readFile(dir_ + "/verified.json", 16 << 20);
  if (text.ok()) {
    try {
      auto parsed = core::parseJSON(*text);
      const nlohmann::json j = parsed.ok() ? std::move(*parsed) : nlohmann::json::object();
      for (const auto& [path, s] : j.items()) {
        stamps_[path] =
            localStamp{s.at("size").get<int64_t>(), s.at("mod").get<int64_t>(),
                       s.at("id").get<std::string>(), s.at("sha256").get<std::string>()};
      }
    } catch (const nlohmann::json::exception&) {
      stamps_.clear();
    }
  }
}

localModels::~localModels() { close(); }

std::string localModels::runtimeDir(const std::string& build) const {
  return dir_ + "/" + localRuntimeDirName(build);
}

Result<std::string> localModels::modelFilePath(const std::string& modelID, size_t index) const {
  const auto& cat = localModelCatalog();
  auto it = cat.models.find(modelID);
  if (it == cat.models.end() || index >= it->second.size()) return kUnknownLocalModel;
  return dir_ + "/" + modelID + "/" + urlFileName(it->second[index].url);
}

// Hashes a file unless its stamp shows that it was checked before. The stamp holds size,
// modification time, device and inode, and the expected hash, so a replaced file and a changed
// catalog hash both force a fresh read. A negative `size` skips the size test, for runtime files
// whose list has hashes only.
Error localModels::verifyFile(const core::Context& ctx, const std::string& path,
                              const std::string& sha256, int64_t size,
                              const localProgress& progress) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return kRegularFileRequired;
  if (size >= 0 && static_cast<int64_t>(st.st_size) != size) return kModelSizeMismatch;
  const std::string key = core::absPath(path);
  // The time is in nanoseconds: 5 s and 7 ns give 5000000007. It is taken before hashing, so a
  // write during the read that moves the file's time leaves a stamp that no longer matches.
  localStamp now{static_cast<int64_t>(st.st_size),
                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                 std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino), sha256};
  {
    std::lock_guard lock(mu_);
    auto it = stamps_.find(key);
    if (it != stamps_.end() && it->second == now && !now.id.empty()) {
      if (progress) progress(now.size);
      return {};
    }
  }
  // Runs without mu_, since hashing gigabytes under it would block the getters.
  auto sum = hashLocalFileProgress(ctx, path, progress);
  if (!sum.ok()) return sum.error();
  if (*sum != sha256) return kModelChecksumMismatch;
  // Held until verified.json is written, so that an older map cannot overwrite a newer one.
  std::lock_guard lock(mu_);
  stamps_[key] = now;
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [p, s] : stamps_) {
    j[p] = {{"size", s.size}, {"mod", s.mod}, {"id", s.id}, {"sha256", s.sha256}};
  }
  if (Error e = core::makeDirs(dir_, core::kDirMode); !e.ok()) return e;
  return core::writeFileAtomic(dir_ + "/verified.json", core::dumpJSON(j), core::kSecretMode);
}

// Checks each file listed in integrity.json and returns the path of the server program.
// Cancellation passes through; other verification errors become kRuntimeIntegrityFailure.
Result<std::string> localModels::verifyRuntime(const core::Context& ctx, const std::string& dir) {
  auto text = core::readFile(dir + "/integrity.json", 16 << 20);
  if (!text.ok()) return text.error();
  std::map<std::string, std::string> list;
  auto parsed = core::parseJSON(*text);
  if (!parsed.ok()) return kRuntimeIntegrityUnavailable;
  try {
    const nlohmann::json& j = *parsed;
    if (!j.is_object()) return kRuntimeIntegrityUnavailable;
    for (const auto& [rel, sum] : j.items()) list[rel] = sum.get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return kRuntimeIntegrityUnavailable;
  }
  // An empty list would otherwise get past the loop with nothing checked.
  if (list.empty()) return kRuntimeIntegrityUnavailable;
  std::string program;
  for (const auto& [rel, sum] : list) {
    // The names come from a file on disk, so they go through the same path rule as archive
    // entries.
    std::string path = ZTRY(safeArchivePath(dir, rel));
    if (Error e = verifyFile(ctx, path, sum, -1); !e.ok()) {
      if (isCancel(e)) return e;
      return kRuntimeIntegrityFailure;
    }
    std::string base = core::baseName(path);
    if (program.empty() && (base == "llama-server" || base == "llama-server.exe")) program = path;
  }
  if (program.empty()) return kRuntimeExecutableMissing;
  return program;
}

Error localModels::installRuntimeProgress(const core::Context& ctx, const std::string& backend,
                                          const localProgress& progress) {
  // Concurrent installs queue here; a second caller then finds the finished runtime below and
  // returns.
  std::lock_guard install(runtimeInstall_);
  const std::string target = runtimeDir(backend);
  if (verifyRuntime(ctx, target).ok()) return {};
  const auto& cat = localModelCatalog();
  auto entry = cat.runtime.find(localPlatformKey(backend));
  if (entry == cat.runtime.end()) return kNoLocalRuntimeBuild;

  ZCHECK(core::makeDirs(dir_, core::kDirMode));
  std::string temp;
  // mkdir tests and claims the name in one step, so two processes cannot share a directory; a
  // taken name costs one of eight tries. It sits beside the target so that the later rename stays
  // within one file system.
  for (int attempt = 0; attempt < 8 && temp.empty(); ++attempt) {
    std::string candidate = dir_ + "/runtime-install-" + core::randomHex(6);
    if (::mkdir(candidate.c_str(), core::kDirMode) == 0) {
      temp = candidate;
    } else if (errno != EEXIST) {
      return core::pathError("mkdir", candidate, errno);
    }
  }
  if (temp.empty()) return core::pathError("mkdir", dir_ + "/runtime-install-", EEXIST);
  // Removes the half-built directory on early returns; the path is cleared once the rename has
  // succeeded.
  struct TempGuard {
    std::string path;
    ~TempGuard() {
      if (!path.empty()) (void)core::removeAll(path);
    }
  } guard{temp};

  const std::string downloads = dir_ + "/downloads";
  ZCHECK(core::makeDirs(downloads, core::kDirMode));
  std::vector<std::string> fetched;
  int64_t before = 0;
  for (const auto& a : entry->second) {
    std::string archive = localBundledArchive(ctx, a.url, a.sha256, a.size);
    if (archive.empty()) {
      archive = downloads + "/" + urlFileName(a.url);
      // `before` carries the sizes of the finished archives: with archives of 100 and 50 bytes, 20
      // bytes into the second reports 120.
      ZCHECK(downloadLocalArtifact(ctx, archive, a.url, a.sha256, a.size, [&](int64_t n) {
        if (progress) progress(before + n);
      }));
      fetched.push_back(archive);
    }
    // The archives share one directory and are unpacked in catalog order; a file that occurs in
    // two of them fails the exclusive create.
    ZCHECK(extractLocalRuntime(archive, temp));
    before += a.size;
  }

  // Built from what was extracted and written after the walk, so integrity.json does not list
  // itself.
  nlohmann::json integrity = nlohmann::json::object();
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(temp, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string path = it->path().string();
    auto sum = hashLocalFileProgress(ctx, path);
    if (!sum.ok()) return sum.error();
    // Cuts off temp and its slash: "/d/t/bin/x" with temp "/d/t" is kept as "bin/x", which stays
    // valid after the rename.
    integrity[path.substr(temp.size() + 1)] = *sum;
    if (::chmod(path.c_str(), 0700) != 0) return core::pathError("chmod", path, errno);
  }
  // The walk also stops on an error; without this test a shortened list would pass as complete.
  if (ec) return core::pathError("walk", temp, ec.value());
  ZCHECK(core::writeFileAtomic(temp + "/integrity.json", core::dumpJSON(integrity),
                               core::kSecretMode));
  // rename cannot replace a directory that has files in it, so the old runtime goes first, but not
  // until the new one is complete.
  ZCHECK(core::removeAll(target));
  if (::rename(temp.c_str(), target.c_str()) != 0) return core::pathError("rename", temp, errno);
  guard.path.clear();
  // Kept until now so that a failed install can reuse the downloads. Bundled archives are not in
  // this list and stay.
  for (const auto& f : fetched) (void)core::removeFile(f);
  return {};
}

// A positive entry in contexts_ overrides the built-in value; zero or less counts as not set.
int64_t localModels::contextFor(const std::string& modelID) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = contexts_.find(modelID); it != contexts_.end() && it->second > 0) {
      return it->second;
    }
  }
  int64_t builtin = builtinLocalContext(modelID);
  return builtin > 0 ? builtin : 32768;
}

bool localModels::running() const {
  // proc_ is only replaced under runtimeMu exclusively; readers hold it shared.
  return proc_ && !proc_->hasExited();
}

// Without a process the future is empty, so check valid() before waiting. A copy stays usable
// after the process object is gone because it shares the state.
std::shared_future<void> localModels::processEnd() const {
  return proc_ ? proc_->end : std::shared_future<void>();
}

void localModels::setDeviceChooser(localDeviceChooser chooser) {
  std::lock_guard lock(mu_);
  deviceChooser_ = std::move(chooser);
}

// The caller holds runtimeMu_ exclusively, since proc_ is replaced here. A live server with the
// same profile and context is kept; otherwise the old one is stopped before anything is checked,
// so a failed check leaves no server running.
Error localModels::start(const core::Context& ctx, const localProfile& profile) {
  const int64_t contextSize = contextFor(profile.ID);
  {
    std::lock_guard lock(mu_);
    if (proc_ && !proc_->hasExited() && loadedProfile_ == profile &&
        loadedContext_ == contextSize) {
      return {};
    }
  }
  stopLocked();
  if (profile.ID != kLocalModelID) return kUnknownLocalModel;
  const auto& cat = localModelCatalog();
  auto files = cat.models.find(profile.ID);
  if (files == cat.models.end() || files->second.size() < 2) return kUnknownLocalModel;
  // The caller's own cancellation goes first, so that an interrupted check is not reported as
  // files_changed.
  auto failed = [&](const Error& e) -> Error {
    if (Error c = ctx.err(); !c.ok()) return c;
    return localFail("files_changed", e);
  };
  if (Error e = verifyFile(ctx, profile.Model, files->second[0].sha256, files->second[0].size);
      !e.ok()) {
    return failed(e);
  }
  if (Error e = verifyFile(ctx, profile.Projector, files->second[1].sha256, files->second[1].size);
      !e.ok()) {
    return failed(e);
  }
  // Backends other than "cuda" use the cpu build; the device is chosen later, in launch.
  const std::string build = profile.Backend == "cuda" ? "cuda" : "cpu";
  auto program = verifyRuntime(ctx, runtimeDir(build));
  if (!program.ok()) return failed(program.error());
  Error last;
  // kLocalRuntimeStopped covers a server that exited early and a port answered by someone else.
  // Each launch draws a new port and key, so it gets up to three tries; other results end the loop
  // at once.
  for (int i = 0; i < 3; ++i) {
    last = launch(ctx, profile, *program, contextSize);
    if (!core::is(last, kLocalRuntimeStopped)) break;
  }
  return last;
}

// Starts one server and returns when it answers. endpoint_ and key_ are set as soon as the process
// runs, loaded_ only after the health and ownership checks, so a non-empty loaded() is the sign
// that start-up was completed.
Error localModels::launch(const core::Context& ctx, const localProfile& profile,
                          const std::string& program, int64_t contextSize) {
  const int port = ZTRY(freeLoopbackPort());
  const std::string key = core::base64URLEncode(core::randomBytes(32));
  const std::string keyFile = dir_ + "/runtime-key";
  ZCHECK(core::makeDirs(dir_, core::kDirMode));
  ZCHECK(core::writeFileAtomic(keyFile, key, core::kSecretMode));
  // The server reads the key at start-up; it never stays on disk longer than this launch.
  struct KeyGuard {
    std::string path;
    ~KeyGuard() { (void)core::removeFile(path); }
  } keyGuard{keyFile};

  const std::string videoDir = ZTRY(platform::localVideoTools());
  localDeviceChooser chooser;
  {
    // Copied so that the chooser runs without mu_ and can itself use the getters.
    std::lock_guard lock(mu_);
    chooser = deviceChooser_;
  }
  std::string device;
  if (chooser) device = ZTRY(chooser(ctx, program, profile.Backend));
  localLaunch plan{.model = profile.Model,
                   .projector = profile.Projector,
                   .port = port,
                   .keyFile = keyFile,
                   .contextSize = contextSize,
                   .processors = localLogicalProcessors(),
                   .videoDir = videoDir,
                   .modelID = profile.ID,
                   .device = device};
  core::ProcessSpec spec;
  spec.argv.push_back(program);
  for (auto& a : localRuntimeArgs(plan)) spec.argv.push_back(std::move(a));
  spec.dir = core::dirName(program);
  spec.stdoutMode = core::Stdio::Null;
  spec.stderrMode = core::Stdio::Null;

  // A server left behind by a crashed or killed Zederez would hold gigabytes of memory: it gets
  // the death signal, which follows the thread that starts it, so the waiter (whose life is the
  // server's) starts it rather than this caller, whose task may end first.
  spec.dieWithParent = true;

  auto proc = std::make_unique<Proc>();
  // Derived from ctx_ and not from the caller's ctx: the server must outlive the call that started
  // it and end with the instance.
  auto [procCtx, procCancel] = core::withCancel(ctx_);
  proc->cancel = std::move(procCancel);
  Proc* p = proc.get();
  std::promise<Error> startPromise;
  std::future<Error> startResult = startPromise.get_future();
  proc->waiter = std::thread(
      [p, procCtx = procCtx, spec = std::move(spec), started = std::move(startPromise)]() mutable {
        auto child = core::Process::start(procCtx, spec);
        // Set whether or not the start worked, because the launching thread blocks on it.
        started.set_value(child.ok() ? Error() : child.error());
        if (child.ok()) child->wait();
        {
          // Reached after a failed start too, so neither waitExit nor the shared future is left
          // hanging.
          std::lock_guard lock(p->mu);
          p->exited = true;
        }
        p->cv.notify_all();
        p->endPromise.set_value();
      });
  if (Error e = startResult.get(); !e.ok()) return e;  // `proc` joins the waiter on the way out
  // Stored before the first probe so that stopLocked can end the process on the failures below.
  proc_ = std::move(proc);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  {
    std::lock_guard lock(mu_);
    endpoint_ = endpoint;
    key_ = key;
  }

  // The probe wakes when the caller's context or the instance's lifetime ends.
  // Named references, not a structured binding: clang 14 cannot capture bindings in lambdas.
  auto probe = core::withCancel(ctx);
  core::Context& probeCtx = probe.first;
  core::Cancel& cancelProbe = probe.second;
  // Without this, closing the instance would not interrupt a probe that is waiting for a slow
  // model load.
  auto lifeSub = ctx_.onDone([&cancelProbe] { cancelProbe(); });
  for (;;) {
    if (Error e = probeCtx.err(); !e.ok()) {
      stopLocked();
      // The probe context can end for two reasons; the caller's is named first, then the
      // instance's own.
      if (Error c = ctx.err(); !c.ok()) return c;
      return ctx_.err().ok() ? e : ctx_.err();
    }
    if (p->hasExited()) {
      stopLocked();
      return kLocalRuntimeStopped;
    }
    core::HttpRequest health;
    health.url = endpoint + "/health";
    health.headers = {{"Authorization", "Bearer " + key}};
    health.bodyLimit = 64 << 10;
    auto resp = localRuntimeHttp(probeCtx, health);
    // A failed request or another status means that the server is still starting. The loop has no
    // limit of its own: it ends by success, process exit or an ended context.
    if (resp.ok() && resp->status == 200) break;
    core::pause(probeCtx, 250ms);
  }
  // A 200 from /health does not show whose server it is. Reporting a foreign one as stopped makes
  // start try another port.
  if (!ownsEndpoint(probeCtx, endpoint, key, profile.Model)) {
    stopLocked();
    if (Error c = ctx.err(); !c.ok()) return c;
    return kLocalRuntimeStopped;
  }
  std::lock_guard lock(mu_);
  loaded_ = profile.ID;
  loadedProfile_ = profile;
  loadedContext_ = contextSize;
  return {};
}

void localModels::stop() { stopLocked(); }

// Cancels, waits for the exit and then drops the process, so the old server is gone before a new
// one starts. mu_ is taken after the wait to keep the getters responsive. Without a process it
// just clears the fields.
void localModels::stopLocked() {
  if (proc_) {
    proc_->cancel();
    proc_->waitExit();
    proc_.reset();
  }
  std::lock_guard lock(mu_);
  loaded_.clear();
  loadedProfile_ = {};
  loadedContext_ = 0;
  key_.clear();
  endpoint_.clear();
}

// The getters return copies under mu_. Each call locks on its own, so hold runtimeMu_ shared to
// read an endpoint and a key that belong together.
std::string localModels::endpoint() const {
  std::lock_guard lock(mu_);
  return endpoint_;
}
std::string localModels::key() const {
  std::lock_guard lock(mu_);
  return key_;
}
std::string localModels::loaded() const {
  std::lock_guard lock(mu_);
  return loaded_;
}
localProfile localModels::loadedProfile() const {
  std::lock_guard lock(mu_);
  return loadedProfile_;
}
int64_t localModels::loadedContext() const {
  std::lock_guard lock(mu_);
  return loadedContext_;
}

localPrepState localModels::prepState() const {
  std::lock_guard lock(mu_);
  return prep_;
}
// `fn` runs with mu_ held: keep it short and do not call the getters from it.
void localModels::updatePrepState(const std::function<void(localPrepState&)>& fn) {
  std::lock_guard lock(mu_);
  fn(prep_);
}
void localModels::setNvidiaProgramForTest(std::string path) {
  std::lock_guard lock(mu_);
  nvidiaProgram_ = std::move(path);
}
std::string localModels::nvidiaProgram() const {
  std::lock_guard lock(mu_);
  return nvidiaProgram_;
}
std::optional<localHardware> localModels::hardware() const {
  std::lock_guard lock(mu_);
  // hwAt_ doubles as the sign that a result has been recorded.
  if (!hwAt_) return std::nullopt;
  return hardware_;
}
void localModels::recordHardware(const localHardware& hw) {
  std::lock_guard lock(mu_);
  hardware_ = hw;
  hwAt_ = ctx_.clock().steadyNow();
}

// Runs a job on its own thread with the instance's context, and returns false once close has
// begun. A thread cannot join itself, so at its end it moves its handle from threads_ to
// finished_, where the next goJob or close joins it.
bool localModels::goJob(std::function<void(const core::Context&)> job) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(jobMu_);
    if (stopping_) return false;
    // Threads of jobs that have ended are joined here so that a long-lived instance does not
    // collect them.
    finished.swap(finished_);
    ++jobs_;
    // Started with jobMu_ held: even a job that ends at once waits at its closing block until its
    // handle is in threads_.
    std::thread t([this, job = std::move(job)] {
      job(ctx_);
      {
        std::lock_guard l(jobMu_);
        --jobs_;
        auto it = threads_.find(std::this_thread::get_id());
        if (it != threads_.end()) {
          finished_.push_back(std::move(it->second));
          threads_.erase(it);
        }
      }
      jobsDone_.notify_all();
    });
    threads_.emplace(t.get_id(), std::move(t));
  }
  for (auto& t : finished) t.join();
  return true;
}

bool localModels::approved() const { return isRegular(dir_ + "/approved"); }

// Answers with the hardware known so far and, once setup is approved, starts a background
// detection when that is missing or over five minutes old. A result six minutes old is thus
// returned once more while the new one is made.
localStatus localModels::status() {
  const auto& cat = localModelCatalog();
  localStatus s;
  s.Available = cat.runtime.count(localPlatformKey("cpu")) > 0;
  s.Approved = approved();
  for (const char* b : {"cpu", "cuda"}) {
    if (cat.runtime.count(localPlatformKey(b))) s.Backends.emplace_back(b);
  }
  s.CanAsk = !s.Approved && static_cast<bool>(currentDialog());
  bool detect = false;
  std::string nvidia;
  {
    std::lock_guard lock(mu_);
    s.Hardware = hardware_;
    const auto now = ctx_.clock().steadyNow();
    if (s.Approved && s.Available && !hwDetecting_ && (!hwAt_ || now - *hwAt_ > 5min)) {
      // Set under the same lock as the test, so parallel calls start one detection.
      hwDetecting_ = true;
      detect = true;
      nvidia = nvidiaProgram_;
    }
  }
  if (detect) {
    bool queued = goJob([this, nvidia](const core::Context& ctx) {
      localHardware hw = detectLocalHardware(dir_, nvidia);
      std::lock_guard lock(mu_);
      // Cleared before the cancellation test, so the flag does not stay set on the early return.
      hwDetecting_ = false;
      if (ctx.done()) return;
      hardware_ = hw;
      hwAt_ = ctx.clock().steadyNow();
    });
    // goJob refused the job, so the flag has to be cleared here.
    if (!queued) {
      std::lock_guard lock(mu_);
      hwDetecting_ = false;
    }
  }
  return s;
}

namespace {
std::mutex registryMu;
std::map<std::string, std::shared_ptr<localModels>>& registry() {  // guarded by registryMu
  // Allocated and never freed, so the table is not destroyed at process exit while threads may
  // still use it.
  static auto* table = new std::map<std::string, std::shared_ptr<localModels>>();
  return *table;
}
}  // namespace

// Shuts down in a fixed order: no new jobs, cancel, stop the server, join the jobs, leave the
// registry, wake the waiters. It must not be called from a goJob job, since it waits for the job
// count to reach zero.
void localModels::close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lock(jobMu_);
      stopping_ = true;
    }
    // Comes before runtimeMu_ is taken: a launch in progress runs under that lock, and the
    // cancelled context is what makes it let go.
    cancel_();
    {
      std::unique_lock lock(runtimeMu_);
      stopLocked();
    }
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(jobMu_);
      jobsDone_.wait(lock, [&] { return jobs_ == 0; });
      threads.swap(finished_);
      for (auto& [id, t] : threads_) threads.push_back(std::move(t));
      threads_.clear();
    }
    for (auto& t : threads) t.join();
    {
      std::lock_guard lock(registryMu);
      auto it = registry().find(dataDir_);
      if (it != registry().end() && it->second.get() == this) registry().erase(it);
    }
    {
      std::lock_guard lock(closedMu_);
      // Set after the registry entry is gone, so a thread woken in zederezLocalModels does not
      // find this instance again.
      closed_ = true;
    }
    closedCv_.notify_all();
  });
  waitClosed();
}

void localModels::waitClosed() {
  std::unique_lock lock(closedMu_);
  closedCv_.wait(lock, [&] { return closed_; });
}

// Returns the live instance for a directory or creates one. While an old instance is closing it
// waits and looks again, so that the new one does not start on files still in use.
std::shared_ptr<localModels> zederezLocalModels(const std::string& dataDir) {
  const std::string key = core::absPath(dataDir);
  for (;;) {
    std::shared_ptr<localModels> closing;
    {
      std::lock_guard lock(registryMu);
      auto it = registry().find(key);
      if (it != registry().end()) {
        if (!it->second->lifetime().done()) return it->second;
        closing = it->second;
      } else {
        auto inst = std::shared_ptr<localModels>(new localModels(
            key, key + "/local-models", core::withCancel(core::Context::background())));
        registry()[key] = inst;
        return inst;
      }
    }
    // registryMu is released by now; close needs it to remove the entry.
    closing->waitClosed();
  }
}

void closeZederezLocalModels(const std::string& dataDir) {
  std::shared_ptr<localModels> inst;
  {
    std::lock_guard lock(registryMu);
    auto it = registry().find(core::absPath(dataDir));
    if (it == registry().end()) return;
    inst = it->second;
  }
  // `inst` keeps the object alive while close erases the registry's reference, and registryMu must
  // be free because close locks it.
  inst->close();
}

Error approveLocalModels(const std::string& dataDir) {
  const std::string dir = dataDir + "/local-models";
  ZCHECK(core::makeDirs(dir, core::kDirMode));
  return core::writeFileAtomic(dir + "/approved", kApprovedText, core::kSecretMode);
}

void askLocalModelsAtPairing(const std::string& dataDir) {
  auto dialog = currentDialog();
  if (!dialog) return;
  const std::string dir = dataDir + "/local-models";
  if (isRegular(dir + "/approved")) return;
  if (core::exists(dir + "/asked")) return;
  if (!core::makeDirs(dir, core::kDirMode).ok()) return;
  // The marker is written before the dialog opens, so the question is not repeated even if the
  // process ends while it is shown. If it cannot be written, nothing is asked.
  if (!core::writeFileAtomic(dir + "/asked", "", core::kSecretMode).ok()) return;
  if (dialog()) (void)approveLocalModels(dataDir);
}

}  // namespace zederez::models
