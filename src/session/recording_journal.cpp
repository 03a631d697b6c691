/*
 * Writes a recording's samples to disk behind a fixed header and loads such a file back. The
 * constructor creates the file and its header, append() adds raw sample bytes, and once close()
 * has run further appends and syncs do nothing. read() needs no open journal: it checks the header
 * against the same constants and copies out the samples that follow.
 */
#include "session/recording_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/atomic_file.h"

namespace mirel::session {

namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little, "journal samples are written as they lie in memory");

namespace {

constexpr std::array<char, 8> kMagic = {'M', 'I', 'R', 'E', 'L', 'R', 'E', 'C'};
constexpr std::uint32_t kVersion = 1;

// Loops because write(2) may take fewer bytes than asked; a call interrupted by a signal is
// repeated. An error can therefore surface after part of the data has reached the file.
void writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Cannot write " + path.filename().string());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string RecordingJournal::fileName(const base::Uuid& id) { return id.toString() + std::string(kExtension); }

std::optional<base::Uuid> RecordingJournal::idOf(const fs::path& name) {
  if (name.extension() != kExtension) return std::nullopt;
  auto id = base::Uuid::parse(name.stem().string());
  // Only the name this class writes: upper case, so one id has one journal.
  if (!id || fileName(*id) != name.filename().string()) return std::nullopt;
  return id;
}

RecordingJournal::RecordingJournal(fs::path path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Cannot create " + path_.filename().string());
  std::array<char, kHeaderBytes> header{};
  std::memcpy(header.data(), kMagic.data(), kMagic.size());
  // The magic fills bytes 0 to 7, the version 8 to 11 and the rate 12 to 15; read() relies on
  // these offsets.
  std::memcpy(header.data() + 8, &kVersion, 4);
  std::memcpy(header.data() + 12, &kSampleRate, 4);
  try {
    writeAll(fd_, header.data(), header.size(), path_);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the descriptor has to be released
    // here.
    close();
    throw;
  }
}

RecordingJournal::~RecordingJournal() { close(); }

void RecordingJournal::append(std::span<const float> samples) {
  if (fd_ < 0 || samples.empty()) return;
  writeAll(fd_, reinterpret_cast<const char*>(samples.data()), samples.size_bytes(), path_);
  samples_ += samples.size();
}

void RecordingJournal::sync() {
  if (fd_ >= 0) ::fdatasync(fd_);
}

void RecordingJournal::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Marks the file as closed, which lets remove() and the destructor both call close() without
  // closing a reused descriptor.
  fd_ = -1;
}

void RecordingJournal::remove() {
  close();
  std::error_code ec;
  fs::remove(path_, ec);
}

std::optional<std::vector<float>> RecordingJournal::read(const fs::path& path) {
  auto bytes = base::readFileBytes(path);
  if (!bytes || bytes->size() < kHeaderBytes || std::memcmp(bytes->data(), kMagic.data(), kMagic.size()) != 0) {
    return std::nullopt;
  }
  std::uint32_t version = 0, rate = 0;
  std::memcpy(&version, bytes->data() + 8, 4);
  std::memcpy(&rate, bytes->data() + 12, 4);
  if (version != kVersion || rate != kSampleRate) return std::nullopt;
  // Integer division drops an incomplete last sample: a 26-byte file has 10 bytes after the
  // header, which gives 2 samples.
  const std::size_t count = (bytes->size() - kHeaderBytes) / sizeof(float);
  std::vector<float> samples(count);
  std::memcpy(samples.data(), bytes->data() + kHeaderBytes, count * sizeof(float));
  return samples;
}

}  // namespace mirel::session
