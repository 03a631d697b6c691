#pragma once
// Raw DEFLATE (RFC 1951: no zlib or gzip wrapper) over zlib, window bits -15.
// Inflating never trusts its input: a cut-off stream is reported as truncated,
// never as complete, and output is capped so a small input cannot expand
// without bound.
#include <cstddef>
#include <string>
#include <string_view>

namespace mirel::base {

// Compresses at `level` (zlib's 0-9; -1 is zlib's default, 6). Throws
// std::runtime_error if zlib fails.
std::string deflateRaw(std::string_view bytes, int level = -1);

struct InflateResult {
  enum class Status {
    complete,   // one whole stream, nothing after it
    truncated,  // the input ended before the stream did; bytes holds what was decoded
    corrupt,    // not a raw DEFLATE stream (including zlib- or gzip-wrapped data), or bytes after its end
    tooLarge,   // the output would exceed maxOutput; bytes holds the first maxOutput bytes
  };
  Status status = Status::corrupt;
  std::string bytes;
  std::string message;  // why it is not complete; empty when complete
};

InflateResult inflateRaw(std::string_view input, std::size_t maxOutput);

}  // namespace mirel::base
