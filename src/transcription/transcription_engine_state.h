/*
 * A small value that pairs a state kind with an error text, built through the factories and
 * compared by value.
 */
#pragma once
// What an engine reports through its state callback.
#include <string>

namespace mirel::transcription {

struct TranscriptionEngineState {
  enum class Kind { notReady, loading, ready, error };

  Kind kind = Kind::notReady;
  std::string message;  // only for error

  static TranscriptionEngineState notReady() { return {Kind::notReady, {}}; }
  static TranscriptionEngineState loading() { return {Kind::loading, {}}; }
  static TranscriptionEngineState ready() { return {Kind::ready, {}}; }
  static TranscriptionEngineState error(std::string message) { return {Kind::error, std::move(message)}; }

  // Compares the message too, so two errors with different texts are unequal.
  friend bool operator==(const TranscriptionEngineState&, const TranscriptionEngineState&) = default;
};

}  // namespace mirel::transcription
