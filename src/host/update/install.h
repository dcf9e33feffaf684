// The pieces of an installation: the programs and constants it uses, finding the installed
// bundle, checking the extracted one (its seal, team, version and executable), and the program
// that swaps the bundles once the host has ended.
#pragma once

#include <chrono>
#include <string>

#include "build_settings.h"
#include "core/error.h"
#include "core/log.h"
#include "deskupdate/archive.h"
#include "deskupdate/http_client.h"

// The programs and build constants an installation uses, by default those of the build. Tests
// hand in a team of their own and the executable of a bundle in a temporary folder.
struct InstallTools {
  std::string swap;  // the swap program; empty: ulvo-desk-swap beside the running executable
  std::string bundleID = build::bundleID;
  std::string teamID = build::teamID;    // empty: this build never installs an update
  std::string teamKey = build::teamKey;  // the team's public key, base64 of its 32 raw bytes
  // The maker's root public key, base64; set: the team is the one each manifest's certificate
  // names, and manifests are checked against their signature before anything else.
  std::string rootKey = build::rootKey;
  std::string exe;                            // the running executable; empty: as the system reports it
  deskupdate::ProxyFor proxyFor;              // the proxy of each request; none: every request direct
  std::chrono::seconds downloadTimeout{600};  // the whole download of a package
  deskupdate::ExtractLimits unpack;           // what the extracted package may take
};

// The running executable with every symbolic link resolved: tools.exe when set, otherwise the
// path the system reports (/proc/self/exe), which main reads once at start into tools.exe.
core::Result<std::string> executablePath(const InstallTools& tools);

// The bundle holding the executable at `path`: the folder ending in ".app" whose "Contents"
// folder's "MacOS" folder holds it.
core::Result<std::string> bundleOfExe(const std::string& path);

// The bundle the host runs from.
core::Result<std::string> ownBundle(const InstallTools& tools);

// True when the system's package installed the bundle where it lies: the package adds a mark to
// the bundle naming the bundle's own path, so a copy of it elsewhere, the bundle of a build or
// one unpacked from a release is never taken for the package's. The package manager alone
// replaces such a bundle.
bool installedByPackage(const std::string& bundle);

// Proves that the bundle at `app` is sealed by the expected team under the expected identifier,
// is exactly the announced version, later than ours, and that this system can run the executable
// at `inside` in it (the one the swap starts: "Contents/MacOS/ulvo-desk").
core::Status verifyApp(const std::string& app, const std::string& version, const std::string& inside,
                       const InstallTools& tools);

// At start, with the instance lock held: a swap beside the running bundle that was cut short is
// taken up by the swap program, which this process becomes (it does not return then).
void resumeInterruptedSwap(core::Logger& log);

// The swap program the installation starts once the new bundle is verified (and the restart
// after an upgrade by the package manager): tools.swap when set, otherwise ulvo-desk-swap beside
// the running executable `exe`, in the installed bundle. It waits for the host to end, so the
// host quits right after starting it:
//
//   ulvo-desk-swap install PID NEW_BUNDLE BUNDLE WORK_FOLDER EXECUTABLE_INSIDE
//   ulvo-desk-swap relaunch PID PROGRAM [ARG]...
std::string swapProgram(const InstallTools& tools, const std::string& exe);
