// ZorvCap: shows a capture card's live picture, records AVI files and grabs
// still frames through libQelapi.so.
#include <QApplication>
#include <QByteArray>
#include <cstdio>

#include "app/real_services.h"
#include "app/zorv_cap_app.h"
#include "resources/strings.h"
#include "view/host_services.h"
#include "view/zorv_library.h"

int main(int argc, char** argv) {
  // The library's video window is an X11 child of the view, so the view must
  // be an X11 window: use xcb (XWayland on a Wayland desktop) unless told otherwise.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
      std::fprintf(stderr, "ZorvCap needs an X display (XWayland on a Wayland desktop), and DISPLAY is not set.\n");
      return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
  }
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
    QStringList arguments = application.arguments();
    arguments.removeFirst();
    switch (app.InitInstance(arguments)) {
      case zorvcap::CZorvCapApp::Start::AnotherInstance: exitCode = 0; break;
      case zorvcap::CZorvCapApp::Start::Failed: exitCode = 1; break;
      case zorvcap::CZorvCapApp::Start::Running:
        exitCode = application.exec();
        app.ExitInstance();
        break;
    }
  }
  zorvcap::RemoveQtProviders();
  return exitCode;
}
