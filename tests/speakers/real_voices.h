#pragma once
// The real speaker models converted at build time and the flite
// conversations with their known turns, and diarization error scoring.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/speaker_id.h"
#include "session/speaker_segment.h"

namespace mirel::test {

// build/.../models/speakers-real: segmentation.onnx, embedding.onnx.
std::filesystem::path realSpeakerModels();
// build/.../fixtures/voices: the conversations and profile samples.
std::filesystem::path realVoices();

struct Turn {
  double start = 0;  // seconds
  double end = 0;
  std::string voice;
};

// 16 kHz float32 samples of `name`.f32; throws when missing or empty.
std::vector<float> readVoiceSamples(const std::string& name);
// The turns of `name`.turns.
std::vector<Turn> readTurns(const std::string& name);

struct DiarizationScore {
  double errorRate = 0;  // (missed + false alarm + confusion) / reference speech
  double missed = 0;     // seconds of reference speech not covered
  double falseAlarm = 0;
  double confusion = 0;
  double referenceSpeech = 0;
  // The best one-to-one mapping of hypothesis speakers to voices.
  std::map<common::SpeakerId, std::string> mapping;
  // Per reference turn, the share of its frames in which the speaker mapped
  // to its voice speaks: a turn given to another speaker is near 0.
  std::vector<double> turnShares;
};

// Diarization error on 10 ms frames, with the best mapping and no collar;
// overlapping speech counts once per speaker.
DiarizationScore scoreDiarization(const std::vector<Turn>& reference,
                                  const std::vector<session::SpeakerSegment>& hypothesis);

}  // namespace mirel::test
