#pragma once
// 128-bit identifiers for sessions, speakers and requests. Text form is the
// upper-case 8-4-4-4-12 layout; parsing accepts either case.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirel::base {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Version 4 (random), bytes from getrandom(2). Throws std::system_error if
  // the kernel cannot supply random bytes.
  static Uuid random();

  // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX": exactly 36 characters, hex digits
  // of either case, hyphens at 8, 13, 18 and 23. Anything else is nullopt.
  static std::optional<Uuid> parse(std::string_view text);

  std::string toString() const;
  bool isNil() const;
  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace mirel::base

template <>
struct std::hash<mirel::base::Uuid> {
  std::size_t operator()(const mirel::base::Uuid& id) const noexcept;
};
