// Extracting a package: ExtractZip (modes from the seal, sizes bounded, every file and folder
// flushed) against `unzip -q` of the same archive, which the installation ran before. The archive
// is the bundle the build assembled (DIR/ULVO Desk.app), sealed and zipped as scripts/release
// zips it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "core/process.h"
#include "deskupdate/archive.h"
#include "deskupdate/seal.h"
#include "deskupdate/team.h"

namespace {

namespace fs = std::filesystem;

// Times unpacking one zip archive, by ExtractZip in this process and by the unzip program as a
// child. Both use a package prepared once, on first use, in a temporary folder named after the
// process id. A missing bundle, a failed seal or a failed zip is kept as text in error, which each
// benchmark checks before its loop. Both unpack into the same folder and remove it with the clock
// paused, so every iteration starts without it.
struct Package {
  fs::path dir, zip;
  std::string error;
  Package() {
    dir = fs::temp_directory_path() / ("ulvo-bench-extract-" + std::to_string(getpid()));
    fs::remove_all(dir);
    const fs::path built = fs::path(ULVO_BINARY_DIR) / "ULVO Desk.app";
    if (!fs::exists(built / "Contents/MacOS/ulvo-desk")) {
      error = "no bundle in the build folder";
      return;
    }
    fs::create_directories(dir / "stage/ULVO Desk.app");
    // Symbolic links are copied as links; otherwise their targets would be copied in their place.
    fs::copy(built, dir / "stage/ULVO Desk.app", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (deskupdate::SealBundle((dir / "stage/ULVO Desk.app").string(), "com.tarsi.ulvodesk",
                               *deskupdate::SigningKey::Generate()))
      error = "cannot seal";
    zip = dir / "ULVO-Desk.zip";
    // The paths go in as $1 and $2, with "sh" as $0, so the shell never parses their characters.
    // Changing folder first makes entry names start with "ULVO Desk.app/", the prefix given to
    // ExtractZip; -y stores links as links.
    core::RunOutput out = core::run({"/bin/sh", "-c", "cd \"$1\" && zip -q -r -y -X \"$2\" 'ULVO Desk.app'", "sh",
                                     (dir / "stage").string(), zip.string()});
    if (out.error) error = "zip: " + out.output;
  }
  ~Package() { fs::remove_all(dir); }
};

Package& package() {
  static Package p;
  return p;
}

void BM_ExtractZip(benchmark::State& state) {
  Package& p = package();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  for (auto _ : state) {
    const fs::path dest = p.dir / "extracted";
    if (core::Status e = deskupdate::ExtractZip(p.zip.string(), dest.string(), "ULVO Desk.app/"))
      return state.SkipWithError(e->text().c_str());
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
}
// Wall time, because waiting for the disk does not show up as processor time.
BENCHMARK(BM_ExtractZip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_UnzipProgram(benchmark::State& state) {
  Package& p = package();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  if (!fs::exists("/usr/bin/unzip")) return state.SkipWithError("no /usr/bin/unzip");
  for (auto _ : state) {
    const fs::path dest = p.dir / "extracted";
    if (core::RunOutput out = core::run({"/usr/bin/unzip", "-q", p.zip.string(), "-d", dest.string()}); out.error)
      return state.SkipWithError(out.output.c_str());
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UnzipProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
