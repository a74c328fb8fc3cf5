// fake-llama-server: a stand-in for the model server in tests. It takes the runtime's command
// line (and refuses unknown switches), reads the access key from --api-key-file at start-up and
// serves /health, /props and /v1/chat/completions on the given loopback port.
//
// Behaviour comes from the environment, never from extra switches (the command line must stay
// exactly what the Zederez passes):
//   ZEDEREZ_FAKE_LLAMA_CONFIG  a JSON file:
//     {"loadDelayMs": 0,                 /health answers 503 until this much time has passed
//      "modelPath": "...",               /props reports this instead of the -m path
//      "devices": ["CUDA0: NVIDIA ..."], lines printed by --list-devices
//      "think": "...",                   reasoning text put in <think>...</think> before replies
//      "mode": "normal" | "slow" | "crash" | "length",
//      "slowMs": 2000,                   delay of every completion in "slow" mode
//      "exitAfterMs": 0,                 when above 0, the server exits (status 4) this much later
//      "scenario": [{"contains": "text", "reply": "..."}],   first match on the request's texts
//      "scenarioFile": "..."}            the scenario list read from its own JSON file instead
//   ZEDEREZ_FAKE_LLAMA_ARGV    a file to which every start appends its arguments as one JSON line
// Asio needs <utility> before its own headers.
#include <utility>  // NOLINT

// Everything else.
#include <signal.h>
#include <unistd.h>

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
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;
using tcp = asio::ip::tcp;

namespace {

struct Config {
  long loadDelayMs = 0;
  std::string modelPath;
  std::vector<std::string> devices;
  std::string think;
  std::string mode = "normal";
  long slowMs = 2000;
  long exitAfterMs = 0;
  std::vector<std::pair<std::string, std::string>> scenario;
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

Config loadConfig() {
  Config c;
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
    json scenario = j.value("scenario", json::array());
    if (std::string file = j.value("scenarioFile", std::string()); !file.empty()) {
      std::ifstream sf(file);
      if (!sf) throw std::runtime_error("cannot read scenario file " + file);
      scenario = json::parse(sf);
    }
    for (const auto& s : scenario) {
      c.scenario.emplace_back(s.value("contains", std::string()), s.value("reply", std::string()));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-llama-server: bad config: %s\n", e.what());
    std::exit(1);
  }
  return c;
}

// A small instance that satisfies `schema` (objects get every property, arrays their minimum
// number of items, strings their first enum value or enough letters).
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
std::string requestTexts(const json& body) {
  std::string all;
  for (const auto& m : body.value("messages", json::array())) {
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
  }
  return all;
}

class Server {
 public:
  Server(Config cfg, std::string key, std::string modelPath)
      : cfg_(std::move(cfg)),
        key_(std::move(key)),
        modelPath_(std::move(modelPath)),
        started_(std::chrono::steady_clock::now()) {}

  http::response<http::string_body> handle(const http::request<http::string_body>& req) {
    std::string target(req.target());
    target = target.substr(0, target.find('?'));
    auto reply = [&](int status, const json& body) {
      http::response<http::string_body> r{static_cast<http::status>(status), req.version()};
      r.set(http::field::content_type, "application/json");
      r.body() = body.dump();
      r.prepare_payload();
      r.keep_alive(req.keep_alive());
      return r;
    };
    const bool authorised = std::string(req[http::field::authorization]) == "Bearer " + key_;
    if (target == "/health") {
      auto age = std::chrono::steady_clock::now() - started_;
      if (age < std::chrono::milliseconds(cfg_.loadDelayMs)) {
        return reply(503, {{"error", {{"code", 503}, {"message", "Loading model"}}}});
      }
      return reply(200, {{"status", "ok"}});
    }
    if (!authorised) {
      return reply(401, {{"error", {{"code", 401}, {"message", "Invalid API Key"}}}});
    }
    if (target == "/props") {
      return reply(200, {{"model_path", cfg_.modelPath.empty() ? modelPath_ : cfg_.modelPath},
                         {"total_slots", 3}});
    }
    if (target == "/v1/chat/completions" && req.method() == http::verb::post) {
      json body;
      try {
        body = json::parse(req.body());
      } catch (const json::exception&) {
        return reply(400, {{"error", {{"code", 400}, {"message", "invalid JSON"}}}});
      }
      if (cfg_.mode == "crash") {
        std::fflush(nullptr);
        ::_exit(3);
      }
      if (cfg_.mode == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(cfg_.slowMs));
      return reply(200, completion(body));
    }
    return reply(404, {{"error", {{"code", 404}, {"message", "File Not Found"}}}});
  }

 private:
  json completion(const json& body) {
    std::string texts = requestTexts(body);
    std::string content;
    bool matched = false;
    for (const auto& [needle, answer] : cfg_.scenario) {
      if (!needle.empty() && texts.find(needle) != std::string::npos) {
        content = answer;
        matched = true;
        break;
      }
    }
    if (!matched) {
      const json* schema = nullptr;
      if (body.contains("response_format") && body["response_format"].is_object()) {
        const json& rf = body["response_format"];
        if (rf.contains("json_schema") && rf["json_schema"].is_object() &&
            rf["json_schema"].contains("schema")) {
          schema = &rf["json_schema"]["schema"];
        } else if (rf.contains("schema")) {
          schema = &rf["schema"];
        }
      }
      content = schema ? instanceOf(*schema).dump() : std::string("fake reply");
    }
    std::string finish = "stop";
    if (cfg_.mode == "length") {
      content = content.substr(0, content.size() / 2);
      finish = "length";
    }
    if (!cfg_.think.empty()) content = "<think>" + cfg_.think + "</think>" + content;
    long n = ++counter_;
    return {
        {"id", "chatcmpl-fake-" + std::to_string(n)},
        {"object", "chat.completion"},
        {"created", 1767225600 + n},
        {"model", body.value("model", std::string("fake"))},
        {"choices", json::array({{{"index", 0},
                                  {"finish_reason", finish},
                                  {"message", {{"role", "assistant"}, {"content", content}}}}})},
        {"usage",
         {{"prompt_tokens", static_cast<long>(texts.size() / 4)},
          {"completion_tokens", static_cast<long>(content.size() / 4)},
          {"total_tokens", static_cast<long>((texts.size() + content.size()) / 4)}}}};
  }

  Config cfg_;
  std::string key_;
  std::string modelPath_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<long> counter_{0};
};

void serveConnection(tcp::socket sock, Server& server) {
  beast::error_code ec;
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    http::read(sock, buf, parser, ec);
    if (ec) return;
    auto req = parser.release();
    auto resp = server.handle(req);
    http::write(sock, resp, ec);
    if (ec || !resp.keep_alive()) return;
  }
}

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
  Server server(cfg, key, opts["-m"]);
  try {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    tcp::endpoint ep(asio::ip::make_address(opts["--host"]),
                     static_cast<unsigned short>(std::stoi(opts["--port"])));
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    for (;;) {
      tcp::socket sock(io);
      acceptor.accept(sock);
      std::thread(serveConnection, std::move(sock), std::ref(server)).detach();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
