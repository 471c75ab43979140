#include "app/main_frame.h"

#include <QAction>
#include <QEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLayout>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QWindow>
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "dialogs/dialog_base.h"
#include "resources/images.h"
#include "resources/resource.h"
#include "resources/strings.h"
#include "view/zorv_cap_view.h"

namespace zorvcap {

namespace {
// Tool bar and status bar together take the 49 pixels the fitting allows.
constexpr int kToolBarHeight = 27;
constexpr int kStatusBarHeight = kBarsHeight - kToolBarHeight;
}  // namespace

CMainFrame::CMainFrame(ZorvLibrary& library, HostServices& host, AppCommandHandler appCommands)
    : m_library(library), m_host(host), m_appCommands(std::move(appCommands)) {
  setWindowTitle(kAppTitle);
  setWindowIcon(QIcon(AppIconImage()));
}

CMainFrame::~CMainFrame() { DestroyView(); }

void CMainFrame::DestroyView() {
  if (m_view == nullptr) return;
  CZorvCapView* view = m_view;
  m_view = nullptr;
  view->OnDestroy();  // closes the library while the view's window still exists
  delete view;
}

QAction* CMainFrame::Action(int id) const {
  auto it = m_actions.find(id);
  return it == m_actions.end() ? nullptr : it->second;
}

QAction* CMainFrame::MakeAction(int id, const QString& text) {
  if (QAction* existing = Action(id)) return existing;
  auto* action = new QAction(text, this);
  action->setProperty("commandId", id);
  action->setStatusTip(QString::fromStdString(CommandPrompt(id)));
  const std::string tip = CommandToolTip(id);
  if (!tip.empty()) action->setToolTip(QString::fromStdString(tip));
  connect(action, &QAction::triggered, this, [this, id] { Dispatch(id); });
  m_actions[id] = action;
  return action;
}

void CMainFrame::Dispatch(int id) {
  switch (id) {
    case ID_APP_EXIT: close(); return;
    case ID_APP_ABOUT:
    case ID_FILE_NEW:
    case ID_FILE_OPEN:
    case ID_FILE_SAVE:
    case ID_FILE_PRINT:
    case ID_FILE_PRINT_SETUP:
      if (m_appCommands) m_appCommands(id);
      return;
    default:
      if (m_view != nullptr) m_view->OnCommand(id);
      UpdateCommandUI();
  }
}

int CMainFrame::OnCreate() {
  for (const MenuPopup& popup : MainMenu()) {
    QMenu* menu = menuBar()->addMenu(QString::fromStdString(popup.title));
    for (const MenuItem& item : popup.items) {
      if (item.id == 0)
        menu->addSeparator();
      else
        menu->addAction(MakeAction(item.id, QString::fromStdString(item.text)));
    }
    connect(menu, &QMenu::aboutToShow, this, [this] { UpdateCommandUI(); });
  }

  auto* toolBar = new QToolBar(this);
  toolBar->setObjectName("toolbar59392");
  toolBar->setProperty("controlId", AFX_IDW_TOOLBAR);
  toolBar->setMovable(false);
  toolBar->setFloatable(false);
  toolBar->setIconSize(QSize(kButtonImageWidth, kButtonImageHeight));
  toolBar->setFixedHeight(kToolBarHeight);
  toolBar->setContextMenuPolicy(Qt::PreventContextMenu);
  for (int id : ToolBarButtons()) {
    if (id == 0) {
      toolBar->addSeparator();
      continue;
    }
    QAction* action = MakeAction(id, QString::fromStdString(CommandToolTip(id)));
    action->setIcon(QIcon(ToolBarImage(id)));
    // The button image belongs to the tool bar only: in a menu an icon
    // would also replace the check mark of a checked command.
    action->setIconVisibleInMenu(false);
    toolBar->addAction(action);
  }
  addToolBar(Qt::TopToolBarArea, toolBar);

  QStatusBar* status = statusBar();
  status->setObjectName("statusbar59393");
  status->setProperty("controlId", AFX_IDW_STATUS_BAR);
  status->setSizeGripEnabled(false);
  status->setFixedHeight(kStatusBarHeight);
  status->showMessage(kIdleMessage);
  // After a fly-by prompt the pane shows the idle text again.
  connect(status, &QStatusBar::messageChanged, this, [status](const QString& text) {
    if (text.isEmpty()) status->showMessage(kIdleMessage);
  });

  // The framework's accelerators that have handlers here.
  const std::pair<QKeySequence, int> accelerators[] = {
      {QKeySequence(Qt::CTRL | Qt::Key_N), ID_FILE_NEW},
      {QKeySequence(Qt::CTRL | Qt::Key_O), ID_FILE_OPEN},
      {QKeySequence(Qt::CTRL | Qt::Key_S), ID_FILE_SAVE},
      {QKeySequence(Qt::CTRL | Qt::Key_P), ID_FILE_PRINT},
  };
  for (const auto& [keys, id] : accelerators) {
    auto* action = new QAction(this);
    action->setShortcut(keys);
    action->setShortcutContext(Qt::WindowShortcut);
    connect(action, &QAction::triggered, this, [this, id = id] { Dispatch(id); });
    addAction(action);
  }

  m_view = new CZorvCapView(m_library, m_host, *this, this);
  setCentralWidget(m_view);
  m_view->setFocus();
  if (m_view->OnCreate() != 0) return -1;
  UpdateCommandUI();
  return 0;
}

void CMainFrame::UpdateCommandUI() {
  if (m_view == nullptr) return;
  for (auto& [id, action] : m_actions) {
    CommandState state = m_view->QueryCommand(id);
    action->setEnabled(state.enabled);
    action->setCheckable(state.checkable);
    if (state.checkable) action->setChecked(state.checked);
  }
}

// ---- ViewHost ----------------------------------------------------------------------

HWND CMainFrame::ViewWindow() {
  // Only an X11 window id means anything to the library; other platforms
  // (offscreen) hand out ids that are not windows.
  if (m_view == nullptr || QGuiApplication::platformName() != "xcb") return 0;
  return static_cast<HWND>(m_view->winId());
}

void CMainFrame::ViewClientSize(int* width, int* height) {
  *width = m_view != nullptr ? m_view->width() : 0;
  *height = m_view != nullptr ? m_view->height() : 0;
}

double CMainFrame::DevicePixelRatio() { return m_view != nullptr ? m_view->devicePixelRatioF() : devicePixelRatioF(); }

WindowRect CMainFrame::FrameWindowRect() {
  // The window manager's decoration, as it reports it (_NET_FRAME_EXTENTS)
  // or as the window tree shows it; none before the frame is mapped.
  const QRect r = geometry();
  const QMargins m = isVisible() && windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
  return {r.left() - m.left(), r.top() - m.top(), r.left() + r.width() + m.right(), r.top() + r.height() + m.bottom()};
}

WindowRect CMainFrame::FrameClientRect() {
  // The client area holds the bars and the view; the menu bar is outside it,
  // with the height it has at the frame's width (it may wrap).
  const int menu = menuBar()->isVisible() ? menuBar()->height() : menuBar()->sizeHint().height();
  return {0, 0, width(), height() - menu};
}

void CMainFrame::ResizeFrame(int width, int height, int barsHeight) {
  if (m_view == nullptr) return;
  // What the view asked for, in the view's terms: its own size. Borders and
  // bars get the room they take now, whatever the view allowed for them.
  m_fitView = QSize(std::max(1, width - m_view->m_nFrameExtraWidth),
                    std::max(1, height - m_view->m_nFrameExtraHeight - barsHeight));
  m_fitRetries = 0;
  ApplyFit();
}

void CMainFrame::ApplyFit() {
  if (m_view == nullptr || !m_fitView.isValid()) return;
  const QSize frame = size() + (m_fitView - m_view->size());
  if (isVisible() && frame != size()) {
    // The corner to keep: where it is, moved onto the screen's free area.
    QPoint corner = frameGeometry().topLeft();
    if (QScreen* s = screen()) {
      const QRect free = s->availableGeometry();
      corner.setX(std::clamp(corner.x(), free.left(), std::max(free.left(), free.right() - 100)));
      corner.setY(std::clamp(corner.y(), free.top(), std::max(free.top(), free.bottom() - 100)));
    }
    m_fitTopLeft = corner;
    m_fitTopLeftAge.start();
  }
  m_applying = true;
  resize(frame);
  // The view hears of its new size before this returns, as the fitting
  // expects; Qt may still be inside show() and would send it later.
  if (layout() != nullptr) layout()->activate();
  m_applying = false;
  m_fitFrame = size();
  m_view->DeliverSize();
}

void CMainFrame::KeepTopLeft() {
  if (!m_fitTopLeftAge.isValid()) return;
  if (m_fitTopLeftAge.hasExpired(kKeepTopLeftMs)) {
    m_fitTopLeftAge.invalidate();
    return;
  }
  // Within a pixel is the same corner, rounded through device pixels.
  const QPoint now = frameGeometry().topLeft();
  if (std::abs(now.x() - m_fitTopLeft.x()) > 1 || std::abs(now.y() - m_fitTopLeft.y()) > 1) move(m_fitTopLeft);
}

void CMainFrame::CheckBorders() {
  if (m_view == nullptr) return;
  const WindowRect w = FrameWindowRect();
  const WindowRect c = FrameClientRect();
  const bool changed = w.Width() - c.Width() != m_bordersWidth || w.Height() - c.Height() != m_bordersHeight;
  if (changed) {
    m_bordersWidth = w.Width() - c.Width();
    m_bordersHeight = w.Height() - c.Height();
    m_view->RemeasureFrameBorders();
  }
  // Borders that changed after the fit, or a scale factor with fractions
  // (the window system rounds the frame's edges in device pixels, which may
  // cost the view a pixel): fit again, a few times at most.
  if (m_fitView.isValid() && m_view->size() != m_fitView && m_fitRetries < kMaxFitRetries) {
    ++m_fitRetries;
    ApplyFit();
  }
}

bool CMainFrame::event(QEvent* event) {
  const bool handled = QMainWindow::event(event);
  switch (event->type()) {
    case QEvent::Resize:
      // A size the last fit did not give: the user's (or the window
      // manager's) from now on, kept when the borders change.
      // Within a pixel it is the fit, rounded through device pixels.
      if (!m_applying && m_fitView.isValid() && (std::abs(width() - m_fitFrame.width()) > 1 ||
                                                 std::abs(height() - m_fitFrame.height()) > 1))
        m_fitView = QSize();
      [[fallthrough]];
    case QEvent::Move:
      if (event->type() == QEvent::Move) QTimer::singleShot(0, this, [this] { KeepTopLeft(); });
      [[fallthrough]];
    case QEvent::Show:
    case QEvent::LayoutRequest:
    case QEvent::WindowStateChange:
      // After Qt has taken the new geometry and margins in.
      QTimer::singleShot(0, this, [this] { CheckBorders(); });
      break;
    default:
      break;
  }
  return handled;
}

bool CMainFrame::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
  // A window manager announces its decoration with a property
  // (_NET_FRAME_EXTENTS), which reaches Qt as no event of its own.
  constexpr uint8_t kXcbPropertyNotify = 28;
  if (eventType == "xcb_generic_event_t" && (static_cast<const uint8_t*>(message)[0] & 0x7f) == kXcbPropertyNotify)
    QTimer::singleShot(0, this, [this] { CheckBorders(); });
  return QMainWindow::nativeEvent(eventType, message, result);
}

void CMainFrame::SetStatusText(const std::string& text) {
  statusBar()->showMessage(QString::fromStdString(text));
  statusBar()->repaint();
}

void CMainFrame::SetTimer(int id, int periodMs) {
  if (m_view != nullptr) m_view->StartWindowTimer(id, periodMs);
}

void CMainFrame::KillTimer(int id) {
  if (m_view != nullptr) m_view->StopWindowTimer(id);
}

void CMainFrame::InvalidateView() {
  if (m_view != nullptr) m_view->update();
}

int CMainFrame::RunModal(CDialogBase& dialog) {
  const int result = dialog.DoModal();
  if (m_view != nullptr) m_view->setFocus();
  return result;
}

void CMainFrame::CommandStateChanged() { UpdateCommandUI(); }

}  // namespace zorvcap
