#pragma once
// A store over given sessions, real audio files, and waiting for work that
// comes back through the manual main queue.
#include <functional>
#include <vector>

#include "session_test_support.h"

namespace mirel::session::testing_support {

// A bare session: id, name, createdAt = updatedAt = dateAt(seconds).
Session makeSession(std::string name, double seconds = 0);

class QueryStoreTest : public StoreTest {
 protected:
  // Writes the sessions' files, then loads a store over them (newest first).
  std::unique_ptr<SessionStore> storeWith(const std::vector<Session>& sessions);
  // Ids of the sessions, in order.
  static std::vector<base::Uuid> ids(const std::vector<Session>& sessions);
  // Runs the main queue until `done` holds (work comes back from the pool).
  void pumpUntil(const std::function<bool()>& done);
};

// A 16 kHz mono 16-bit WAV of a 440 Hz tone, `sampleCount` samples long.
void writeWav16k(const std::filesystem::path& file, std::size_t sampleCount);
// A 16-bit mono WAV at `rate` holding `frames` frames of a tone.
void writeWav(const std::filesystem::path& file, int rate, std::size_t frames);

}  // namespace mirel::session::testing_support
