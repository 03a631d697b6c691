#include "base/compression.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

namespace mirel::base {

namespace {

// zlib counts in uInt; large buffers are fed in slices of this size.
constexpr std::size_t kSlice = std::numeric_limits<uInt>::max() / 2;
constexpr std::size_t kOutputChunk = 64 * 1024;

Bytef* bytes(const char* p) { return reinterpret_cast<Bytef*>(const_cast<char*>(p)); }

// A zlib header is a stored-block header to raw inflate, with padding bits
// set that no encoder writes; raw inflate ignores those bits, so the check is
// explicit. gzip's 0x1f starts a reserved block type and fails by itself, but
// a clear message helps whoever reads the log.
const char* wrappedFormat(std::string_view input) {
  if (input.size() >= 2) {
    const auto cmf = static_cast<unsigned char>(input[0]);
    const auto flg = static_cast<unsigned char>(input[1]);
    if (cmf == 0x1f && flg == 0x8b) return "gzip";
    if ((cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256u + flg) % 31 == 0) return "zlib";
  }
  return nullptr;
}

}  // namespace

std::string deflateRaw(std::string_view input, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate: zlib initialisation failed");

  std::string out;
  out.resize(input.size() <= kSlice ? deflateBound(&zs, static_cast<uLong>(input.size())) : kOutputChunk);
  std::size_t consumed = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    const std::size_t slice = std::min(input.size() - consumed, kSlice);
    zs.next_in = bytes(input.data() + consumed);
    zs.avail_in = static_cast<uInt>(slice);
    const bool last = consumed + slice == input.size();
    if (zs.total_out == out.size()) out.resize(out.size() * 2);
    const std::size_t room = std::min(out.size() - zs.total_out, kSlice);
    zs.next_out = bytes(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(room);
    rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
    consumed += slice - zs.avail_in;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      deflateEnd(&zs);
      throw std::runtime_error("deflate: zlib failed with code " + std::to_string(rc));
    }
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

InflateResult inflateRaw(std::string_view input, std::size_t maxOutput) {
  using Status = InflateResult::Status;
  InflateResult result;
  if (const char* format = wrappedFormat(input)) {
    result.status = Status::corrupt;
    result.message = std::string("input is ") + format + "-wrapped, not a raw DEFLATE stream";
    return result;
  }

  z_stream zs{};
  const int init = inflateInit2(&zs, -15);
  if (init == Z_MEM_ERROR) throw std::bad_alloc();
  if (init != Z_OK) throw std::runtime_error("inflate: zlib initialisation failed");

  // Room for one byte past the limit tells "exactly maxOutput" from "more".
  const std::size_t limit = maxOutput == std::numeric_limits<std::size_t>::max() ? maxOutput : maxOutput + 1;
  std::string& out = result.bytes;
  std::size_t produced = 0;
  std::size_t consumed = 0;
  int rc = Z_OK;
  for (;;) {
    const std::size_t slice = std::min(input.size() - consumed, kSlice);
    zs.next_in = bytes(input.data() + consumed);
    zs.avail_in = static_cast<uInt>(slice);
    if (produced == out.size()) out.resize(std::min(limit, out.size() + std::max(kOutputChunk, out.size() / 2)));
    const std::size_t room = std::min(out.size() - produced, kSlice);
    zs.next_out = bytes(out.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    consumed += slice - zs.avail_in;
    produced += room - zs.avail_out;

    if (rc == Z_STREAM_END) break;
    if (rc == Z_MEM_ERROR) {
      inflateEnd(&zs);
      throw std::bad_alloc();
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
      result.status = Status::corrupt;
      result.message = zs.msg ? zs.msg : "invalid DEFLATE data";
      break;
    }
    if (produced > maxOutput) break;
    // Z_BUF_ERROR or Z_OK: no progress possible once both input and room are used up.
    if (consumed == input.size() && zs.avail_out != 0) {
      result.status = Status::truncated;
      result.message = "the stream ends before its final block";
      break;
    }
  }

  if (produced > maxOutput) {
    result.status = Status::tooLarge;
    result.message = "output exceeds " + std::to_string(maxOutput) + " bytes";
    produced = maxOutput;
  } else if (rc == Z_STREAM_END) {
    if (consumed < input.size()) {
      result.status = Status::corrupt;
      result.message = std::to_string(input.size() - consumed) + " bytes follow the end of the stream";
    } else {
      result.status = Status::complete;
    }
  }
  out.resize(produced);
  inflateEnd(&zs);
  return result;
}

}  // namespace mirel::base
