/*
 * Runs a decoding thread for each active camera and hands out the frames it produces. Ensure
 * starts, keeps or replaces a camera's stream, Reconcile stops those no longer wanted, and the
 * frame getters read from what is running. A source with a relay configuration is pulled by the
 * relay and decoded from the relay's URL; other sources are decoded directly. The stream map is
 * shared by all of these and guarded by mu_. EditorFrame stands apart: it runs ffmpeg once for a
 * single picture and consults the map only to see whether a device is taken.
 */
#include "media/media.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/process.h"
#include "core/random.h"
#include "core/text.h"
#include "diagnostics/diagnostics.h"
#include "platform/video_tools.h"

namespace zederez::media {

const core::Error kIntegrationUnavailable = core::Error::New("Camera integration is not available");
const core::Error kRelayUnavailable = core::Error::New("media relay unavailable");

MediaOptions mediaOptionsFromEnvironment() {
  MediaOptions o;
  // An ffmpeg that is not there is left to fail when run, as the decoders report it.
  auto found = platform::ffmpegExecutable();
  o.ffmpeg = found.ok() ? *found : ffmpegProgram();
  // Overwrites the default whenever the variable is set, even to an empty value.
  if (const char* h = std::getenv("FFMPEG_HWACCEL")) o.hwaccel = h;
  o.os = "linux";
  struct stat st {};
  // Tests only that the node exists, not that this user may open it.
  o.renderNode = ::stat("/dev/dri/renderD128", &st) == 0;
  return o;
}

// env_ keeps a pointer back to this object and the decoding threads capture it too, so a Media
// must stay at one address while streams run.
Media::Media(MediaOptions options) : options_(std::move(options)) {
  env_.ffmpeg = options_.ffmpeg;
  env_.hwaccel = options_.hwaccel;
  env_.os = options_.os;
  env_.renderNode = options_.renderNode;
  env_.media = this;
}

// The threads use env_ and their Stream, so they are stopped before either is destroyed.
Media::~Media() {
  std::lock_guard lock(mu_);
  for (auto& [id, s] : streams_) s->stop();
  streams_.clear();
}

// The caller holds mu_. An unknown id is a no-op, and the relay path is left to the caller. stop()
// comes before the erase because destroying a std::thread that is still joinable terminates the
// process.
void Media::removeLocked(const std::string& id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second->stop();
  streams_.erase(it);
}

// Safe to repeat: an unchanged source and observation leave the running stream alone. A source
// that cannot be parsed or settings that cannot be normalised return before the old stream is
// touched.
core::Error Media::Ensure(const core::Context& ctx, const CameraRecord& camera,
                          const std::string& source) {
  if (!camera.integration.empty() && camera.integration != "custom") {
    return kIntegrationUnavailable;
  }
  std::lock_guard lock(mu_);
  if (source != "mock") {
    bool deviceSource = source.starts_with("device-camera:");
    // Both directions of mismatch are refused: "device-camera:ab" on a camera whose source is not
    // "device", and a "device" camera given any other source except "mock". The running stream is
    // dropped, so no frames come from a source the record no longer matches.
    if (deviceSource != (camera.source == "device")) {
      removeLocked(camera.id);
      return diagnostics::kLocalCameraUnavailable;
    }
  }
  auto input = ZTRY(parseInputSource(source));
  ObservationSettings settings;
  ZCHECK(camera.observation.normalise(settings));
  std::optional<RelayPathConfig> relayConfig = input->RelayConfig();

  if (auto it = streams_.find(camera.id); it != streams_.end()) {
    const Stream& s = *it->second;
    // Compares normalised settings, so records that differ only in ways normalise() evens out do
    // not restart the decoder.
    if (s.source == source && s.observation == settings) {
      if (!relayConfig || !options_.relay) return {};
      // A restarted relay has lost its paths: add this one again, the decoder keeps reading.
      if (!options_.relay->api(ctx, "GET", "/v3/config/paths/get/" + camera.id, std::nullopt)
               .ok()) {
        return options_.relay->api(ctx, "POST", "/v3/config/paths/add/" + camera.id,
                                   relayConfigJSON(*relayConfig));
      }
      return {};
    }
  }
  // From here on the old stream is gone, and any failure below leaves the camera without one until
  // a later call succeeds. A path left under this id is deleted first so that the add starts
  // afresh; that result is ignored, as there may be none.
  removeLocked(camera.id);
  if (options_.relay) {
    (void)options_.relay->api(ctx, "DELETE", "/v3/config/paths/delete/" + camera.id, std::nullopt);
  }

  std::string decodeFrom = source;
  if (relayConfig) {
    if (!options_.relay) return kRelayUnavailable;
    ZCHECK(options_.relay->api(ctx, "POST", "/v3/config/paths/add/" + camera.id,
                               relayConfigJSON(*relayConfig)));
    decodeFrom = options_.relay->relayURL(camera.id);
  } else if (input->Hardware()) {
    // One stream per device. This camera's own stream was removed above, so only another camera
    // can hold the source.
    for (const auto& [id, s] : streams_) {
      if (id != camera.id && s->source == source) return diagnostics::kLocalCameraUnavailable;
    }
  }

  auto stream = std::make_shared<Stream>();
  stream->observation = settings;
  stream->source = source;
  // Derived from ctx, so the context passed in has to last as long as the stream should, not just
  // for this call.
  auto [sctx, cancel] = core::withCancel(ctx);
  stream->cancel = std::move(cancel);
  // The thread gets a plain pointer; moving the shared_ptr into the map below does not move the
  // Stream it points to.
  Stream* raw = stream.get();
  if (source == "mock" && options_.relay) options_.relay->startTestPublisher(sctx, decodeFrom);
  stream->task = std::thread(
      [this, raw, sctx = sctx, decodeFrom] { decodeStream(sctx, *raw, decodeFrom, env_); });
  streams_[camera.id] = std::move(stream);
  return {};
}

// `ids` is the set to keep. The others are collected first because removeLocked erases from the
// map being walked, which would invalidate the iterator.
void Media::Reconcile(const std::set<std::string>& ids) {
  std::lock_guard lock(mu_);
  std::vector<std::string> gone;
  for (const auto& [id, s] : streams_) {
    if (!ids.count(id)) gone.push_back(id);
  }
  for (const std::string& id : gone) {
    removeLocked(id);
    if (options_.relay) {
      (void)options_.relay->api(core::Context::background(), "DELETE",
                                "/v3/config/paths/delete/" + id, std::nullopt);
    }
  }
}

// Adds back the paths a restarted relay has lost without touching the decoders. Any failed lookup
// counts as a lost path, and one camera's failure does not stop the rest.
void Media::RestoreRelayPaths(const core::Context& ctx) {
  if (!options_.relay) return;
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : streams_) {
    auto input = parseInputSource(s->source);
    if (!input.ok()) continue;
    std::optional<RelayPathConfig> config = (*input)->RelayConfig();
    if (!config) continue;
    if (!options_.relay->api(ctx, "GET", "/v3/config/paths/get/" + id, std::nullopt).ok()) {
      (void)options_.relay->api(ctx, "POST", "/v3/config/paths/add/" + id,
                                relayConfigJSON(*config));
    }
  }
}

// Leaves any relay path in place; the next Ensure that starts this id deletes it before adding its
// own.
void Media::ForgetCamera(const std::string& id) {
  std::lock_guard lock(mu_);
  removeLocked(id);
}

// The shared_ptr is copied under mu_ and the stream asked after the lock is released, so other
// callers are not held up and the Stream outlives a removal in between. An unknown id gives an
// empty frame and the zero time.
std::pair<std::string, core::WallTime> Media::FrameAfter(const std::string& id,
                                                         core::WallTime after) const {
  std::shared_ptr<const Stream> s;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return {std::string(), core::WallTime{}};
    s = it->second;
  }
  return s->frameAfter(after);
}

std::pair<std::string, core::WallTime> Media::Frame(const std::string& id) const {
  return FrameAfter(id, core::WallTime{});
}

core::WallTime Media::FrameTime(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? core::WallTime{} : it->second->frameTime();
}

std::string Media::FrameDecoder(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? std::string() : it->second->decoderName();
}

// FrameTime locks mu_ anew for each camera, so the result is not a single snapshot. Disabled
// cameras are left out; a camera without a frame reports 0.
std::vector<CameraHealth> Media::cameraHealth(const std::vector<CameraRecord>& cameras,
                                              const PatrolStamps* agent) const {
  std::vector<CameraHealth> out;
  for (const CameraRecord& c : cameras) {
    if (!c.enabled) continue;
    CameraHealth h;
    h.cameraId = c.id;
    h.contextRevision = c.revision;
    core::WallTime at = FrameTime(c.id);
    h.lastFrame = at == core::WallTime{} ? 0 : core::unixMillis(at);
    if (agent) {
      // A patrol counts only for the current revision: a stamp of revision 4 is ignored once the
      // camera is at 5, and the agent fields keep their defaults.
      if (auto stamp = agent->lastPatrol(c.id); stamp && stamp->revision == c.revision) {
        h.agentPatrolAt = stamp->at == core::WallTime{} ? 0 : core::unixMillis(stamp->at);
        h.agentEpoch = stamp->epoch;
      }
    }
    out.push_back(std::move(h));
  }
  return out;
}

core::Result<std::vector<std::string>> Media::localCameraInput(const core::Context& ctx,
                                                               const std::string& source) {
  if (!options_.localCameraInput) return diagnostics::kLocalCameraUnavailable;
  return options_.localCameraInput(ctx, source);
}

core::Result<std::vector<LocalCamera>> Media::LocalCameras(const core::Context& ctx) {
  if (!options_.localCameras) return diagnostics::kLocalCameraUnavailable;
  return options_.localCameras(ctx);
}

core::Result<std::string> Media::EditorFrame(const core::Context& parent,
                                             const std::string& source) {
  // One limit covers the TLS check, the relay calls and the ffmpeg run together.
  auto [ctx, cancel] = core::withTimeout(parent, std::chrono::seconds(15));
  auto input = ZTRY(parseInputSource(source));
  if (input->Hardware()) {
    // A device is opened by one reader at a time; the stream's reader holds it.
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : streams_) {
      if (s->source == source) return diagnostics::kLocalCameraUnavailable;
    }
  }
  std::string readFrom = source;
  std::string previewPath;
  // Removes the temporary relay path on every way out.
  struct PathCleanup {
    // An empty path means nothing was added yet, so early returns send no request. The delete uses
    // the background context because the 15-second one may already have expired.
    RelayControl* relay;
    std::string* path;
    ~PathCleanup() {
      if (relay && !path->empty()) {
        (void)relay->api(core::Context::background(), "DELETE", "/v3/config/paths/delete/" + *path,
                         std::nullopt);
      }
    }
  } cleanup{options_.relay, &previewPath};
  // RTSPS cameras are read through a temporary relay path, which verifies them. Plain RTSP
  // cameras go the same way when there is a relay, so their credentials never appear in
  // ffmpeg's arguments (which any local user can list); without a relay they are read directly.
  auto* rtsp = dynamic_cast<rtspInput*>(input.get());
  if (rtsp && (rtsp->src.secure() || options_.relay)) {
    ZCHECK(rtsp->src.checkTLS(ctx));
    // Reached without a relay only for a secure source, which is refused rather than read
    // directly.
    if (!options_.relay) return kRelayUnavailable;
    RelayPathConfig config = *rtsp->RelayConfig();
    // The relay connects to the camera when ffmpeg starts reading, not when the path is added.
    config["sourceOnDemand"] = true;
    std::string name = "preview_" + core::newUUID();
    if (!options_.relay->api(ctx, "POST", "/v3/config/paths/add/" + name, relayConfigJSON(config))
             .ok()) {
      return diagnostics::kCameraUnavailable;
    }
    previewPath = name;
    readFrom = options_.relay->relayURL(name);
    // Replaces the object `rtsp` points into, so that pointer must not be used after this line.
    input = ZTRY(parseInputSource(readFrom));
  }
  auto args = ZTRY(input->Input(ctx, this));
  FeedStream feed = ZTRY(input->Feed(ctx));
  // Covers the early returns. On the normal path the feed is also closed explicitly below, so
  // close() has to tolerate a second call.
  struct FeedCloser {
    FeedStream* f;
    ~FeedCloser() {
      if (*f) (*f)->close();
    }
  } closer{&feed};

  core::ProcessSpec spec;
  spec.argv = {options_.ffmpeg, "-hide_banner", "-loglevel", "error"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // Fits the picture into 640x640 with even sides: 1920x1080 becomes 640x360.
  spec.argv.insert(spec.argv.end(),
                   {"-an", "-frames:v", "1", "-vf",
                    "scale=640:640:force_original_aspect_ratio=decrease:force_divisible_by=2",
                    "-q:v", "6", "-f", "image2pipe", "-vcodec", "mjpeg", "pipe:1"});
  spec.stdoutMode = core::Stdio::Pipe;
  spec.stdinMode = feed ? core::Stdio::Pipe : core::Stdio::Null;
  const core::Error& failure =
      input->Hardware() ? diagnostics::kLocalCameraUnavailable : diagnostics::kCameraUnavailable;
  auto proc = core::Process::start(ctx, spec);
  if (!proc.ok()) return failure;
  FeedPipe pipe;
  if (feed) {
    auto p = pipeFeed(*proc, feed.get());
    if (!p.ok()) return failure;
    pipe = std::move(*p);
  }
  std::string out;
  bool tooLarge = false;
  ReadFn read = fdReader(proc->stdoutFd());
  char buf[32 << 10];
  // Ends only on a read error or an oversized image, so the reader must report end of file as an
  // error. The size is checked after appending, so `out` can pass the limit by at most one 32 KiB
  // read.
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n.ok()) break;
    out.append(buf, *n);
    if (out.size() > kMaxImageBytes) {
      tooLarge = true;
      proc->kill();
      break;
    }
  }
  core::ExitStatus st = proc->wait();
  // Closed before the join, since the copying started by pipeFeed may still be waiting on the
  // feed.
  if (feed) feed->close();
  pipe.join();
  // A zero exit status is not enough: ffmpeg can finish without having written a frame.
  if (!st.ok() || tooLarge || out.empty()) return failure;
  return out;
}

}  // namespace zederez::media
