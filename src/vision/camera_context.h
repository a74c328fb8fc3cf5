// Camera context: the user's description of a camera's scene (areas drawn on a reference image,
// hidden areas, what the Agent may see, face blurring), its validation, the scene text for the
// model, and context frames — the camera JPEGs every model, Watcher and chat frame is made from.
//
// Privacy fails closed: every failure here is `kPrivacyConfigurationInvalid` (face blurring adds
// its own `kFaceBlurringUnavailable`), and no raw frame is ever handed back on a failure.
//
//   ZCHECK(vision::validateContext(cam.context));
//   auto frame = vision::contextFrame(jpeg, cam.context);  // masked, outlined, numbered
//   if (!frame.ok()) return;                                // use no frame at all
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "vision/image.h"

namespace zederez::vision {

class FaceBlurring;

// "Privacy configuration invalid"
extern const core::Error kPrivacyConfigurationInvalid;

// JSON keys: "width", "height".
struct ContextReference {
  int64_t Width = 0;
  int64_t Height = 0;
  bool operator==(const ContextReference&) const = default;
};

// JSON keys: "id", "name", "description", "x", "y", "width", "height", "includeInAI", "kind".
struct ContextArea {
  std::string ID;
  std::string Name;
  std::string Description;
  double X = 0, Y = 0, Width = 0, Height = 0;  // fractions of the reference image
  bool IncludeInAI = false;
  std::string Kind;  // "", "context" or "hidden"
  bool hidden() const { return Kind == "hidden"; }
  bool operator==(const ContextArea&) const = default;
};

// JSON keys: "version", "general", "visibility", "reference", "areas", "eventAreas",
// "blurFaces". A camera without a context holds std::nullopt.
struct CameraContext {
  int64_t Version = 0;
  std::string General;
  std::string Visibility;  // "entire" or "selected"
  std::optional<ContextReference> Reference;
  std::vector<ContextArea> Areas;
  std::map<std::string, std::vector<std::string>> EventAreas;
  bool BlurFaces = false;
  bool operator==(const CameraContext&) const = default;
};

// JSON forms. from_json throws nlohmann exceptions on wrong types (catch them at the parse site);
// absent members keep their defaults, a null "reference" stays absent.
void to_json(nlohmann::json& j, const ContextReference& r);
void from_json(const nlohmann::json& j, ContextReference& r);
void to_json(nlohmann::json& j, const ContextArea& a);
void from_json(const nlohmann::json& j, ContextArea& a);
void to_json(nlohmann::json& j, const CameraContext& c);
void from_json(const nlohmann::json& j, CameraContext& c);
void to_json(nlohmann::ordered_json& j, const ContextReference& r);
void from_json(const nlohmann::ordered_json& j, ContextReference& r);
void to_json(nlohmann::ordered_json& j, const ContextArea& a);
void from_json(const nlohmann::ordered_json& j, ContextArea& a);
void to_json(nlohmann::ordered_json& j, const CameraContext& c);
void from_json(const nlohmann::ordered_json& j, CameraContext& c);

// Parses a context from JSON text ("null" gives no context); malformed JSON or wrong member types
// are an error.
core::Result<std::optional<CameraContext>> parseCameraContext(std::string_view json);

// Ok for a valid or absent context, else kPrivacyConfigurationInvalid.
core::Error validateContext(const std::optional<CameraContext>& context);
core::Error validateContext(const CameraContext& context);

// The inner rectangle of an area in a W x H image: only whole pixels inside the area.
Rect areaRect(const ContextArea& a, int64_t w, int64_t h);
// The outer rectangle: every pixel the area touches.
Rect hiddenRect(const ContextArea& a, int64_t w, int64_t h);

// The scene text given to the model: "description" and "numberedAreas" (area number as decimal
// text -> name and description joined by a blank, trimmed).
struct SceneLabels {
  std::string description;
  std::map<std::string, std::string> numberedAreas;
  bool operator==(const SceneLabels&) const = default;
};
// Bytes that are not UTF-8 are written as U+FFFD, so a document holding the labels always dumps.
void to_json(nlohmann::json& j, const SceneLabels& s);
// Compact JSON with members in ascending byte order of their keys. Never throws.
std::string sceneLabelsJSON(const SceneLabels& s);

// The scene labels of a context; none when the context is absent or invalid. Areas are numbered
// 1, 2, ... in list order, hidden areas take no number; an area overlapping a hidden area (in
// reference pixels) is left out but keeps its number.
std::optional<SceneLabels> agentSceneContext(const std::optional<CameraContext>& context);

// Outline and number-label colour.
inline constexpr RGBA8 kOutlineColor{255, 220, 40, 255};

// Draws `number` as a label in the top-left corner of `inner` at digit scale `s`: a box of the
// outline colour holding the digits in black (3 x 7 cells each), all clipped to `inner`.
void drawAreaNumber(RGBAImage& img, Rect inner, int number, int s);

// The drawn image of a valid context with areas: hidden areas and unselected parts black, the
// other areas outlined and numbered. Any failure (size, aspect, an area without a whole pixel,
// decoding) is kPrivacyConfigurationInvalid.
core::Result<RGBAImage> sanitizeContextFrame(std::string_view jpeg, const CameraContext& context);
// The same into `out`, reusing its storage.
core::Error sanitizeContextFrameInto(std::string_view jpeg, const CameraContext& context,
                                     RGBAImage& out);

// Validates; without areas returns the input bytes; with areas the sanitized image encoded at
// quality 85. Failures are kPrivacyConfigurationInvalid.
core::Result<std::string> prepareCaptureFrame(std::string_view jpeg,
                                              const std::optional<CameraContext>& context);

// The one road of every camera frame to the model, the Watcher and chat: prepareCaptureFrame,
// then face blurring when the context asks for it (through `blurring`, by default the
// process-wide one). A face-blurring failure is passed on (kFaceBlurringUnavailable).
core::Result<std::string> contextFrame(std::string_view jpeg,
                                       const std::optional<CameraContext>& context);
core::Result<std::string> contextFrame(std::string_view jpeg,
                                       const std::optional<CameraContext>& context,
                                       FaceBlurring& blurring);

// Housekeeping of `<dataDir>/snapshots`: removes ".jpg" files modified more than 7 days before
// `clock.now()`, then the oldest until the rest total at most 1 GiB. An unreadable folder is
// silently left alone.
void pruneSnapshots(const std::string& dataDir, const core::Clock& clock = core::systemClock());

}  // namespace zederez::vision
