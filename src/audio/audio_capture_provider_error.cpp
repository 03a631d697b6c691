/*
 * Builds capture errors whose user-facing text is composed once, at construction. The named
 * factories pair a kind with its payload, the constructor has describe turn both into the stored
 * description, and kindName gives the kind's bare identifier instead.
 */
#include "audio/audio_capture_provider_error.h"

#include <utility>

namespace mirel::audio {

namespace {

// Only the first two kinds put the message into the text: captureFailed with "no server" reads
// "Audio capture failed: no server". For permissionDenied the message has to be read from
// message().
std::string describe(AudioCaptureProviderError::Kind kind, const std::string& message) {
  using Kind = AudioCaptureProviderError::Kind;
  // With no default branch, compilers can warn when a new kind has no text here.
  switch (kind) {
    case Kind::configurationFailed: return "Audio capture configuration failed: " + message;
    case Kind::captureFailed: return "Audio capture failed: " + message;
    case Kind::permissionDenied: return "Permission required";
    case Kind::notAuthorized: return "Audio capture is not authorized";
    case Kind::deviceNotAvailable: return "Audio capture device is not available";
    case Kind::captureInProgress: return "Audio capture is already in progress";
    case Kind::formatConversionFailed: return "Failed to convert audio format";
  }
  return {};
}

}  // namespace

// message_ is declared before description_ and so is initialised first; describe reads the filled
// member, not the parameter already moved from. Swapping the declarations would break this.
AudioCaptureProviderError::AudioCaptureProviderError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)), description_(describe(kind_, message_)) {}

AudioCaptureProviderError AudioCaptureProviderError::configurationFailed(std::string message) {
  return {Kind::configurationFailed, std::move(message)};
}
AudioCaptureProviderError AudioCaptureProviderError::captureFailed(std::string underlying) {
  return {Kind::captureFailed, std::move(underlying)};
}
AudioCaptureProviderError AudioCaptureProviderError::permissionDenied(std::string message) {
  return {Kind::permissionDenied, std::move(message)};
}
// The kinds without a payload store an empty message, so two errors of such a kind compare equal.
AudioCaptureProviderError AudioCaptureProviderError::notAuthorized() { return {Kind::notAuthorized, {}}; }
AudioCaptureProviderError AudioCaptureProviderError::deviceNotAvailable() { return {Kind::deviceNotAvailable, {}}; }
AudioCaptureProviderError AudioCaptureProviderError::captureInProgress() { return {Kind::captureInProgress, {}}; }
AudioCaptureProviderError AudioCaptureProviderError::formatConversionFailed() {
  return {Kind::formatConversionFailed, {}};
}

// The views point at string literals and stay valid for the whole run.
std::string_view kindName(AudioCaptureProviderError::Kind kind) {
  using Kind = AudioCaptureProviderError::Kind;
  switch (kind) {
    case Kind::configurationFailed: return "configurationFailed";
    case Kind::captureFailed: return "captureFailed";
    case Kind::permissionDenied: return "permissionDenied";
    case Kind::notAuthorized: return "notAuthorized";
    case Kind::deviceNotAvailable: return "deviceNotAvailable";
    case Kind::captureInProgress: return "captureInProgress";
    case Kind::formatConversionFailed: return "formatConversionFailed";
  }
  // Reached only by a value outside the enumeration.
  return {};
}

}  // namespace mirel::audio
