#pragma once
// SHA-256 over OpenSSL's EVP interface: one-shot, streamed, and over a file
// read in chunks (model files are gigabytes; they are never loaded whole).
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace mirel::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// Lower-case hex, 64 characters.
std::string sha256Hex(std::string_view bytes);
std::string toHex(const Sha256Digest& digest);

// Streaming hash. finish() returns the digest and starts over, so one object
// can hash several inputs in turn. Throws std::runtime_error if OpenSSL fails.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  Sha256Digest finish();
  std::string finishHex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Hash of a file's contents, read in chunks. Throws std::runtime_error naming
// the path when the file cannot be opened or read, and TaskCancelled when
// `stop` is requested while it reads (a model file takes seconds).
std::string sha256HexOfFile(const std::filesystem::path& path, std::stop_token stop = {});

}  // namespace mirel::base
