// fake-llama-server: the Agent's test double for the model server. It takes the runtime's command
// line (and refuses unknown switches), reads the access key from --api-key-file at start-up and
// serves /health, /props and /v1/chat/completions on the given loopback port.
//
// Each completion request is recognised as one of the Agent's request kinds (by its schema name,
// or by its instruction text for the kinds without one; anything else is "plain") and answered
// with JSON valid against the schema it was sent. A scenario chooses other answers: the first rule
// whose conditions all hold (kind, a substring of the user text, what the images show) decides.
//
// Behaviour comes from the environment, never from extra switches (the command line must stay
// exactly what the Zederez passes):
//   ZEDEREZ_FAKE_LLAMA_CONFIG  a JSON file:
//     {"loadDelayMs": 0,                 /health answers 503 until this much time has passed
//      "modelPath": "...",               /props reports this instead of the -m path
//      "devices": ["CUDA0: NVIDIA ..."], lines printed by --list-devices
//      "think": "...",                   reasoning text put in <think>...</think> before replies
//      "mode": "normal" | "slow" | "crash" | "length" | "error500" | "redirect",
//      "slowMs": 2000,                   delay of every completion in "slow" mode
//      "exitAfterMs": 0,                 when above 0, the server exits (status 4) this much later
//      "exitAtStart": false,             when true, the server exits (status 5) at once
//      "scenario": [rule, ...],          or "scenarioFile": a JSON file holding the list
//      "requestLog": "..."}              the request record (also ZEDEREZ_FAKE_LLAMA_RECORD)
//   A rule: {"kind": "agent_decision",   conditions (all optional, all must hold):
//            "contains": "text",         a substring of the user text
//            "image": {"box": [x0, y0, x1, y1],  fractions of the frame's width and height
//                      "color": [r, g, b], "tolerance": 40, (largest channel difference)
//                      "above": 0.3,       fraction of the box's pixels within the tolerance
//                      "frame": "any" | "all" | index},
//            "reply": "text" | {...},    the answer: a text as is, an object merged over the
//                                        schema's generated answer
//            "mode": ..., "delayMs": n, "think": "...",   overrides for this answer
//            "content": "...",           the raw message content, verbatim
//            "finishReason": "...", "choices": 2}
//   ZEDEREZ_FAKE_LLAMA_ARGV    a file to which every start appends its arguments as one JSON line
//
// The request record gets one JSON line per completion request on arrival: seq, pid, kind,
// id_slot, temperature (as sent), images (count), imageInfo (width, height, bytes, sha256 of the
// decoded RGBA pixels, row by row), userText, rule (index of the matching rule, -1 for none),
// inFlight (completions being answered, this one included); and {"seq", "event": "answered"}
// once its answer has been written.
// Asio needs <utility> before its own headers.
#include <utility>  // NOLINT

// Everything else.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/digest.h"
#include "core/encoding.h"
#include "inference/camera_agent_model.h"
#include "vision/image.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;
using tcp = asio::ip::tcp;

namespace {

// What the images must show for a rule to hold.
struct ImageTest {
  double box[4] = {0, 0, 1, 1};
  int color[3] = {0, 0, 0};
  int tolerance = 40;
  double above = 0.5;
  std::string frame = "any";  // "any", "all" or a frame index
};

struct Rule {
  std::string kind, contains;
  std::optional<ImageTest> image;
  json reply;  // null: the generated answer
  json overrides = json::object();
};

struct Config {
  long loadDelayMs = 0;
  std::string modelPath;
  std::vector<std::string> devices;
  std::string think;
  std::string mode = "normal";
  long slowMs = 2000;
  long exitAfterMs = 0;
  bool exitAtStart = false;
  std::vector<Rule> scenario;
  std::string requestLog;
};

const std::set<std::string> kValued = {"-m",
                                       "--mmproj",
                                       "--host",
                                       "--port",
                                       "--api-key-file",
                                       "--ctx-size",
                                       "--parallel",
                                       "--threads",
                                       "-b",
                                       "-ub",
                                       "--video-ffmpeg-dir",
                                       "--reasoning-format",
                                       "--reasoning-budget",
                                       "--min-p",
                                       "--top-p",
                                       "--device",
                                       "--n-gpu-layers",
                                       "--mmproj-device"};
const std::set<std::string> kSwitches = {
    "--no-webui",          "--log-disable", "--jinja", "--no-reasoning-preserve",
    "--no-mmproj-offload", "--list-devices"};

Rule parseRule(const json& r) {
  Rule rule;
  rule.kind = r.value("kind", std::string());
  rule.contains = r.value("contains", std::string());
  if (r.contains("reply")) rule.reply = r["reply"];
  for (const char* key : {"mode", "delayMs", "think", "content", "finishReason", "choices"}) {
    if (r.contains(key)) rule.overrides[key] = r[key];
  }
  if (r.contains("image")) {
    const json& i = r["image"];
    ImageTest t;
    if (i.contains("box")) {
      for (int k = 0; k < 4; ++k) t.box[k] = i["box"].at(k).get<double>();
    }
    if (i.contains("color")) {
      for (int k = 0; k < 3; ++k) t.color[k] = i["color"].at(k).get<int>();
    }
    t.tolerance = i.value("tolerance", 40);
    t.above = i.value("above", 0.5);
    if (i.contains("frame")) {
      t.frame = i["frame"].is_number() ? std::to_string(i["frame"].get<int>())
                                       : i["frame"].get<std::string>();
    }
    rule.image = t;
  }
  return rule;
}

Config loadConfig() {
  Config c;
  if (const char* log = std::getenv("ZEDEREZ_FAKE_LLAMA_RECORD"); log && *log) c.requestLog = log;
  const char* path = std::getenv("ZEDEREZ_FAKE_LLAMA_CONFIG");
  if (!path || !*path) return c;
  std::ifstream in(path);
  if (!in) return c;
  try {
    json j = json::parse(in);
    c.loadDelayMs = j.value("loadDelayMs", 0L);
    c.modelPath = j.value("modelPath", std::string());
    c.devices = j.value("devices", std::vector<std::string>());
    c.think = j.value("think", std::string());
    c.mode = j.value("mode", std::string("normal"));
    c.slowMs = j.value("slowMs", 2000L);
    c.exitAfterMs = j.value("exitAfterMs", 0L);
    c.exitAtStart = j.value("exitAtStart", false);
    c.requestLog = j.value("requestLog", c.requestLog);
    json scenario = j.value("scenario", json::array());
    if (std::string file = j.value("scenarioFile", std::string()); !file.empty()) {
      std::ifstream sf(file);
      if (!sf) throw std::runtime_error("cannot read scenario file " + file);
      scenario = json::parse(sf);
    }
    for (const auto& r : scenario) c.scenario.push_back(parseRule(r));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-llama-server: bad config: %s\n", e.what());
    std::exit(1);
  }
  return c;
}

// A small instance that satisfies `schema` (objects get every property, arrays their minimum
// number of items, strings their first enum value or enough letters, numbers their minimum).
json instanceOf(const json& schema, int depth = 0) {
  if (!schema.is_object() || depth > 32) return nullptr;
  if (schema.contains("const")) return schema["const"];
  if (schema.contains("enum") && schema["enum"].is_array() && !schema["enum"].empty()) {
    return schema["enum"][0];
  }
  for (const char* alt : {"anyOf", "oneOf", "allOf"}) {
    if (schema.contains(alt) && schema[alt].is_array() && !schema[alt].empty()) {
      return instanceOf(schema[alt][0], depth + 1);
    }
  }
  std::string type = "object";
  if (schema.contains("type")) {
    const json& t = schema["type"];
    if (t.is_string()) type = t.get<std::string>();
    if (t.is_array() && !t.empty() && t[0].is_string()) type = t[0].get<std::string>();
  } else if (!schema.contains("properties")) {
    type = schema.contains("items") ? "array" : "string";
  }
  if (type == "object") {
    json o = json::object();
    if (schema.contains("properties") && schema["properties"].is_object()) {
      for (const auto& [k, v] : schema["properties"].items()) o[k] = instanceOf(v, depth + 1);
    }
    return o;
  }
  if (type == "array") {
    json a = json::array();
    long n = schema.value("minItems", 0L);
    for (long i = 0; i < n && i < 64; ++i)
      a.push_back(instanceOf(schema.value("items", json::object()), depth + 1));
    return a;
  }
  if (type == "integer") return schema.value("minimum", 0L);
  if (type == "number") return schema.value("minimum", 0.0);
  if (type == "boolean") return false;
  if (type == "null") return nullptr;
  long minLen = schema.value("minLength", 0L);
  return std::string(static_cast<size_t>(std::max(minLen, 1L)), 'x');
}

// Every text of the request's messages (plain contents and text parts), joined by newlines.
std::string messageTexts(const json& m) {
  std::string all;
  const json& c = m.contains("content") ? m["content"] : json();
  if (c.is_string()) {
    all += c.get<std::string>() + "\n";
  } else if (c.is_array()) {
    for (const auto& part : c) {
      if (part.is_object() && part.value("type", "") == "text") {
        all += part.value("text", std::string()) + "\n";
      }
    }
  }
  return all;
}

// The user text: the first text of the last user message (the frames' time labels follow it).
std::string userText(const json& body) {
  const json messages = body.value("messages", json::array());
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user") continue;
    const json& c = it->contains("content") ? (*it)["content"] : json();
    if (c.is_string()) return c.get<std::string>();
    if (c.is_array()) {
      for (const auto& part : c) {
        if (part.is_object() && part.value("type", "") == "text") {
          return part.value("text", std::string());
        }
      }
    }
    return "";
  }
  return "";
}

const json* responseSchema(const json& body) {
  if (!body.contains("response_format") || !body["response_format"].is_object()) return nullptr;
  const json& rf = body["response_format"];
  if (rf.contains("json_schema") && rf["json_schema"].is_object() &&
      rf["json_schema"].contains("schema")) {
    return &rf["json_schema"]["schema"];
  }
  if (rf.contains("schema")) return &rf["schema"];
  return nullptr;
}

// The request kind: the schema's name, else the kind of the system message's instruction.
std::string requestKind(const json& body) {
  if (body.contains("response_format") && body["response_format"].is_object()) {
    const json& rf = body["response_format"];
    if (rf.contains("json_schema") && rf["json_schema"].is_object() &&
        rf["json_schema"].contains("name") && rf["json_schema"]["name"].is_string()) {
      return rf["json_schema"]["name"].get<std::string>();
    }
  }
  for (const auto& m : body.value("messages", json::array())) {
    if (m.is_object() && m.value("role", "") == "system" && m.contains("content") &&
        m["content"].is_string()) {
      auto kind =
          zederez::inference::recogniseRequestKind(m["content"].get_ref<const std::string&>());
      return std::string(zederez::inference::requestKindName(kind));
    }
  }
  return "plain";
}

struct Picture {
  int width = 0, height = 0;
  size_t bytes = 0;
  std::string sha256;
  zederez::vision::RGBAImage pixels;
  bool decoded = false;
};

std::vector<Picture> pictures(const json& body) {
  std::vector<Picture> out;
  constexpr std::string_view kPrefix = "data:image/jpeg;base64,";
  for (const auto& m : body.value("messages", json::array())) {
    if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
    for (const auto& part : m["content"]) {
      if (!part.is_object() || part.value("type", "") != "image_url") continue;
      Picture p;
      std::string url;
      if (part.contains("image_url") && part["image_url"].is_object()) {
        url = part["image_url"].value("url", std::string());
      }
      if (url.rfind(kPrefix, 0) == 0) {
        auto jpeg = zederez::core::base64Decode(std::string_view(url).substr(kPrefix.size()));
        if (jpeg.ok()) {
          p.bytes = jpeg->size();
          auto img = zederez::vision::decodeJPEG(*jpeg);
          if (img.ok()) {
            p.pixels = std::move(img).value();
            p.width = p.pixels.width();
            p.height = p.pixels.height();
            std::string rows;
            rows.reserve(static_cast<size_t>(p.width) * p.height * 4);
            for (int y = 0; y < p.height; ++y) {
              rows.append(reinterpret_cast<const char*>(p.pixels.at(0, y)),
                          static_cast<size_t>(p.width) * 4);
            }
            p.sha256 = zederez::core::sha256Hex(rows);
            p.decoded = true;
          }
        }
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Whether the box of `p` holds enough pixels near the colour.
bool shows(const Picture& p, const ImageTest& t) {
  if (!p.decoded || p.width == 0 || p.height == 0) return false;
  auto clampTo = [](double v, int n) { return std::clamp(static_cast<int>(v * n + 0.5), 0, n); };
  int x0 = clampTo(t.box[0], p.width), y0 = clampTo(t.box[1], p.height);
  int x1 = clampTo(t.box[2], p.width), y1 = clampTo(t.box[3], p.height);
  if (x1 <= x0 || y1 <= y0) return false;
  long near = 0, all = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const uint8_t* px = p.pixels.at(x, y);
      int d = 0;
      for (int k = 0; k < 3; ++k) d = std::max(d, std::abs(px[k] - t.color[k]));
      near += d <= t.tolerance;
      ++all;
    }
  }
  return static_cast<double>(near) / static_cast<double>(all) > t.above;
}

bool imagesHold(const std::vector<Picture>& pics, const ImageTest& t) {
  if (pics.empty()) return false;
  if (t.frame == "any") {
    return std::any_of(pics.begin(), pics.end(), [&](const Picture& p) { return shows(p, t); });
  }
  if (t.frame == "all") {
    return std::all_of(pics.begin(), pics.end(), [&](const Picture& p) { return shows(p, t); });
  }
  size_t i = static_cast<size_t>(std::stoul(t.frame));
  return i < pics.size() && shows(pics[i], t);
}

// Merges the members of `patch` over `base` (objects only).
json merged(json base, const json& patch) {
  if (!base.is_object() || !patch.is_object()) return patch;
  for (const auto& [k, v] : patch.items()) base[k] = v;
  return base;
}

// What one completion request gets.
struct Answer {
  int status = 200;
  json body;
  long delayMs = 0;
  bool crash = false;
  std::string location;  // a redirect
};

class Server {
 public:
  Server(Config cfg, std::string key, std::string modelPath, int port)
      : cfg_(std::move(cfg)),
        key_(std::move(key)),
        modelPath_(std::move(modelPath)),
        port_(port),
        started_(std::chrono::steady_clock::now()) {}

  void serve(tcp::socket& sock) {
    beast::error_code ec;
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      http::read(sock, buf, parser, ec);
      if (ec) return;
      auto req = parser.release();
      std::string target(req.target());
      target = target.substr(0, target.find('?'));
      if (target == "/v1/chat/completions" && req.method() == http::verb::post && authorised(req)) {
        if (!completion(sock, req)) return;
        continue;
      }
      auto resp = handle(req, target);
      http::write(sock, resp, ec);
      if (ec || !resp.keep_alive()) return;
    }
  }

 private:
  bool authorised(const http::request<http::string_body>& req) const {
    return std::string(req[http::field::authorization]) == "Bearer " + key_;
  }

  static http::response<http::string_body> reply(const http::request<http::string_body>& req,
                                                 int status, const json& body) {
    http::response<http::string_body> r{static_cast<http::status>(status), req.version()};
    r.set(http::field::content_type, "application/json");
    r.body() = body.dump();
    r.prepare_payload();
    r.keep_alive(req.keep_alive());
    return r;
  }

  http::response<http::string_body> handle(const http::request<http::string_body>& req,
                                           const std::string& target) {
    if (target == "/health") {
      auto age = std::chrono::steady_clock::now() - started_;
      if (age < std::chrono::milliseconds(cfg_.loadDelayMs)) {
        return reply(req, 503, {{"error", {{"code", 503}, {"message", "Loading model"}}}});
      }
      return reply(req, 200, {{"status", "ok"}});
    }
    if (!authorised(req)) {
      return reply(req, 401, {{"error", {{"code", 401}, {"message", "Invalid API Key"}}}});
    }
    if (target == "/props") {
      return reply(req, 200,
                   {{"model_path", cfg_.modelPath.empty() ? modelPath_ : cfg_.modelPath},
                    {"total_slots", 3}});
    }
    return reply(req, 404, {{"error", {{"code", 404}, {"message", "File Not Found"}}}});
  }

  // Answers one completion request; false when the connection is to be dropped.
  bool completion(tcp::socket& sock, const http::request<http::string_body>& req) {
    beast::error_code ec;
    json body;
    try {
      body = json::parse(req.body());
    } catch (const json::exception&) {
      auto r = reply(req, 400, {{"error", {{"code", 400}, {"message", "invalid JSON"}}}});
      http::write(sock, r, ec);
      return !ec;
    }
    const long seq = ++counter_;
    const int inFlight = ++inFlight_;
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{inFlight_};
    Answer a = answer(body, seq, inFlight);
    if (a.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
    if (a.crash) {
      // Headers and the start of a body, then the process ends in the middle of the answer.
      std::string partial =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n"
          "{\"choices\":[{\"finish_reason\":";
      asio::write(sock, asio::buffer(partial), ec);
      std::fflush(nullptr);
      ::_exit(3);
    }
    http::response<http::string_body> r;
    if (!a.location.empty()) {
      r = reply(req, 302, json::object());
      r.set(http::field::location, a.location);
    } else {
      r = reply(req, a.status, a.body);
    }
    http::write(sock, r, ec);
    record({{"seq", seq}, {"event", "answered"}});
    return !ec && r.keep_alive();
  }

  Answer answer(const json& body, long seq, int inFlight) {
    const std::string kind = requestKind(body);
    const std::string user = userText(body);
    const std::vector<Picture> pics = pictures(body);
    int matched = -1;
    for (size_t i = 0; i < cfg_.scenario.size() && matched < 0; ++i) {
      const Rule& r = cfg_.scenario[i];
      if (!r.kind.empty() && r.kind != kind) continue;
      if (!r.contains.empty() && user.find(r.contains) == std::string::npos) continue;
      if (r.image && !imagesHold(pics, *r.image)) continue;
      matched = static_cast<int>(i);
    }
    json info = json::array();
    for (const auto& p : pics) {
      info.push_back(
          {{"width", p.width}, {"height", p.height}, {"bytes", p.bytes}, {"sha256", p.sha256}});
    }
    record({{"seq", seq},
            {"event", "request"},
            {"pid", static_cast<long>(::getpid())},
            {"kind", kind},
            {"id_slot", body.contains("id_slot") ? body["id_slot"] : json()},
            {"temperature", body.contains("temperature") ? body["temperature"] : json()},
            {"images", pics.size()},
            {"imageInfo", info},
            {"userText", user},
            {"rule", matched},
            {"inFlight", inFlight}});

    const json overrides = matched >= 0 ? cfg_.scenario[matched].overrides : json::object();
    const std::string mode = overrides.value("mode", cfg_.mode);
    Answer a;
    a.delayMs = overrides.value("delayMs", mode == "slow" ? cfg_.slowMs : 0L);
    if (mode == "crash") {
      a.crash = true;
      return a;
    }
    if (mode == "error500") {
      a.status = 500;
      a.body = {{"error", {{"code", 500}, {"message", "Internal Server Error"}}}};
      return a;
    }
    if (mode == "redirect") {
      a.location = "http://127.0.0.1:" + std::to_string(port_) + "/v1/elsewhere";
      return a;
    }

    const json* schema = responseSchema(body);
    std::string content;
    if (matched >= 0 && !cfg_.scenario[matched].reply.is_null()) {
      const json& r = cfg_.scenario[matched].reply;
      if (r.is_string()) {
        content = r.get<std::string>();
      } else {
        content = (schema ? merged(instanceOf(*schema), r) : r).dump();
      }
    } else if (schema) {
      content = instanceOf(*schema).dump();
    } else if (body.contains("response_format")) {
      content = "{}";
    } else {
      content = "fake reply";
    }
    std::string finish = overrides.value("finishReason", std::string("stop"));
    if (mode == "length") {
      content = content.substr(0, content.size() / 2);
      finish = "length";
    }
    const std::string think = overrides.value("think", cfg_.think);
    if (!think.empty()) content = "<think>" + think + "</think>" + content;
    if (overrides.contains("content")) content = overrides["content"].get<std::string>();
    json choice = {{"index", 0},
                   {"finish_reason", finish},
                   {"message", {{"role", "assistant"}, {"content", content}}}};
    json choices = json::array();
    const long n = overrides.value("choices", 1L);
    for (long i = 0; i < n; ++i) {
      choice["index"] = i;
      choices.push_back(choice);
    }
    const std::string texts = [&] {
      std::string all;
      for (const auto& m : body.value("messages", json::array())) all += messageTexts(m);
      return all;
    }();
    a.body = {{"id", "chatcmpl-fake-" + std::to_string(seq)},
              {"object", "chat.completion"},
              {"created", 1767225600 + seq},
              {"model", body.value("model", std::string("fake"))},
              {"choices", choices},
              {"usage",
               {{"prompt_tokens", static_cast<long>(texts.size() / 4)},
                {"completion_tokens", static_cast<long>(content.size() / 4)},
                {"total_tokens", static_cast<long>((texts.size() + content.size()) / 4)}}}};
    return a;
  }

  void record(const json& line) {
    if (cfg_.requestLog.empty()) return;
    std::lock_guard lock(recordMu_);
    std::ofstream out(cfg_.requestLog, std::ios::app);
    out << line.dump() << "\n";
  }

  Config cfg_;
  std::string key_;
  std::string modelPath_;
  int port_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<long> counter_{0};
  std::atomic<int> inFlight_{0};
  std::mutex recordMu_;
};

int usage(const std::string& arg) {
  std::fprintf(stderr, "error: invalid argument: %s\n", arg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  std::set<std::string> flags;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (kSwitches.count(a)) {
      flags.insert(a);
    } else if (kValued.count(a)) {
      if (i + 1 >= args.size()) return usage(a);
      opts[a] = args[++i];
    } else {
      return usage(a);
    }
  }
  if (const char* record = std::getenv("ZEDEREZ_FAKE_LLAMA_ARGV"); record && *record) {
    std::ofstream out(record, std::ios::app);
    out << json(args).dump() << "\n";
  }
  Config cfg = loadConfig();
  if (flags.count("--list-devices")) {
    for (const auto& d : cfg.devices) std::printf("%s\n", d.c_str());
    return 0;
  }
  if (cfg.exitAtStart) return 5;
  for (const char* required : {"-m", "--host", "--port", "--api-key-file"}) {
    if (!opts.count(required)) {
      std::fprintf(stderr, "error: %s is required\n", required);
      return 1;
    }
  }
  std::string key;
  {
    std::ifstream in(opts["--api-key-file"]);
    if (!in) {
      std::fprintf(stderr, "error: cannot read the API key file\n");
      return 1;
    }
    std::getline(in, key);
    while (!key.empty() && (key.back() == '\r' || key.back() == ' ')) key.pop_back();
    if (key.empty()) {
      std::fprintf(stderr, "error: empty API key file\n");
      return 1;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (cfg.exitAfterMs > 0) {
    std::thread([ms = cfg.exitAfterMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::fflush(nullptr);
      ::_exit(4);
    }).detach();
  }
  const int port = std::stoi(opts["--port"]);
  Server server(cfg, key, opts["-m"], port);
  try {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    tcp::endpoint ep(asio::ip::make_address(opts["--host"]), static_cast<unsigned short>(port));
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    for (;;) {
      tcp::socket sock(io);
      acceptor.accept(sock);
      std::thread([&server, s = std::move(sock)]() mutable { server.serve(s); }).detach();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
