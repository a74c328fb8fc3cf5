// Building one model request with camera frames (Base64 JPEG text inside the JSON body) next to
// the floor of copying the same frame texts into one string, and reading an answer next to a
// plain JSON parse of the same bytes.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "inference/camera_agent_model.h"
#include "inference/instructions.h"

namespace {

using namespace zederez;

// `n` frames of 48 KiB of JPEG-like bytes each.
std::vector<inference::UploadFrame> frames(int n) {
  std::mt19937 rng(7);
  std::vector<inference::UploadFrame> out;
  for (int i = 0; i < n; ++i) {
    std::string jpeg(48 << 10, '\0');
    for (auto& c : jpeg) c = static_cast<char>(rng());
    out.push_back({.At = core::WallTime(std::chrono::milliseconds(1767225600000 + i * 500)),
                   .JPEG = core::base64Encode(jpeg)});
  }
  return out;
}

void BM_AgentRequestBody(benchmark::State& state) {
  const auto f = frames(static_cast<int>(state.range(0)));
  const std::string user = R"({"camera":"Yard","questionsToVerify":["Is the gate open?"]})";
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = inference::agentRequestBody(0, inference::kDecisionInstruction, user, f);
    if (!body.ok()) state.SkipWithError("body failed");
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_AgentRequestBody)->Arg(1)->Arg(8);

// The floor: the frame texts and the instruction copied into one string of the same size.
void BM_CopyFloor(benchmark::State& state) {
  const auto f = frames(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    out.reserve(bytes);
    out += inference::kDecisionInstruction;
    for (const auto& frame : f) {
      out += "data:image/jpeg;base64,";
      out += frame.JPEG;
    }
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CopyFloor)->Arg(1)->Arg(8);

std::string answerBody() {
  std::string content = "<think>" + std::string(2000, 'r') + "</think>";
  for (int i = 0; i < 400; ++i) content += "The gate is closed and the yard is empty. ";
  nlohmann::json a = {
      {"choices", {{{"finish_reason", "stop"}, {"message", {{"content", content}}}}}}};
  return a.dump().substr(0, 32768);
}

void BM_ReadAgentAnswer(benchmark::State& state) {
  const std::string body = answerBody();
  for (auto _ : state) benchmark::DoNotOptimize(inference::readAgentAnswer(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadAgentAnswer);

void BM_JsonParsePeer(benchmark::State& state) {
  const std::string body = answerBody();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body, nullptr, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_JsonParsePeer);

}  // namespace

BENCHMARK_MAIN();
