/*
 * Generates, parses, formats and hashes 128-bit identifiers. Generation and parsing both fill a
 * complete local byte array before they build the Uuid, so a failure never yields a half-filled
 * one. Parsing takes back whatever formatting writes, because both put the hyphens at the same
 * text positions.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace mirel::base {

namespace {

constexpr bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::random() {
  Bytes bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // The kernel may deliver fewer bytes than asked for, so filled counts what has arrived and the
    // next round asks only for the rest.
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom failed for a new UUID");
    }
    filled += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (isHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Hyphens never split a byte: each group has an even number of digits.
    const int hi = hexValue(text[i]);
    // Index i + 1 stays in range: the last pair starts at 34 of the 36 characters.
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(bytes);
}

std::string Uuid::toString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Four bytes make eight digits, so the first hyphen lands at position 8; two more bytes put
    // the next at 8 + 1 + 4 = 13.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes_[i] >> 4]);
    text.push_back(kDigits[bytes_[i] & 0x0F]);
  }
  return text;
}

bool Uuid::isNil() const {
  for (const auto b : bytes_)
    if (b != 0) return false;
  return true;
}

}  // namespace mirel::base

std::size_t std::hash<mirel::base::Uuid>::operator()(const mirel::base::Uuid& id) const noexcept {
  // The bytes are random already; fold both halves so nil-prefixed ids still spread.
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  // Multiplying one half keeps the two from cancelling: a plain a ^ b would be 0 for every id with
  // equal halves.
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}
