#pragma once
// The load state of one local chat model as the pool reports it.
#include <string>

namespace mirel::llm {

struct ModelLoadState {
  enum class Kind { idle, loading, downloading, ready, error };
  Kind kind = Kind::idle;
  double progress = 0;   // downloading: 0 to 1
  std::string message;   // error: the failure's description

  static ModelLoadState idle() { return {}; }
  static ModelLoadState loading() { return {Kind::loading, 0, {}}; }
  static ModelLoadState downloading(double fraction) { return {Kind::downloading, fraction, {}}; }
  static ModelLoadState ready() { return {Kind::ready, 0, {}}; }
  static ModelLoadState error(std::string message) { return {Kind::error, 0, std::move(message)}; }

  bool operator==(const ModelLoadState&) const = default;
};

}  // namespace mirel::llm
