/*
 * Computes SHA-256 digests by feeding bytes into an OpenSSL digest context held behind a pointer.
 * The one-shot functions and the file reader both run through the streaming class: construct,
 * update as often as needed, then finish, which rearms the context for the next input.
 */
#include "base/hashing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/task_pool.h"

namespace mirel::base {

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;

  Context() : ctx(EVP_MD_CTX_new()) {
    if (!ctx) throw std::runtime_error("SHA-256: cannot allocate an OpenSSL digest context");
    reset();
  }
  ~Context() { EVP_MD_CTX_free(ctx); }

  void reset() {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256: OpenSSL digest initialisation failed");
  }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
// Defaulted here, where Context is a complete type, because unique_ptr cannot delete an incomplete
// one.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (!context_) context_ = std::make_unique<Context>();  // used after a move
  // Zero bytes leave the digest unchanged, and an empty view may carry a null pointer.
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256: OpenSSL digest update failed");
}

Sha256Digest Sha256::finish() {
  if (!context_) context_ = std::make_unique<Context>();
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1 || length != digest.size())
    throw std::runtime_error("SHA-256: OpenSSL digest final failed");
  // A finalised context accepts no more data until it is initialised again.
  context_->reset();
  return digest;
}

std::string Sha256::finishHex() { return toHex(finish()); }

std::string toHex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const auto b : digest) {
    // High nibble first: 0xA7 becomes "a7".
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string sha256Hex(std::string_view bytes) { return toHex(sha256(bytes)); }

std::string sha256HexOfFile(const std::filesystem::path& path, std::stop_token stop) {
  // Closes the descriptor on each way out, including the throws below.
  struct File {
    int fd;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0)
    throw std::runtime_error("cannot open " + path.string() + " for hashing: " + std::strerror(errno));
  Sha256 hash;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so it is simply retried.
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot read " + path.string() + " for hashing: " + std::strerror(errno));
    }
    if (n == 0) break;
    // Checked once per chunk of at most 1 MiB, so a stop request waits for no more than one read.
    throwIfStopped(stop);
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hash.finishHex();
}

}  // namespace mirel::base
