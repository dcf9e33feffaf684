// The page-message path of a save chunk: decoding a 44 KB message, the string literal of the
// 32 KiB texts the host puts into scripts, and the text of a tunnel chunk for the page.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "core/base64.h"
#include "host/bridge.h"
#include "host/messages.h"
#include "throughput.h"

namespace {

const std::string& chunkData() {
  static const std::string d = [] {
    std::mt19937 rng(2);
    std::string bytes(32 * 1024, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    return core::base64::encode(bytes);
  }();
  return d;
}

const std::string& chunkMessage() {
  static const std::string m = R"({"op":"save-chunk","id":"t-0123456789abcdef","data":")" + chunkData() + R"("})";
  return m;
}

void BM_DecodePageMsg_SaveChunk(benchmark::State& state) {
  for (auto _ : state) {
    auto m = decodePageMsg(chunkMessage());
    benchmark::DoNotOptimize(m);
  }
  benchsupport::setBytesProcessed(state, int64_t(state.iterations()) * int64_t(chunkMessage().size()));
  state.counters["message_bytes"] = double(chunkMessage().size());
}
BENCHMARK(BM_DecodePageMsg_SaveChunk);

// The whole road of one chunk's payload on the host: decode the message, then its base64.
void BM_SaveChunkToBytes(benchmark::State& state) {
  std::string bytes;
  for (auto _ : state) {
    auto m = decodePageMsg(chunkMessage());
    auto e = core::base64::decodeTo(bytes, m->Data);
    benchmark::DoNotOptimize(e);
  }
  benchsupport::setBytesProcessed(state, int64_t(state.iterations()) * int64_t(chunkMessage().size()));
}
BENCHMARK(BM_SaveChunkToBytes);

void BM_JsString_Base64_32KiB(benchmark::State& state) {
  const std::string text = chunkData().substr(0, 32 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(jsString(text));
  benchsupport::setBytesProcessed(state, int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_JsString_Base64_32KiB);

// A delivery's JSON text: quotes to escape, and non-ASCII text to check.
void BM_JsString_Mixed_32KiB(benchmark::State& state) {
  std::string text;
  while (text.size() < 32 * 1024) text += R"({"t":"tcp-data","id":"c1","data":"ñandú <b>&</b>"})";
  text.resize(32 * 1024 - 3);
  for (auto _ : state) benchmark::DoNotOptimize(jsString(text));
  benchsupport::setBytesProcessed(state, int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_JsString_Mixed_32KiB);

const std::string& chunkBytes() {
  static const std::string b = [] {
    std::mt19937 rng(3);
    std::string bytes(32 * 1024, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    return bytes;
  }();
  return b;
}

// What the host builds for every 32 KiB the local program sends: the "tcp-data" text in one pass,
// beside the road through a JSON value and the script literal that deliveries once took.
void BM_TcpData_OnePassText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dataText("c1", chunkBytes()));
  benchsupport::setBytesProcessed(state, int64_t(state.iterations()) * int64_t(chunkBytes().size()));
}
BENCHMARK(BM_TcpData_OnePassText);

void BM_TcpData_ThroughJsonValueAndScript(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json m = nlohmann::json::object();
    m["t"] = "tcp-data";
    m["conn"] = "c1";
    m["data"] = core::base64::encode(chunkBytes());
    std::string script = "window.__ulvoDeskDeliver && __ulvoDeskDeliver(" + jsString(core::json::objectText(m)) + ")";
    benchmark::DoNotOptimize(script);
  }
  benchsupport::setBytesProcessed(state, int64_t(state.iterations()) * int64_t(chunkBytes().size()));
}
BENCHMARK(BM_TcpData_ThroughJsonValueAndScript);

}  // namespace
