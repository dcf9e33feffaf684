// Base64 of 32 KiB blocks (the size of a save chunk), beside OpenSSL's block functions.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "core/base64.h"
#include "throughput.h"

namespace {

constexpr size_t kBlock = 32 * 1024;

const std::string& block() {
  static const std::string b = [] {
    std::mt19937 rng(1);
    std::string s(kBlock, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }();
  return b;
}
const std::string& encoded() {
  static const std::string e = core::base64::encode(block());
  return e;
}
// The same text with a line feed every 76 characters.
const std::string& wrapped() {
  static const std::string w = [] {
    std::string out;
    for (size_t i = 0; i < encoded().size(); i += 76) out += encoded().substr(i, 76) + "\n";
    return out;
  }();
  return w;
}

void BM_Encode(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    core::base64::encodeTo(out, block());
    benchmark::DoNotOptimize(out.data());
  }
  benchsupport::setBytesProcessed(state, int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_Encode);

// Each encoder loop on its own.
void BM_EncodeInto(benchmark::State& state, core::base64::Loop loop) {
  if (!core::base64::canRun(loop)) {
    state.SkipWithError("this processor cannot run the loop");
    return;
  }
  std::string out(core::base64::encodedSize(kBlock), '\0');
  for (auto _ : state) {
    size_t n = core::base64::encodeIntoWith(loop, out.data(), block());
    benchmark::DoNotOptimize(n);
  }
  benchsupport::setBytesProcessed(state, int64_t(state.iterations()) * kBlock);
}
BENCHMARK_CAPTURE(BM_EncodeInto, portable, core::base64::Loop::portable);
BENCHMARK_CAPTURE(BM_EncodeInto, avx2, core::base64::Loop::avx2);

void BM_OpenSSL_EncodeBlock(benchmark::State& state) {
  std::string out(encoded().size() + 1, '\0');
  for (auto _ : state) {
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(block().data()), int(kBlock));
    benchmark::DoNotOptimize(n);
  }
  benchsupport::setBytesProcessed(state, int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_OpenSSL_EncodeBlock);

// Each decoder loop on its own: the portable one and, where the processor has it, the AVX2 one.
void BM_DecodeInto(benchmark::State& state, core::base64::Loop loop) {
  if (!core::base64::canRun(loop)) {
    state.SkipWithError("this processor cannot run the loop");
    return;
  }
  std::string out(core::base64::maxDecodedSize(encoded().size()), '\0');
  for (auto _ : state) {
    auto n = core::base64::decodeIntoWith(loop, out, encoded());
    benchmark::DoNotOptimize(n);
  }
  benchsupport::setBytesProcessed(state, int64_t(state.iterations()) * kBlock);
}
BENCHMARK_CAPTURE(BM_DecodeInto, portable, core::base64::Loop::portable);
BENCHMARK_CAPTURE(BM_DecodeInto, avx2, core::base64::Loop::avx2);

void BM_DecodeTo(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    auto e = core::base64::decodeTo(out, encoded());
    benchmark::DoNotOptimize(e);
  }
  benchsupport::setBytesProcessed(state, int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_DecodeTo);

void BM_DecodeWrapped(benchmark::State& state) {
  std::string out(core::base64::maxDecodedSize(wrapped().size()), '\0');
  for (auto _ : state) {
    auto n = core::base64::decodeInto(out, wrapped());
    benchmark::DoNotOptimize(n);
  }
  benchsupport::setBytesProcessed(state, int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_DecodeWrapped);

// OpenSSL's block decoder checks the alphabet but takes padding as zero bits and skips no line
// breaks, so it does less than ours; it is the reference for speed only.
void BM_OpenSSL_DecodeBlock(benchmark::State& state) {
  std::string out(encoded().size(), '\0');
  for (auto _ : state) {
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(encoded().data()), int(encoded().size()));
    benchmark::DoNotOptimize(n);
  }
  benchsupport::setBytesProcessed(state, int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_OpenSSL_DecodeBlock);

}  // namespace
