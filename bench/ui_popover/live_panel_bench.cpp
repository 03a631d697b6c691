// What the session views cost the main thread. A two-hour live transcript
// (1,440 segments, one every five seconds) gets one more segment: the
// store's append alone, then the whole step with the live panel's view
// model and its QML view laid out and drawn offscreen (the target is under
// 16 ms). And one player tick seen by a shown playback bar (under 1 ms).
#include <benchmark/benchmark.h>

#include <QQuickItem>
#include <QQuickView>
#include <QtQml/qqmlextensionplugin.h>

#include "../../tests/ui_popover/session_fixture.h"
#include "support/offscreen_quick.h"
#include "ui/shared/qml_imports.h"

Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_PopoverPlugin)

namespace {

using namespace mirel;
constexpr int kSegments = 1440;

session::TranscriptSegment line(int k) {
  session::TranscriptSegment seg;
  seg.id = base::Uuid::random();
  seg.startTime = k * 5.0;
  seg.endTime = seg.startTime + 5.0;
  seg.text = "we went through the plan for the next release and agreed on owners " + std::to_string(k);
  return seg;
}

struct Live {
  test::SessionFixture f;
  base::Uuid id;
  std::unique_ptr<QQuickView> view;

  explicit Live(bool withView, bool withQml = true) {
    test::offscreenApp();
    auto s = f.store->createSession("Two hours", session::AudioSource::microphone);
    id = s.id;
    std::vector<session::TranscriptSegment> segments;
    for (int k = 0; k < kSegments; ++k) segments.push_back(line(k));
    f.store->replaceSegments(id, segments);
    if (!withView) return;
    f.transcript->segments.set(segments);
    f.transcript->sessionId.set(id);
    f.transcript->isListening.set(true);
    auto& m = f.build();
    if (!withQml) return;
    view = std::make_unique<QQuickView>();
    ui::shared::addImportPaths(*view->engine());
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->resize(500, 500);
    view->setInitialProperties({{"viewModel", QVariant::fromValue(static_cast<QObject*>(&m))}});
    view->setSource(QUrl("qrc:/qt/qml/Mirel/Popover/MenuBarView.qml"));
    view->show();
    view->grabWindow();
  }
};

void BM_StoreAppendAlone(benchmark::State& state) {
  Live live(false);
  int k = kSegments;
  for (auto _ : state) live.f.store->appendSegment(live.id, line(k++));
}
BENCHMARK(BM_StoreAppendAlone)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_AppendedSegmentThroughTheLivePanel(benchmark::State& state) {
  Live live(true);
  int k = kSegments;
  for (auto _ : state) {
    auto seg = line(k++);
    live.f.store->appendSegment(live.id, seg);
    live.f.transcript->appendSegment(seg);
    live.view->grabWindow();  // polish, layout and one frame
  }
}
BENCHMARK(BM_AppendedSegmentThroughTheLivePanel)->Unit(benchmark::kMillisecond)->Iterations(200);

// The same step without the store's own work (its file write): the clock
// runs while the views handle the store's change signals (a probe connected
// before them starts it, one connected after them stops it), while the
// transcript state takes the segment, and while the frame is drawn.
void BM_AppendedSegmentViewsOnly(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point started;
  Clock::duration spent{};
  auto live = std::make_unique<Live>(true, false);
  base::ScopedConnection before = live->f.store->sessionsChanged.connect([&] { started = Clock::now(); });
  live->f.model.reset();
  auto& m = live->f.build();
  base::ScopedConnection after = live->f.store->sessionsChanged.connect([&] { spent += Clock::now() - started; });
  live->view = std::make_unique<QQuickView>();
  ui::shared::addImportPaths(*live->view->engine());
  live->view->setResizeMode(QQuickView::SizeRootObjectToView);
  live->view->resize(500, 500);
  live->view->setInitialProperties({{"viewModel", QVariant::fromValue(static_cast<QObject*>(&m))}});
  live->view->setSource(QUrl("qrc:/qt/qml/Mirel/Popover/MenuBarView.qml"));
  live->view->show();
  live->view->grabWindow();
  int k = kSegments;
  for (auto _ : state) {
    auto seg = line(k++);
    spent = {};
    live->f.store->appendSegment(live->id, seg);
    const auto t0 = Clock::now();
    live->f.transcript->appendSegment(seg);
    live->view->grabWindow();
    spent += Clock::now() - t0;
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
  }
}
BENCHMARK(BM_AppendedSegmentViewsOnly)->Unit(benchmark::kMillisecond)->Iterations(200)->UseManualTime();

void BM_AppendedSegmentWithoutDrawing(benchmark::State& state) {
  Live live(true);
  int k = kSegments;
  for (auto _ : state) {
    auto seg = line(k++);
    live.f.store->appendSegment(live.id, seg);
    live.f.transcript->appendSegment(seg);
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_AppendedSegmentWithoutDrawing)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_AppendedSegmentViewModelOnly(benchmark::State& state) {
  Live live(true, false);
  int k = kSegments;
  for (auto _ : state) {
    auto seg = line(k++);
    live.f.store->appendSegment(live.id, seg);
    live.f.transcript->appendSegment(seg);
  }
}
BENCHMARK(BM_AppendedSegmentViewModelOnly)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_DrawingAlone(benchmark::State& state) {
  Live live(true);
  for (auto _ : state) live.view->grabWindow();
}
BENCHMARK(BM_DrawingAlone)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_PlayerTickOnAShownBar(benchmark::State& state) {
  test::offscreenApp();
  test::SessionFixture f;
  auto s = f.stored("Played", session::Session::ProcessingState::completed, "words", "/tmp/none.m4a");
  auto& m = f.build();
  QQuickView view;
  ui::shared::addImportPaths(*view.engine());
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.resize(500, 500);
  view.setInitialProperties({{"viewModel", QVariant::fromValue(static_cast<QObject*>(&m))}});
  view.setSource(QUrl("qrc:/qt/qml/Mirel/Popover/MenuBarView.qml"));
  view.show();
  m.setSelectedSession(s);
  QCoreApplication::processEvents();
  for (auto _ : state) {
    // What the 0.1-second position timer does to the views: one change signal.
    f.player->currentTimeChanged.emit();
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_PlayerTickOnAShownBar)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
