/*
 * Ends a stopped recording without background work: the session goes straight to completed and the
 * event bus tells listeners. The state is stored before the event is posted, so a listener that
 * reads the session back finds it finished. Nothing is left running after a call, so there is no
 * job to wait for.
 */
#include "speakers/session_post_processor.h"

#include "common/constants.h"

namespace mirel::speakers {

namespace {

class CompletingPostProcessor final : public SessionPostProcessor {
 public:
  CompletingPostProcessor(session::SessionStore& store, base::EventBus& bus, base::MainQueue& queue)
      : store_(store), bus_(bus), queue_(queue) {}
  void process(Job job) override {
    store_.updateProcessingState(job.sessionId, session::Session::ProcessingState::completed);
    bus_.post(common::Constants::sessionDidUpdate, job.sessionId);
  }
  void cancelProcessing(const base::Uuid& id) override {
    store_.updateProcessingState(id, session::Session::ProcessingState::none);
  }
  bool isProcessing(const base::Uuid&) const override { return false; }
  void whenIdle(std::function<void()> done) override { queue_.post(std::move(done)); }

 private:
  // Held by reference: the store, bus and queue must outlive this object.
  session::SessionStore& store_;
  base::EventBus& bus_;
  base::MainQueue& queue_;
};

}  // namespace

std::shared_ptr<SessionPostProcessor> makeCompletingPostProcessor(session::SessionStore& store, base::EventBus& bus,
                                                                  base::MainQueue& queue) {
  return std::make_shared<CompletingPostProcessor>(store, bus, queue);
}

}  // namespace mirel::speakers
