/*
 * Runs the application's start-up, shutdown and command dispatch, and implements the document's
 * open and save. InitInstance first refuses to start beside another capture window. It then
 * prepares the document from the command line, and finally builds and shows the main frame, whose
 * commands come back into OnCommand through a callback. ExitInstance destroys the view before the
 * frame. It does nothing once the frame is gone, so the destructor's call after an explicit one is
 * harmless.
 */
#include "app/zorv_cap_app.h"

#include <QFile>
#include <QFileDialog>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <string>

#include "app/main_frame.h"
#include "dialogs/about_dlg.h"
#include "resources/resource.h"
#include "resources/strings.h"
#include "view/host_services.h"

namespace zorvcap {

// Only the file's existence is checked; nothing is read from it.
bool CZorvCapDoc::OnOpenDocument(const QString& path) { return QFile::exists(path); }

bool CZorvCapDoc::OnSaveDocument(const QString& path) {
  QFile file(path);
  // WriteOnly with Truncate empties any existing file, and the QFile closes when it goes out of
  // scope, so a successful save leaves a zero-byte file.
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

CZorvCapApp::CZorvCapApp(ZorvLibrary& library, HostServices& host) : m_library(library), m_host(host) {}

CZorvCapApp::~CZorvCapApp() { ExitInstance(); }

CZorvCapApp::Start CZorvCapApp::InitInstance(const QStringList& arguments) {
  // Another capture program's window, by any of its titles.
  if (m_host.FindWindowA(nullptr, kAppTitle) != 0) return Start::AnotherInstance;
  // The titles checked are kAppTitle followed by " - VideoCapture1" through " - VideoCapture10";
  // the first match stops start-up.
  for (int n = 1; n <= 10; ++n) {
    const std::string title = std::string(kAppTitle) + " - VideoCapture" + std::to_string(n);
    if (m_host.FindWindowA(nullptr, title.c_str()) != 0) return Start::AnotherInstance;
  }

  // The document: a file named on the command line is opened, otherwise a new one.
  QString documentPath;
  for (const QString& argument : arguments) {
    // Each argument not starting with '-' overwrites the path, so the last one wins: "a.zcd -x
    // b.zcd" opens b.zcd.
    if (!argument.startsWith('-')) documentPath = argument;
  }
  const bool documentReady =
      documentPath.isEmpty() ? m_document.OnNewDocument() : m_document.OnOpenDocument(documentPath);
  if (!documentReady) return Start::Failed;

  // The callback captures `this`; the frame is owned by the app and is destroyed no later than the
  // app's destructor.
  m_frame = std::make_unique<CMainFrame>(m_library, m_host, [this](int id) { OnCommand(id); });
  // A nonzero OnCreate result is a failure; the half-built frame is destroyed, so MainFrame() then
  // returns null.
  if (m_frame->OnCreate() != 0) {
    m_frame.reset();
    return Start::Failed;
  }
  m_frame->show();
  m_frame->setWindowTitle(kAppTitle);
  return Start::Running;
}

void CZorvCapApp::ExitInstance() {
  if (!m_frame) return;
  // DestroyView runs while the frame still exists; the reset afterwards makes every later call
  // return at once.
  m_frame->DestroyView();
  m_frame.reset();
}

void CZorvCapApp::OnCommand(int id) {
  switch (id) {
    case ID_APP_ABOUT: OnAppAbout(); break;
    case ID_FILE_NEW: m_document.OnNewDocument(); break;
    case ID_FILE_OPEN: {
      QString path = QFileDialog::getOpenFileName(m_frame.get());
      if (!path.isEmpty()) m_document.OnOpenDocument(path);
      break;
    }
    case ID_FILE_SAVE: {
      QString path = QFileDialog::getSaveFileName(m_frame.get(), QString(), "ZorvCa");
      if (!path.isEmpty()) m_document.OnSaveDocument(path);
      break;
    }
    case ID_FILE_PRINT:
    // Print and Print Setup both open the same print dialog.
    case ID_FILE_PRINT_SETUP: OnFilePrint(); break;
    default: break;
  }
}

void CZorvCapApp::OnAppAbout() {
  CAboutDlg about(m_frame.get());
  about.DoModal();
}

void CZorvCapApp::OnFilePrint() {
  // The view's drawing is empty: a printed page stays blank.
  QPrinter printer;
  QPrintDialog dialog(&printer, m_frame.get());
  if (dialog.exec() != QDialog::Accepted) return;
  QPainter painter(&printer);
  painter.end();
}

}  // namespace zorvcap
