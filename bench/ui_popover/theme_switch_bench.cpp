// What a change of the desktop's colour scheme costs until every open window
// has drawn a frame in the new palette: the popover's main view (browser
// with sessions, a picker's list open) and a second window of the same kind,
// as the settings window stands beside it. Offscreen platform; each
// iteration switches the scheme and renders both windows once.
// Target: under 100 ms.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QtQml/qqmlextensionplugin.h>

#include "../../tests/ui_popover/popover_fixture.h"
#include "support/offscreen_quick.h"
#include "ui/shared/qml_imports.h"
#include "ui/shared/theme.h"

Q_IMPORT_QML_PLUGIN(Mirel_SharedPlugin)
Q_IMPORT_QML_PLUGIN(Mirel_PopoverPlugin)

namespace {

using namespace mirel;

struct Windows {
  test::PopoverFixture first, second;
  std::unique_ptr<QQuickView> a, b;
};

std::unique_ptr<QQuickView> show(test::PopoverFixture& f) {
  for (int i = 0; i < 20; ++i) f.add("Meeting " + std::to_string(i), f.clock - std::chrono::minutes(i * 20), 80);
  auto& m = f.build();
  auto view = std::make_unique<QQuickView>();
  ui::shared::addImportPaths(*view->engine());
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  view->resize(500, 620);
  view->setInitialProperties({{"viewModel", QVariant::fromValue(static_cast<QObject*>(&m))}});
  view->setSource(QUrl("qrc:/qt/qml/Mirel/Popover/MenuBarView.qml"));
  view->show();
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return view;
}

Windows& windows() {
  static Windows* w = [] {
    test::offscreenApp();
    auto* made = new Windows;
    made->a = show(made->first);
    made->b = show(made->second);
    if (auto* picker = made->a->rootObject()->findChild<QQuickItem*>("modelPicker")) {
      if (auto* popup = picker->property("popup").value<QObject*>()) QMetaObject::invokeMethod(popup, "open");
    }
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return made;
  }();
  return *w;
}

void BM_SchemeSwitchRedrawsEveryWindow(benchmark::State& state) {
  auto& w = windows();
  bool dark = true;
  for (auto _ : state) {
    dark = !dark;
    ui::shared::Appearance::shared().setDark(dark);
    QCoreApplication::processEvents();
    // A grab renders the scene as it stands: the frame the user would see.
    QImage first = w.a->grabWindow();
    QImage second = w.b->grabWindow();
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(second);
  }
}
BENCHMARK(BM_SchemeSwitchRedrawsEveryWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same two grabs without a switch: what the switch itself adds.
void BM_RedrawWithoutSwitch(benchmark::State& state) {
  auto& w = windows();
  for (auto _ : state) {
    QCoreApplication::processEvents();
    QImage first = w.a->grabWindow();
    QImage second = w.b->grabWindow();
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(second);
  }
}
BENCHMARK(BM_RedrawWithoutSwitch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
