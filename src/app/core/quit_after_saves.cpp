// A quit asked for while audio is still on its way to disk. Quitting ends
// the main loop, and with it every report the audio writer posts there, so
// the loop keeps running until the writer is done ("Finalizing...", at most
// a minute). Audio a full disk refused and no journal holds would be lost:
// the user chooses between waiting for space and quitting anyway.
#include <algorithm>
#include <cstdio>

#include "app/core/app_delegate.h"
#include "app/core/recording_journal_slot.h"
#include "base/weak_closure.h"

namespace mirel::app {

namespace {
// An hour of audio encodes in well under this on a slow machine.
constexpr std::chrono::milliseconds kQuitWaitForAudio{60'000};
// How often space is looked for while the user waits for it.
constexpr std::chrono::milliseconds kSpaceCheckInterval{1'000};

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}
}  // namespace

std::chrono::milliseconds AppDelegate::quitWaitLeft() const {
  if (quitWithoutWaiting_) return std::chrono::milliseconds(0);
  if (!quitNow_) return kQuitWaitForAudio;
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quitAsked_);
  return std::max(std::chrono::milliseconds(0), kQuitWaitForAudio - waited);
}

double AppDelegate::unsavedAudioSeconds() const {
  // What a journal on disk holds comes back at the next start; the rest of a
  // save the disk refused, or of a recording whose journal stopped, lives
  // only in this process.
  const auto beyondJournal = [](std::size_t samples, const std::shared_ptr<RecordingJournalSlot>& journal) {
    const std::size_t kept = journal ? static_cast<std::size_t>(journal->onDisk.load()) : 0;
    return samples > kept ? samples - kept : 0;
  };
  std::size_t lost = 0;
  for (const auto& pending : pendingAudioSaves_) lost += beyondJournal(pending.samples->size(), pending.journal);
  if (recordingState_ == RecordingState::recording && journal_ && journal_->stopped)
    lost += beyondJournal(allAudioSamples_.size(), journal_);
  return static_cast<double>(lost) / PendingAudio::kSampleRate;
}

void AppDelegate::requestQuit(std::function<void()> quitNow) {
  if (quitEnded_) return;
  if (quitNow_) {
    logger_.info("Quit asked again while waiting: quitting now");
    quitWithoutWaiting();
    return;
  }
  quitNow_ = std::move(quitNow);
  quitAsked_ = std::chrono::steady_clock::now();
  continueQuit();
}

void AppDelegate::continueQuit() {
  if (!quitNow_ || quitEnded_) return;
  if (!audioSavesInFlight_.empty()) {
    if (quitWait_ == QuitWait::none) {
      logger_.info("Finalizing: waiting for the audio of %ld sessions before quitting",
                   static_cast<long>(audioSavesInFlight_.size()));
      quitTimer_ = queue_.scheduleTimer(quitWaitLeft(), false, base::weakly(weak_from_this(), [](AppDelegate& d) {
                                          d.quitTimer_ = base::MainQueue::kNoTimer;
                                          d.logger_.error("Quit did not wait longer for the audio writer");
                                          d.endRunForQuit();
                                        }));
      setQuitWait(QuitWait::finalizing);
    }
    return;
  }
  const double unsaved = unsavedAudioSeconds();
  if (unsaved > 0 && quitWait_ == QuitWait::waitingForSpace) return;  // the space checks go on
  if (unsaved > 0 && quitWait_ != QuitWait::askingAboutFullDisk) {
    if (quitTimer_ != base::MainQueue::kNoTimer) {
      queue_.cancelTimer(std::exchange(quitTimer_, base::MainQueue::kNoTimer));
    }
    setQuitWait(QuitWait::askingAboutFullDisk);
    const std::string seconds = secondsText(unsaved);
    logger_.error("Quit asked with %s s of recorded audio the full disk refused", seconds);
    audio::AlertRequest request;
    request.style = audio::AlertRequest::Style::warning;
    request.message = "Recording Not Saved Yet";
    request.informativeText = seconds + " s of recorded audio could not be saved because the disk is full. "
                              "Free some space and Mirel saves it, then quits. If you quit now, this audio is lost.";
    request.buttons = {"Wait for Space", "Quit Anyway"};
    // Closing the box must not lose the audio.
    request.cancelButton = 0;
    alertPresenter_->show(request, base::weakly(weak_from_this(), [](AppDelegate& d, std::size_t answer) {
                            if (!d.quitNow_ || d.quitEnded_) return;  // space came back meanwhile
                            if (answer == 1) {
                              d.quitWithoutWaiting();
                              return;
                            }
                            d.logger_.info("Waiting for disk space before quitting");
                            d.setQuitWait(QuitWait::waitingForSpace);
                            auto check = base::weakly(d.weak_from_this(), [](AppDelegate& d) {
                              d.retryFailedSaves();
                              d.continueQuit();
                            });
                            d.quitTimer_ = d.queue_.scheduleTimer(kSpaceCheckInterval, true, std::move(check));
                            d.continueQuit();
                          }));
    return;
  }
  if (unsaved > 0) return;  // the question is still up
  // Waiting for space, the sessions' own files are waited for too.
  if (quitWait_ == QuitWait::waitingForSpace && sessionStore_.hasUnsavedSessions()) return;
  endRunForQuit();
}

void AppDelegate::quitWithoutWaiting() {
  if (!quitNow_ || quitEnded_) return;
  quitWithoutWaiting_ = true;
  endRunForQuit();
}

void AppDelegate::setQuitWait(QuitWait wait) {
  if (quitWait_ == wait) return;
  quitWait_ = wait;
  if (quitWaitChanged) quitWaitChanged(wait, unsavedAudioSeconds());
  // The user sees what quit waits on where they asked for it.
  if (wait != QuitWait::none && popover_) popover_->showPopover();
}

void AppDelegate::endRunForQuit() {
  if (quitTimer_ != base::MainQueue::kNoTimer) queue_.cancelTimer(std::exchange(quitTimer_, base::MainQueue::kNoTimer));
  quitEnded_ = true;
  auto quitNow = std::exchange(quitNow_, [] {});
  logger_.info("Finalizing done after %ld ms",
               static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - quitAsked_).count()));
  if (quitNow) quitNow();
}

}  // namespace mirel::app
