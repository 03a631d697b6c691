#pragma once
// Plain file transfers over libcurl, for any list of files on any HTTP(S)
// server: the model hub's files, and the pinned downloads of other models.
// A file lands only when complete, of the announced size and, when a digest
// is given, with that SHA-256; otherwise nothing is left behind.
//
//   FileTransfer transfer;
//   transfer.downloadFolder({{.url = base + "model.onnx", .path = "model.onnx",
//                             .sha256 = kPinnedDigest}},
//                           appData / "Diarization", onProgress, stop);
//
// All calls block; run them on a pool task. Failures are HubError, a stop
// (during the transfer or while hashing) HubError::Kind::cancelled.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "hub/hub_error.h"
#include "hub/transfer_progress.h"

namespace mirel::hub {

struct TransferOptions {
  std::chrono::milliseconds connectTimeout{15000};
  // Under one byte a second for this long: timed out. curl judges the speed
  // over its last few seconds, so a stall shows a few seconds after this.
  std::chrono::seconds stallTimeout{30};
  // Shortest gap between two progress reports.
  std::chrono::milliseconds progressInterval{120};
  // How failures name the other side: "Could not connect to the <server>".
  std::string serverName = "model hub";
  // Schemes a redirect may lead to (curl's list form); a redirect elsewhere
  // fails the transfer.
  std::string redirectProtocols = "http,https";
};

struct FileRequest {
  std::string url;
  // Where the file goes inside the target folder: relative, "/"-separated,
  // no empty, "." or ".." parts (see isSafeRelativePath).
  std::string path;
  std::optional<std::uint64_t> size;
  // 64 hexadecimal digits; the file is refused unless its content has them.
  std::optional<std::string> sha256;
  // A body longer than this is cut off at once (HubError::Kind::tooLarge)
  // instead of filling the disk.
  std::optional<std::uint64_t> maxBytes;
};

class FileTransfer {
 public:
  explicit FileTransfer(TransferOptions options = {});

  const TransferOptions& options() const { return options_; }

  // GET into memory (listings, manifests); `what` names it in errors. A body
  // over `maxBytes` fails with HubError::Kind::tooLarge.
  std::string fetchText(const std::string& url, const std::string& what, std::stop_token stop = {},
                        std::optional<std::uint64_t> maxBytes = std::nullopt) const;

  // GET `file.url` into `destination` through "<destination>.incomplete",
  // renamed once the size and digest are right. Counts bytes into `tracker`
  // and takes them back when the file fails.
  void download(const FileRequest& file, const std::filesystem::path& destination, ProgressTracker& tracker,
                std::stop_token stop = {}) const;

  // Every file into a staging folder beside `folder`, which then replaces
  // `folder` as a whole; a failure leaves `folder` as it was. Returns `folder`.
  std::filesystem::path downloadFolder(const std::vector<FileRequest>& files, const std::filesystem::path& folder,
                                       ProgressCallback progress = {}, std::stop_token stop = {}) const;

  // Relative, "/"-separated, no empty, "." or ".." parts, no "\" or NUL.
  static bool isSafeRelativePath(const std::string& path);
  // Percent-escaped for one part of a URL path ("/" too).
  static std::string escapeComponent(const std::string& text);
  // Each part of a "/"-separated path escaped, the slashes kept.
  static std::string escapePath(const std::string& path);

 private:
  TransferOptions options_;
};

}  // namespace mirel::hub
