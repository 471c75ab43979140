// CZorvCapApp: the application object. Start-up refuses to run beside another
// capture window, then builds the single document, the main frame and the view.
#pragma once

#include <QStringList>
#include <memory>

#include "app/zorv_cap_doc.h"

namespace zorvcap {

class CMainFrame;
class HostServices;
class ZorvLibrary;

class CZorvCapApp {
 public:
  enum class Start {
    Running,          // the main window is up
    Failed,           // command-line processing failed
    AnotherInstance,  // another capture window exists: end with exit code 0
  };

  CZorvCapApp(ZorvLibrary& library, HostServices& host);
  ~CZorvCapApp();

  // `arguments` without the program name.
  Start InitInstance(const QStringList& arguments);
  // Closes the view (and with it the library) and the main frame.
  void ExitInstance();
  CMainFrame* MainFrame() const { return m_frame.get(); }
  void OnCommand(int id);

 private:
  void OnAppAbout();
  void OnFilePrint();

  ZorvLibrary& m_library;
  HostServices& m_host;
  CZorvCapDoc m_document;
  std::unique_ptr<CMainFrame> m_frame;
};

}  // namespace zorvcap
