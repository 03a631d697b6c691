#pragma once
// Text resources that ship beside the program (licence documents, the
// software notices): read whole and accepted only as well-formed UTF-8.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirel::common {

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool isValidUtf8(std::string_view bytes);
// The whole file when it can be read and is UTF-8; nothing otherwise.
std::optional<std::string> readUtf8TextFile(const std::filesystem::path& file);

}  // namespace mirel::common
