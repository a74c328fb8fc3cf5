/*
 * Turns one command record into a JSON answer or an error. execute() parses the payload, finds the
 * camera it names in the snapshot and calls a handler on a short-lived object that borrows its
 * inputs. Handlers reach cameras through the CommandMedia interface and outside services through
 * CommandTools. Configuring decrypts an envelope, derives a source from it and passes that to the
 * staging step, which tries a changed source before writing it to the vault. MediaCommands
 * implements the interface over the media manager and two optional helpers.
 */
#include "commands/commands.h"

#include <time.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "commands/command_runner.h"
#include "core/json.h"
#include "core/text.h"
#include "diagnostics/diagnostics.h"
#include "link/records_json.h"
#include "link/source_configuration.h"
#include "link/vault.h"
#include "media/input_source.h"
#include "media/live_view.h"
#include "media/media.h"
#include "media/onvif.h"
#include "media/snapshot.h"

namespace zederez::commands {

const core::Error kCameraNotAssigned = core::Error::New("camera not assigned to this connector");
const core::Error kUnsupportedCommand = core::Error::New("unsupported command");
const core::Error kMissingConfigCommand = core::Error::New("missing configuration command ID");
const core::Error kInvalidPayload = core::Error::New("invalid command payload");
const core::Error kLiveViewUnavailable = core::Error::New("live view not available in this build");

namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

const core::Error& mediaMissing() {
  static const core::Error e = core::Error::New("camera media unavailable for commands");
  return e;
}

// The plaintext of a configure envelope.
struct configureEnvelope {
  std::string url, localDeviceId, onvif, username, password, streamProfile;
};

// Absent and null fields stay empty and unknown keys are ignored, but one field of another type
// rejects the whole envelope.
core::Result<configureEnvelope> decodeEnvelope(const std::string& plain) {
  auto parsed = core::parseJSON(plain);
  if (!parsed.ok() || !parsed->is_object()) return kInvalidPayload;
  const json& v = *parsed;
  configureEnvelope e;
  const std::pair<const char*, std::string*> fields[] = {
      {"url", &e.url},           {"localDeviceId", &e.localDeviceId},
      {"onvif", &e.onvif},       {"username", &e.username},
      {"password", &e.password}, {"streamProfile", &e.streamProfile},
  };
  for (const auto& [key, out] : fields) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return kInvalidPayload;
    *out = it->get<std::string>();
  }
  return e;
}

// A text member of the payload; "" when absent or null, an error for another type.
core::Result<std::string> payloadText(const json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::string();
  if (!it->is_string()) return kInvalidPayload;
  return it->get<std::string>();
}

// `source` with the camera's user name (and password) as its user information; unchanged when
// no user name is given.
core::Result<std::string> withCredentials(const std::string& source, const std::string& user,
                                          const std::string& password) {
  // Without a user name the password is ignored too. With one, user information already in the
  // address is overwritten, and an empty password is marked as not given.
  if (user.empty()) return source;
  media::networkSource src = ZTRY(media::parseNetworkSource(source));
  src.u.hasUser = true;
  src.u.user = user;
  src.u.hasPassword = !password.empty();
  src.u.password = password;
  return src.String();
}

// Borrows its inputs by reference or pointer, so it must not outlive the locals of execute() it
// refers to. camera is non-null for the types in needsCamera() and may be null for others.
// env.snapshot is non-null, as execute() substitutes an empty one.
struct commandCall {
  const core::Context& ctx;
  const link::Record<link::Command>& command;
  const CommandEnvironment& env;
  const CommandTools& tools;
  const json& payload;
  const link::Record<link::Camera>* camera;

  CommandMedia* media() const { return tools.media; }

  core::Result<std::string> test() const {
    if (!media()) return mediaMissing();
    auto [jpeg, at] = media()->FrameAfter(camera->id, core::WallTime{});
    const bool have = !jpeg.empty();
    // A frame 4.9 s old counts as receiving, one of exactly 5 s does not. Having no frame is not
    // an error: the answer then reports false, zero bytes and the zero time.
    const bool receiving = have && ctx.clock().now() - at < kFreshFrame;
    ordered out;
    out["receiving"] = receiving;
    out["lastFrame"] = core::localRFC3339(have ? at : core::WallTime{});
    out["bytes"] = static_cast<int64_t>(have ? jpeg.size() : 0);
    return core::dumpJSON(out);
  }

  core::Result<std::string> view() const {
    if (!media()) return mediaMissing();
    const std::string sdp = ZTRY(payloadText(payload, "sdp"));
    return media()->View(ctx, camera->id, sdp);
  }

  core::Result<std::string> contextFrame() const {
    if (!media()) return mediaMissing();
    // Read first, so an sdp of the wrong type fails before a frame is fetched.
    const std::string sdp = ZTRY(payloadText(payload, "sdp"));
    auto [jpeg, at] = media()->FrameAfter(camera->id, core::WallTime{});
    const core::WallTime now = ctx.clock().now();
    // A frame at hand is used up to and including 5 s of age; otherwise one is fetched from the
    // configured source, or from the mock source in mock mode.
    if (jpeg.empty() || now - at > kFreshFrame) {
      const std::string source =
          tools.mock ? std::string("mock") : configuredSource(*env.vault, *camera);
      jpeg = ZTRY(media()->EditorFrame(ctx, source));
      // now was read before the fetch, so capturedAt tells when the fetch was begun, not when it
      // ended.
      at = now;
    }
    const std::string answer = ZTRY(media()->frameAnswer(ctx, jpeg, sdp));
    auto parsed = core::parseOrderedJSON(answer);
    // An object is required because capturedAt is added to it below.
    if (!parsed.ok() || !parsed->is_object()) return kInvalidPayload;
    ordered out = std::move(*parsed);
    out["capturedAt"] = core::formatRFC3339(at);
    return core::dumpJSON(out);
  }

  core::Result<std::string> discover() const {
    ordered devices = ordered::array();
    // Discovery needs neither media nor a camera; without a discover tool the list is empty and
    // the command still succeeds.
    if (tools.discover) {
      for (const media::Discovered& d : tools.discover(ctx)) {
        ordered item;
        item["name"] = d.Name;
        item["address"] = d.Address;
        if (!d.URL.empty()) item["url"] = d.URL;
        devices.push_back(std::move(item));
      }
    }
    ordered out;
    out["devices"] = std::move(devices);
    return core::dumpJSON(out);
  }

  core::Result<std::string> localCameras() const {
    if (!media()) return mediaMissing();
    const std::vector<LocalCamera> list = ZTRY(media()->LocalCameras(ctx));
    ordered devices = ordered::array();
    for (const LocalCamera& c : list) {
      ordered item;
      item["id"] = c.id;
      item["name"] = c.name;
      devices.push_back(std::move(item));
    }
    ordered out;
    out["devices"] = std::move(devices);
    return core::dumpJSON(out);
  }

  // The RTSP address of the envelope's ONVIF device: the chosen profile, falling back to the
  // first ("original") one when the efficient profile cannot be resolved or shows no image.
  core::Result<std::string> onvifAddress(const configureEnvelope& e) const {
    if (!tools.resolveONVIF) return mediaMissing();
    auto resolve = [&](const std::string& choice) {
      return tools.resolveONVIF(ctx, e.onvif, e.username, e.password, choice);
    };
    const bool efficient = e.streamProfile == "efficient";
    core::Result<std::string> address = resolve(e.streamProfile);
    if (!address.ok()) {
      // Only the efficient profile has a fallback; for another choice the resolver's error is
      // final.
      if (!efficient) return address.error();
      return resolve("original");
    }
    if (!efficient) return address;
    // The lambda's own return type makes a failing ZTRY leave the lambda only, so a failed trial
    // leads to the fallback instead of ending onvifAddress(). Credentials and pinning serve just
    // the trial here; configure() applies them to the returned address itself.
    core::Error check = [&]() -> core::Error {
      const std::string withUser = ZTRY(withCredentials(*address, e.username, e.password));
      const std::string pinned =
          tools.pinCertificate ? ZTRY(tools.pinCertificate(ctx, withUser)) : withUser;
      (void)ZTRY(media()->EditorFrame(ctx, pinned));
      return {};
    }();
    if (!check.ok()) return resolve("original");
    return address;
  }

  core::Result<std::string> configure() const {
    if (!media()) return mediaMissing();
    if (!env.vault) return mediaMissing();
    auto envelope = payload.find("envelope");
    // A missing envelope reaches Decrypt as the JSON text null.
    const std::string envelopeJSON = envelope == payload.end() ? "null" : core::dumpJSON(*envelope);
    const std::string plain = ZTRY(env.vault->Decrypt(envelopeJSON));
    const configureEnvelope e = ZTRY(decodeEnvelope(plain));
    const std::string kind = ZTRY(payloadText(payload, "source"));

    std::string source;
    if (!e.localDeviceId.empty()) {
      // The source kind in the plain payload must agree with the decrypted envelope: "device" with
      // a device ID, "rtsp" without one. A mismatch is refused before the source is tried or
      // staged.
      if (kind != "device") return diagnostics::kLocalCameraUnavailable;
      source = "device-camera:" + e.localDeviceId;
      (void)ZTRY(media()->localCameraInput(ctx, source));
      // A capture device can be read by one camera only.
      for (const auto* list : {&env.snapshot->cameras, &env.snapshot->editorCameras}) {
        for (const link::Record<link::Camera>& other : *list) {
          if (other.id != camera->id && configuredSource(*env.vault, other) == source) {
            return diagnostics::kLocalCameraUnavailable;
          }
        }
      }
    } else {
      if (kind != "rtsp") return diagnostics::kLocalCameraUnavailable;
      std::string url = e.url;
      // An explicit url wins; ONVIF is asked only when url is empty.
      if (!e.onvif.empty() && url.empty()) url = ZTRY(onvifAddress(e));
      url = ZTRY(media::validateNetworkSource(url));
      // Credentials go in after validation and before pinning, so what gets staged is the pin
      // step's result for the complete address.
      url = ZTRY(withCredentials(url, e.username, e.password));
      source = tools.pinCertificate ? ZTRY(tools.pinCertificate(ctx, url)) : url;
    }
    return stageCameraSource(ctx, command.id, *camera, source, *media(), *env.vault);
  }
};

// "view" is left out although it needs a camera: it is looked up in the snapshot's cameras alone.
bool usesEditorCameras(const std::string& type) {
  return type == "context-frame" || type == "configure" || type == "test";
}

bool needsCamera(const std::string& type) {
  return type == "test" || type == "view" || type == "configure" || type == "context-frame";
}

}  // namespace

std::pair<std::string, core::WallTime> MediaCommands::FrameAfter(const std::string& cameraId,
                                                                 core::WallTime after) {
  return media_.FrameAfter(cameraId, after);
}

core::Result<std::string> MediaCommands::EditorFrame(const core::Context& ctx,
                                                     const std::string& source) {
  return media_.EditorFrame(ctx, source);
}

core::Result<std::vector<std::string>> MediaCommands::localCameraInput(const core::Context& ctx,
                                                                       const std::string& source) {
  return media_.localCameraInput(ctx, source);
}

namespace {
// Work a command starts may outlive the command's deadline, not the runner.
const core::Context& commandLifetime(const core::Context& ctx) {
  const core::Context* life = ctx.value<commandLifetimeKey>();
  return life ? *life : ctx;
}
}  // namespace

core::Result<std::string> MediaCommands::View(const core::Context& ctx, const std::string& cameraId,
                                              const std::string& sdp) {
  if (!views_) return kLiveViewUnavailable;
  // Two contexts go along: the command's own, which ends at its deadline, and the runner's, for a
  // view that continues after the answer.
  return views_->View(ctx, commandLifetime(ctx), cameraId, sdp);
}

core::Result<std::string> MediaCommands::frameAnswer(const core::Context& ctx,
                                                     const std::string& jpeg,
                                                     const std::string& sdp) {
  if (!frames_) return kLiveViewUnavailable;
  return frames_->frameAnswer(ctx, commandLifetime(ctx), jpeg, sdp);
}

core::Result<std::vector<LocalCamera>> MediaCommands::LocalCameras(const core::Context& ctx) {
  const std::vector<media::LocalCamera> found = ZTRY(media_.LocalCameras(ctx));
  std::vector<LocalCamera> out;
  for (const media::LocalCamera& c : found) out.push_back({c.ID, c.Name});
  return out;
}

// media is kept as a plain pointer, so it must outlive the use of the tools. mock goes to two
// places: the discovery options and the field that contextFrame() reads.
CommandTools defaultCommandTools(CommandMedia* media, bool mock) {
  CommandTools t;
  t.media = media;
  t.resolveONVIF = [](const core::Context& ctx, const std::string& service, const std::string& user,
                      const std::string& password, const std::string& choice) {
    return media::resolveONVIFProfile(ctx, service, user, password, choice);
  };
  t.pinCertificate = [](const core::Context& ctx, const std::string& source) {
    return media::pinCameraCertificate(ctx, source);
  };
  t.discover = [mock](const core::Context& ctx) {
    media::DiscoverOptions options;
    options.mock = mock;
    return media::discover(ctx, options);
  };
  t.mock = mock;
  return t;
}

core::Result<std::string> execute(const core::Context& ctx,
                                  const link::Record<link::Command>& command,
                                  const CommandEnvironment& env, const CommandTools& tools) {
  const std::string& type = command.data.type;
  // An empty payload stands for {}, so a command without parameters need not send one.
  auto parsed = command.data.payload.empty() ? core::Result<json>(json::object())
                                             : core::parseJSON(command.data.payload.text);
  if (!parsed.ok() || !parsed->is_object()) return kInvalidPayload;
  const json payload = std::move(*parsed);
  const std::string cameraId = ZTRY(payloadText(payload, "cameraId"));

  // Lets the code below follow snapshot without a null test; its empty lists make a camera lookup
  // fail in the normal way.
  static const link::Sync kNoSync;
  const CommandEnvironment use{env.media, env.vault, env.dataDir,
                               env.snapshot ? env.snapshot : &kNoSync};
  const link::Record<link::Camera>* camera = nullptr;
  // A named camera must be found even for a type that needs none, and before the type is checked:
  // an unknown type with an unknown camera gives kCameraNotAssigned.
  if (!cameraId.empty()) {
    if (usesEditorCameras(type)) camera = findCamera(use.snapshot->editorCameras, cameraId);
    if (!camera) camera = findCamera(use.snapshot->cameras, cameraId);
    if (!camera) return kCameraNotAssigned;
  }
  if (needsCamera(type) && !camera) return kCameraNotAssigned;

  const commandCall call{ctx, command, use, tools, payload, camera};
  if (type == "test") return call.test();
  if (type == "view") return call.view();
  if (type == "discover") return call.discover();
  if (type == "configure") {
    if (!use.vault) return mediaMissing();
    return call.configure();
  }
  if (type == "context-frame") {
    // contextFrame() dereferences the vault without a test of its own.
    if (!use.vault) return mediaMissing();
    return call.contextFrame();
  }
  if (type == "local-cameras") return call.localCameras();
  return kUnsupportedCommand;
}

core::Result<std::string> stageCameraSource(const core::Context& ctx, const std::string& commandId,
                                            const link::Record<link::Camera>& camera,
                                            const std::string& source, CommandMedia& media,
                                            link::Vault& vault) {
  if (commandId.empty()) return kMissingConfigCommand;
  // Only a changed source has to deliver a frame; staging the current one again skips the trial
  // but is still written.
  if (configuredSource(vault, camera) != source) (void)ZTRY(media.EditorFrame(ctx, source));
  // The deadline may pass or the command be withdrawn during the trial; an ended context has to
  // stop here, before the vault is changed.
  ZCHECK(ctx.err());
  const std::string key = link::preparedSourceKey(camera.id, commandId);
  ZCHECK(vault.withData([&](link::Config& c) -> core::Error {
    // Kept for the rollback. If the key held A and saving B fails, A is put back; if the key was
    // absent, it is erased again.
    std::optional<std::string> old;
    if (auto it = c.cameras.find(key); it != c.cameras.end()) old = it->second;
    c.cameras[key] = source;
    core::Error err = vault.saveLocked();
    if (!err.ok()) {
      if (old) {
        c.cameras[key] = *old;
      } else {
        c.cameras.erase(key);
      }
    }
    return err;
  }));
  ordered out;
  out["configured"] = true;
  out["commandId"] = commandId;
  return core::dumpJSON(out);
}

}  // namespace zederez::commands
