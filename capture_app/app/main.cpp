// ZorvCap: shows a capture card's live picture, records AVI files and grabs
// still frames through libQelapi.so.
#include <QApplication>
#include <QByteArray>
#include <cstdio>

#include "app/exit_signals.h"
#include "app/main_frame.h"
#include "app/real_services.h"
#include "app/zorv_cap_app.h"
#include "platform/display/desktop.h"
#include "resources/strings.h"
#include "view/host_services.h"
#include "view/zorv_library.h"

namespace {

// The library's video window is an X11 child of the view, so the view must
// be an X11 window: xcb (XWayland on a Wayland desktop), also when the
// desktop asks Qt for Wayland. Other platforms (offscreen) are left as asked.
// False after saying why when no X display can be opened.
bool ChooseX11Platform() {
  const QByteArray asked = qgetenv("QT_QPA_PLATFORM");
  const QByteArray first = asked.split(';').first().split(':').first().trimmed();
  if (!first.isEmpty() && first != "xcb" && !first.startsWith("wayland")) return true;
  const QByteArray display = qgetenv("DISPLAY");
  if (first.startsWith("wayland"))
    std::fprintf(stderr,
                 "ZorvCap: QT_QPA_PLATFORM=%s asks for Wayland, but the video window needs X11: using xcb "
                 "(XWayland) on DISPLAY=%s\n",
                 asked.constData(), display.isEmpty() ? "(not set)" : display.constData());
  if (display.isEmpty()) {
    std::fprintf(stderr,
                 "ZorvCap: no X display: DISPLAY is not set. ZorvCap needs an X server (XWayland on a Wayland "
                 "desktop); zorvcap-cli records without one.\n");
    return false;
  }
  if (!platform::display::XDisplayOpens()) {
    std::fprintf(stderr,
                 "ZorvCap: cannot open the X display '%s' (DISPLAY). ZorvCap needs an X server (XWayland on a "
                 "Wayland desktop); zorvcap-cli records without one.\n",
                 display.constData());
    return false;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!ChooseX11Platform()) return 1;
  // Only the view needs a native window; menu and bars stay Qt's own.
  QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
  QCoreApplication::setOrganizationName(zorvcap::kRegistryKey);
  QCoreApplication::setApplicationName(zorvcap::kAppTitle);
  QApplication application(argc, argv);

  auto library = zorvcap::MakeQelapiLibrary();
  auto host = zorvcap::MakePlatformHost();
  zorvcap::InstallQtProviders();
  zorvcap::RegisterMediaHost();
  int exitCode = 0;
  {
    zorvcap::CZorvCapApp app(*library, *host);
    zorvcap::RouteDeviceLoss(&app);
    QStringList arguments = application.arguments();
    arguments.removeFirst();
    switch (app.InitInstance(arguments)) {
      case zorvcap::CZorvCapApp::Start::AnotherInstance: exitCode = 0; break;
      case zorvcap::CZorvCapApp::Start::Failed: exitCode = 1; break;
      case zorvcap::CZorvCapApp::Start::Running:
        // As File > Exit (whose command closes the frame).
        zorvcap::EndOnExitSignals([&app] {
          if (app.MainFrame() != nullptr) app.MainFrame()->close();
        });
        exitCode = application.exec();
        app.ExitInstance();
        break;
    }
    zorvcap::RouteDeviceLoss(nullptr);
  }
  zorvcap::RemoveQtProviders();
  return exitCode;
}
