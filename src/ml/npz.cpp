/*
 * Reads an .npz archive, a zip of .npy members, into a map of evaluated arrays. The end record at
 * the tail leads to the central directory, whose entries say where each member lies and how large
 * it is. Each member is then read, inflated if needed and checked against its CRC before MLX's
 * .npy loader parses it from memory. Offsets and lengths taken from the archive go through bounds
 * checks, and faults found on the way end in a LoadError that names the file.
 */
#include "ml/npz.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

#include "mlx/io.h"
#include "mlx/transforms.h"

#include "ml/load_error.h"

namespace mirel::ml {

namespace {

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& reason) {
  throw LoadError(file.string() + ": " + reason);
}

// Little-endian, built from the highest byte down: the bytes 34 12 give 0x1234. It checks no
// bounds, so callers first make sure that the bytes are there.
std::uint64_t le(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Random access to the archive without holding all of it in memory.
class ArchiveFile {
 public:
  explicit ArchiveFile(const std::filesystem::path& file) : file_(file), in_(file, std::ios::binary) {
    if (!in_) fail(file, "cannot be opened");
    std::error_code ec;
    size_ = std::filesystem::file_size(file, ec);
    if (ec) fail(file, "cannot be read: " + ec.message());
  }
  std::uint64_t size() const { return size_; }
  std::string read(std::uint64_t offset, std::uint64_t n, const std::string& what) {
    // Written as a subtraction because offset + n could wrap around for a damaged 64-bit value;
    // the first test keeps the subtraction from wrapping. It also comes before the allocation, so
    // an absurd length is reported rather than allocated.
    if (offset > size_ || n > size_ - offset)
      fail(file_, what + " (" + std::to_string(n) + " bytes at " + std::to_string(offset) +
                      ") lies beyond the end of the file (" + std::to_string(size_) + " bytes)");
    std::string out(n, '\0');
    in_.seekg(static_cast<std::streamoff>(offset));
    if (!in_.read(out.data(), static_cast<std::streamsize>(n))) fail(file_, what + " cannot be read");
    return out;
  }

 private:
  std::filesystem::path file_;
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

const unsigned char* bytes(const std::string& s, std::size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

// The sizes and the offset are 64 bits wide because a zip64 extra field may replace the 32-bit
// values of the directory.
struct Member {
  std::string name;
  std::uint16_t flags = 0, method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0, size = 0, localOffset = 0;
};

// Where the central directory lies and how many entries it has, from the end
// record (or its zip64 form when a field overflowed).
struct Directory {
  std::uint64_t entries = 0, size = 0, offset = 0;
};

Directory findDirectory(ArchiveFile& zip, const std::filesystem::path& file) {
  constexpr std::uint64_t kEndRecord = 22, kMaxComment = 0xffff;
  if (zip.size() < kEndRecord) fail(file, "is not a zip archive (too short)");
  // The end record is followed by a comment of up to 65535 bytes, so it must start within the last
  // 65557 bytes of the file.
  std::uint64_t tailSize = std::min<std::uint64_t>(zip.size(), kEndRecord + kMaxComment);
  std::string tail = zip.read(zip.size() - tailSize, tailSize, "end of archive");
  std::int64_t at = -1;
  // Searches backwards from the last place where a whole record fits. Without an archive comment
  // the first probe already hits.
  for (std::int64_t i = static_cast<std::int64_t>(tailSize - kEndRecord); i >= 0; --i)
    if (le(bytes(tail, i), 4) == 0x06054b50) {
      at = i;
      break;
    }
  if (at < 0) fail(file, "is not a zip archive (no end of central directory)");
  Directory d;
  d.entries = le(bytes(tail, at + 10), 2);
  d.size = le(bytes(tail, at + 12), 4);
  d.offset = le(bytes(tail, at + 16), 4);
  if (d.entries == 0xffff || d.size == 0xffffffff || d.offset == 0xffffffff) {
    // Turns the position within the tail into one within the file. The 20-byte locator sits
    // directly before the end record, and its field at byte 8 gives the file offset of the zip64
    // record.
    std::uint64_t endAt = zip.size() - tailSize + at;
    if (endAt < 20) fail(file, "zip64 end record locator is missing");
    std::string locator = zip.read(endAt - 20, 20, "zip64 locator");
    if (le(bytes(locator), 4) != 0x07064b50) fail(file, "zip64 end record locator is missing");
    std::string record = zip.read(le(bytes(locator, 8), 8), 56, "zip64 end record");
    if (le(bytes(record), 4) != 0x06064b50) fail(file, "zip64 end record is damaged");
    d.entries = le(bytes(record, 32), 8);
    d.size = le(bytes(record, 40), 8);
    d.offset = le(bytes(record, 48), 8);
  }
  return d;
}

std::vector<Member> readDirectory(ArchiveFile& zip, const std::filesystem::path& file) {
  Directory d = findDirectory(zip, file);
  std::string dir = zip.read(d.offset, d.size, "central directory");
  std::vector<Member> members;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < d.entries; ++i) {
    // An entry has 46 fixed bytes, then name, extra field and comment. With a 12-byte name and
    // nothing else, the next entry starts 58 bytes on.
    if (at + 46 > dir.size() || le(bytes(dir, at), 4) != 0x02014b50) fail(file, "central directory is damaged");
    Member m;
    m.flags = static_cast<std::uint16_t>(le(bytes(dir, at + 8), 2));
    m.method = static_cast<std::uint16_t>(le(bytes(dir, at + 10), 2));
    m.crc = static_cast<std::uint32_t>(le(bytes(dir, at + 16), 4));
    m.compressedSize = le(bytes(dir, at + 20), 4);
    m.size = le(bytes(dir, at + 24), 4);
    std::size_t nameLen = le(bytes(dir, at + 28), 2), extraLen = le(bytes(dir, at + 30), 2),
                commentLen = le(bytes(dir, at + 32), 2);
    m.localOffset = le(bytes(dir, at + 42), 4);
    // Must come before the name and extra field are used, since their lengths come from the
    // archive.
    if (at + 46 + nameLen + extraLen + commentLen > dir.size()) fail(file, "central directory is damaged");
    m.name = dir.substr(at + 46, nameLen);
    // zip64 extra field: the 64-bit values of exactly the fields saturated above, in this order.
    std::size_t e = at + 46 + nameLen, eEnd = e + extraLen;
    while (e + 4 <= eEnd) {
      std::uint64_t id = le(bytes(dir, e), 2), len = le(bytes(dir, e + 2), 2);
      if (e + 4 + len > eEnd) fail(file, "member '" + m.name + "' has a damaged extra field");
      if (id == 0x0001) {
        std::size_t p = e + 4, pEnd = p + len;
        auto next = [&](std::uint64_t& field) {
          if (p + 8 > pEnd) fail(file, "member '" + m.name + "' has a short zip64 field");
          field = le(bytes(dir, p), 8);
          p += 8;
        };
        // Values are present only for saturated fields, so the order of these tests decides which
        // bytes each one takes. If only the offset is saturated, it is the first value in the
        // field.
        if (m.size == 0xffffffff) next(m.size);
        if (m.compressedSize == 0xffffffff) next(m.compressedSize);
        if (m.localOffset == 0xffffffff) next(m.localOffset);
      }
      // Steps over blocks with other ids as well; the 4 bytes are the block's own id and length.
      e += 4 + len;
    }
    members.push_back(std::move(m));
    at += 46 + nameLen + extraLen + commentLen;
  }
  return members;
}

std::string memberBytes(ArchiveFile& zip, const std::filesystem::path& file, const Member& m) {
  const std::string what = "member '" + m.name + "'";
  if (m.flags & 0x1) fail(file, what + " is encrypted");
  std::string local = zip.read(m.localOffset, 30, what + "'s header");
  if (le(bytes(local), 4) != 0x04034b50) fail(file, what + "'s header is damaged");
  // The local header has its own name and extra lengths, which may differ from the directory's, so
  // the data position is worked out from these. For a header at 100 with a 10-byte name and 20
  // extra bytes, the data starts at 160. Sizes and CRC still come from the directory, as a
  // streamed archive may leave them zero in the local header.
  std::uint64_t dataAt = m.localOffset + 30 + le(bytes(local, 26), 2) + le(bytes(local, 28), 2);
  std::string stored = zip.read(dataAt, m.compressedSize, what);
  std::string data;
  if (m.method == 0) {
    if (m.compressedSize != m.size) fail(file, what + " is stored with two different sizes");
    data = std::move(stored);
  } else if (m.method == 8) {
    data.resize(m.size);
    z_stream z{};
    // Negative window bits select raw deflate: zip members carry no zlib header or trailer.
    if (inflateInit2(&z, -15) != Z_OK) fail(file, "zlib cannot start");
    // zlib counts in 32-bit units; members over 4 GiB are fed in pieces.
    std::uint64_t in = 0, out = 0;
    int rc = Z_OK;
    for (;;) {
      // Each turn offers at most 1 GiB of input and of output, which fits zlib's counters. The
      // stream state in z carries over, so the pieces join up: a member inflating to 2.5 GiB needs
      // at least three turns.
      std::uint64_t inChunk = std::min<std::uint64_t>(stored.size() - in, 1u << 30);
      std::uint64_t outChunk = std::min<std::uint64_t>(data.size() - out, 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(stored.data() + in);
      z.avail_in = static_cast<uInt>(inChunk);
      z.next_out = reinterpret_cast<Bytef*>(data.data() + out);
      z.avail_out = static_cast<uInt>(outChunk);
      rc = inflate(&z, Z_NO_FLUSH);
      std::uint64_t used = inChunk - z.avail_in, made = outChunk - z.avail_out;
      in += used;
      out += made;
      // Leaves on the end of the stream, on an error, or when a turn neither consumes nor produces
      // anything, which would otherwise repeat forever on truncated data.
      if (rc != Z_OK || (used == 0 && made == 0)) break;
    }
    inflateEnd(&z);
    // Both conditions are needed: the stream must finish, and it must fill the buffer exactly, or
    // the tail of data would be left as zeros.
    if (rc != Z_STREAM_END || out != m.size) fail(file, what + " does not inflate to its stated size");
  } else {
    fail(file, what + " uses compression method " + std::to_string(m.method) + " (only stored and deflate)");
  }
  std::uint32_t crc = 0;
  // The running value is passed back in, so the pieces give the same checksum as one pass. An
  // empty member skips the loop and keeps 0.
  for (std::uint64_t at = 0; at < data.size(); at += (1u << 30)) {
    auto n = static_cast<uInt>(std::min<std::uint64_t>(data.size() - at, 1u << 30));
    crc = static_cast<std::uint32_t>(crc32(crc, bytes(data, at), n));
  }
  if (crc != m.crc) fail(file, what + " fails its checksum");
  return data;
}

// MLX's .npy reader over one member's bytes.
class MemoryReader : public mx::io::Reader {
 public:
  explicit MemoryReader(std::string data, std::string label) : data_(std::move(data)), label_(std::move(label)) {}
  bool is_open() const override { return true; }
  bool good() const override { return good_; }
  size_t tell() override { return pos_; }
  void seek(int64_t off, std::ios_base::seekdir way) override {
    int64_t base = way == std::ios_base::beg ? 0 : way == std::ios_base::end ? int64_t(data_.size()) : int64_t(pos_);
    int64_t target = base + off;
    // A target equal to the size is allowed, as the position after the last byte. Outside the
    // range the position stays put and good() turns false for good.
    if (target < 0 || target > int64_t(data_.size())) {
      good_ = false;
      return;
    }
    pos_ = static_cast<size_t>(target);
  }
  void read(char* out, size_t n) override {
    // The bounds check in the other overload throws before pos_ moves, so a failed read leaves the
    // position unchanged.
    read(out, n, pos_);
    pos_ += n;
  }
  void read(char* out, size_t n, size_t offset) override {
    if (offset > data_.size() || n > data_.size() - offset)
      throw std::runtime_error(label_ + ": read past the end of the member");
    std::memcpy(out, data_.data() + offset, n);
  }
  std::string label() const override { return label_; }
  std::size_t size() const { return data_.size(); }

 private:
  std::string data_;
  std::string label_;
  size_t pos_ = 0;
  bool good_ = true;
};

// Bytes before the array data: magic, version, header length, header.
std::uint64_t npyDataStart(const std::string& data) {
  // Zero can mean "not an array" because a real start is at least 10.
  if (data.size() < 10 || data.compare(0, 6, "\x93NUMPY") != 0) return 0;
  int major = static_cast<unsigned char>(data[6]);
  // Version 1 stores the header length in 2 bytes, later ones in 4, which moves the header from
  // byte 10 to byte 12. A version 1 length of 118 puts the data at 128.
  if (major == 1) return 10 + le(bytes(data, 8), 2);
  if (data.size() < 12) return 0;
  return 12 + le(bytes(data, 8), 4);
}

}  // namespace

WeightMap readNpz(const std::filesystem::path& file) {
  ArchiveFile zip(file);
  WeightMap weights;
  for (const Member& m : readDirectory(zip, file)) {
    const std::string what = "member '" + m.name + "'";
    std::string data = memberBytes(zip, file, m);
    // Taken before data is moved into the reader below.
    std::uint64_t start = npyDataStart(data);
    if (start == 0 || start > data.size()) fail(file, what + " is not a .npy array");
    auto reader = std::make_shared<MemoryReader>(std::move(data), file.string() + " " + m.name);
    std::optional<mx::array> array;
    try {
      array = mx::load(reader, mx::Device::cpu);
    } catch (const std::exception& e) {
      fail(file, what + " cannot be read as .npy: " + e.what());
    }
    // The loader has only parsed the header so far, so the shape can be compared with the bytes
    // present before they are read. A float32 array of shape [2, 3] needs 24. The earlier test of
    // start keeps the subtraction from wrapping.
    if (array->nbytes() > reader->size() - start)
      fail(file, what + " holds " + std::to_string(reader->size() - start) + " bytes of data but its shape needs " +
                     std::to_string(array->nbytes()));
    // Evaluating here performs the copy now, so a member's bytes need not stay in memory behind a
    // lazy array while the others are read.
    mx::eval(*array);
    std::string key = m.name;
    if (key.size() > 4 && key.compare(key.size() - 4, 4, ".npy") == 0) key.resize(key.size() - 4);
    // When two members reduce to the same key, such as "a" and "a.npy", the later one in the
    // directory wins.
    weights.insert_or_assign(key, *array);
  }
  return weights;
}

}  // namespace mirel::ml
