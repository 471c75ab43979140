// CMainFrame: the main window. It owns the menu, the tool bar, the status bar
// with its one message pane, and the view; it is the view's ViewHost.
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPoint>
#include <QSize>
#include <functional>
#include <map>

#include "view/view_host.h"

class QAction;

namespace zorvcap {

class CZorvCapView;
class HostServices;
class ZorvLibrary;

class CMainFrame : public QMainWindow, public ViewHost {
  Q_OBJECT
 public:
  // Commands the application object handles (About, New, Open, Save, Print).
  using AppCommandHandler = std::function<void(int id)>;

  CMainFrame(ZorvLibrary& library, HostServices& host, AppCommandHandler appCommands);
  ~CMainFrame() override;

  // Builds menu, bars and view, and runs the view's creation; 0 or -1.
  int OnCreate();
  CZorvCapView* View() const { return m_view; }
  QAction* Action(int id) const;
  // Sets every command's enabled and checked state from the view.
  void UpdateCommandUI();
  // Ends the view before the window it lives in goes away.
  void DestroyView();

  // ViewHost
  HWND ViewWindow() override;
  void ViewClientSize(int* width, int* height) override;
  double DevicePixelRatio() override;
  WindowRect FrameWindowRect() override;
  WindowRect FrameClientRect() override;
  void ResizeFrame(int width, int height, int barsHeight) override;
  void SetStatusText(const std::string& text) override;
  void SetTimer(int id, int periodMs) override;
  void KillTimer(int id) override;
  void InvalidateView() override;
  int RunModal(CDialogBase& dialog) override;
  void CommandStateChanged() override;

 protected:
  bool event(QEvent* event) override;
  bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  // Gives the view the size of the last fit, with the room the bars and the
  // frame's borders take now.
  void ApplyFit();
  // Tells the view when the frame's borders changed (a window manager
  // decorated the frame, the menu bar wrapped) and fits again.
  void CheckBorders();
  // Puts the frame's top-left corner back where it was before the last fit,
  // on screen: some window managers (fvwm) keep a growing window's centre.
  void KeepTopLeft();
  QAction* MakeAction(int id, const QString& text);
  void Dispatch(int id);

  ZorvLibrary& m_library;
  HostServices& m_host;
  AppCommandHandler m_appCommands;
  CZorvCapView* m_view = nullptr;
  std::map<int, QAction*> m_actions;
  QSize m_fitView;        // the view's size the last fit asked for; invalid once the user resized
  QSize m_fitFrame;       // the frame's size that fit gave
  bool m_applying = false;
  static constexpr int kMaxFitRetries = 3;
  int m_fitRetries = 0;
  int m_bordersWidth = -1, m_bordersHeight = -1;  // frame extras last seen
  QPoint m_fitTopLeft;          // the frame's top-left corner a fit keeps
  QElapsedTimer m_fitTopLeftAge;  // invalid: no corner to keep
  static constexpr int kKeepTopLeftMs = 1500;  // a window manager's move after that is the user's
};

}  // namespace zorvcap
