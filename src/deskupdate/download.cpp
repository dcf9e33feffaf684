// Downloading a release's package: streamed to a new private file and hashed in the same pass.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "deskupdate/digest.h"
#include "deskupdate/release.h"

namespace deskupdate {
namespace {

// The file being written and the digest of what went into it.
class Sink {
 public:
  Sink(int fd, int64_t limit) : fd_(fd), limit_(limit) {}

  // Takes at most the bytes still allowed; false once the limit is reached or writing failed.
  bool take(std::string_view piece, const std::string& dest) {
    piece = piece.substr(0, static_cast<size_t>(limit_ - copied_));
    digest_.add(piece);
    if (int e = core::writeAll(fd_, piece, &copied_)) {
      error = core::errnoError("write " + dest, e);
      return false;
    }
    return copied_ < limit_;
  }

  std::string hexDigest() { return digest_.hex(); }

  int64_t copied() const { return copied_; }
  core::Status error;

 private:
  int fd_;
  int64_t limit_;
  int64_t copied_ = 0;
  Sha256 digest_;
};

}  // namespace

core::Status Download(const Client& client, const std::string& origin, const Release& rel, const std::string& dest,
                      const std::function<void(int64_t)>& progress) {
  core::UniqueFd file;
  core::Status createError;
  std::unique_ptr<Sink> sink;
  // One byte past the announced size lets an over-long body show as a size mismatch.
  const int64_t limit = std::min(rel.Size, maxPackageSize) + 1;
  Outcome got = client.get(
      origin + rel.URL,
      [&](const Response& resp) {
        if (resp.code != 200) return false;  // the body of a failure is not read
        file.reset(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!file) {
          createError = core::errnoError("open " + dest, errno);
          return false;
        }
        sink = std::make_unique<Sink>(file.get(), limit);
        return true;
      },
      [&](std::string_view piece) {
        const bool more = sink->take(piece, dest);
        if (progress) progress(sink->copied());
        return more;
      });
  if (!got.response) return *got.error;
  if (got.response->code != 200) return core::Error("el servidor responde " + got.response->status);
  if (createError) return createError;

  // The copy's error wins over the close's.
  core::Status err = sink->error ? sink->error : got.error;
  if (int e = file.close(); e != 0 && !err) err = core::errnoError("close " + dest, e);
  if (!err && sink->copied() != rel.Size)
    err = core::Error("el tamaño de lo descargado (" + std::to_string(sink->copied()) + " bytes) no es el anunciado (" +
                      std::to_string(rel.Size) + ")");
  if (!err && !core::equalFold(sink->hexDigest(), rel.SHA256))
    err = core::Error("la huella SHA-256 del paquete descargado no coincide");
  if (err) ::unlink(dest.c_str());
  return err;
}

}  // namespace deskupdate
