// Verifying the seal of a bundle (signature, walk, SHA-256 of every file, comparison), against
// `sha256sum` over the same files in the same run. Two bundles: the application's own as the
// build assembled it (DIR/ULVO Desk.app; when it is not there yet, one of its shape: a 0.9 MB
// executable, the extension, Info.plist and 36 small resources), and the same with a 64 MiB
// executable, where the hashing is all that counts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/process.h"
#include "deskupdate/seal.h"
#include "deskupdate/team.h"
#include "throughput.h"

namespace {

namespace fs = std::filesystem;

std::string randomBytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

void write(const fs::path& p, const std::string& data, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(p, perms);
}

struct Bundle {
  fs::path app;
  std::vector<std::string> files;  // every file below it, for sha256sum
  std::string publicKey;
  uintmax_t bytes = 0;

  Bundle(const std::string& name, size_t bigExecutable) {
    app = fs::temp_directory_path() / ("ulvo-bench-sello-" + std::to_string(getpid())) / name / "ULVO Desk.app";
    fs::remove_all(app.parent_path());
    const fs::path built = fs::path(ULVO_BINARY_DIR) / "ULVO Desk.app";
    if (fs::exists(built / "Contents/MacOS/ulvo-desk")) {
      fs::create_directories(app);
      fs::copy(built, app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      fs::remove_all(app / "Contents/_CodeSignature");
    } else {
      write(app / "Contents/Info.plist", randomBytes(604, 1));
      write(app / "Contents/MacOS/ulvo-desk", randomBytes(912800, 2), fs::perms(0755));
      write(app / "Contents/MacOS/webext/ulvo-desk-webext.so", randomBytes(21976, 3), fs::perms(0755));
      for (int i = 0; i < 36; ++i)
        write(app / ("Contents/Resources/icons/" + std::to_string(i) + ".png"), randomBytes(3000, 10 + i));
    }
    if (bigExecutable) write(app / "Contents/MacOS/ulvo-desk", randomBytes(bigExecutable, 4), fs::perms(0755));
    const auto key = deskupdate::SigningKey::Generate();
    publicKey = key->PublicKey();
    if (core::Status e = deskupdate::SealBundle(app.string(), "com.tarsi.ulvodesk", *key)) std::abort();
    for (const auto& e : fs::recursive_directory_iterator(app))
      if (e.is_regular_file() && !e.is_symlink()) {
        files.push_back(e.path().string());
        bytes += e.file_size();
      }
  }
};

Bundle& bundle(int which) {
  static Bundle real("real", 0), large("grande", 64u << 20);
  return which == 0 ? real : large;
}

void BM_VerifySeal(benchmark::State& state) {
  Bundle& b = bundle(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto seal = deskupdate::VerifySeal(b.app.string(), b.publicKey);
    if (!seal) {
      state.SkipWithError(seal.error().text().c_str());
      break;
    }
  }
  benchsupport::setBytesProcessed(state, static_cast<int64_t>(state.iterations() * b.bytes));
  state.counters["files"] = static_cast<double>(b.files.size());
}
BENCHMARK(BM_VerifySeal)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_Sha256sumSameFiles(benchmark::State& state) {
  Bundle& b = bundle(static_cast<int>(state.range(0)));
  std::vector<std::string> argv{"/usr/bin/sha256sum"};
  argv.insert(argv.end(), b.files.begin(), b.files.end());
  for (auto _ : state) {
    core::RunOutput out = core::run(argv);
    if (out.error) {
      state.SkipWithError("sha256sum failed");
      break;
    }
  }
  benchsupport::setBytesProcessed(state, static_cast<int64_t>(state.iterations() * b.bytes));
  state.counters["files"] = static_cast<double>(b.files.size());
}
BENCHMARK(BM_Sha256sumSameFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
