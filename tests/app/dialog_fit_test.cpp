// Every text of every dialog fits its control, on the xcb platform under a
// private Xvfb at the dpi the test's environment gives Qt (QT_FONT_DPI, with
// or without Qt's scaling). The room a text needs is measured with the
// dialog's own font and the style's own parts (check box indicator, combo
// box arrow, button margins).
//
// ZORV_TEST_FONT_DPI: the dpi the fonts must be rendered at (guards against
// an environment that silently tests 96 twice).
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "dialogs/about_dlg.h"
#include "dialogs/capture_setup_dlg.h"
#include "dialogs/color_setup_dlg.h"
#include "dialogs/video_source_dlg.h"
#include "recording_stand_ins.h"
#include "xvfb.h"

namespace zorvcap::testing {
namespace {

QString Plain(QString text) { return text.remove('&'); }

// What does not fit, one line per text; empty when everything does.
std::string Misfits(CDialogBase& dialog) {
  std::string out;
  QStyle* style = dialog.style();
  auto report = [&](const QWidget* w, const QString& text, int need, int have, const char* what) {
    if (need > have)
      out += dialog.windowTitle().toStdString() + ": \"" + text.toStdString() + "\" needs " + std::to_string(need) +
             " px " + what + ", has " + std::to_string(have) + " (" + w->metaObject()->className() + ")\n";
  };
  for (QWidget* w : dialog.findChildren<QWidget*>()) {
    if (w->isHidden() && !w->property("controlId").isValid()) continue;
    const QFontMetrics fm(w->font());
    if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty()) {
      const QString text = Plain(label->text());
      report(w, text, fm.horizontalAdvance(text), label->contentsRect().width(), "wide");
      report(w, text, fm.height(), label->contentsRect().height(), "high");
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      const QString text = Plain(button->text());
      int chrome = 0;
      if (qobject_cast<QCheckBox*>(w))
        chrome = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, w) +
                 style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, w);
      else if (qobject_cast<QRadioButton*>(w))
        chrome = style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, w) +
                 style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, w);
      else
        chrome = 2 * (style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, w) / 2 +
                      style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, w));
      report(w, text, fm.horizontalAdvance(text) + chrome, button->width(), "wide");
      report(w, text, fm.height(), button->height(), "high");
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      QStyleOptionComboBox option;
      option.initFrom(combo);
      option.rect = QRect(QPoint(0, 0), combo->size());
      const QRect field = style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
      for (int i = 0; i < combo->count(); ++i) {
        report(w, combo->itemText(i), fm.horizontalAdvance(combo->itemText(i)), field.width(), "wide");
        report(w, combo->itemText(i), fm.height(), field.height(), "high");
      }
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
      const QString text = Plain(group->title());
      report(w, text, fm.horizontalAdvance(text) + 2 * fm.averageCharWidth(), group->width(), "wide");
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      // The largest time limit the dialog accepts.
      const QString text = "3600";
      const int frame = 2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, w) + 4;
      report(w, text, fm.horizontalAdvance(text) + frame, edit->width(), "wide");
      report(w, text, fm.height() + frame / 2, edit->height(), "high");
    }
  }
  return out;
}

TEST(DialogFit, TheFontsAreRenderedAtTheDpiAsked) {
  const char* wanted = std::getenv("ZORV_TEST_FONT_DPI");
  ASSERT_NE(wanted, nullptr);
  QScreen* screen = QGuiApplication::primaryScreen();
  const double dpi = screen->logicalDotsPerInchY() * screen->devicePixelRatio();
  EXPECT_NEAR(dpi, std::atof(wanted), 1.0);
}

TEST(DialogFit, EveryTextOfEveryDialogFitsItsControl) {
  CallLog log;
  RecordingLibrary library(log);
  RecordingHost host(log);
  struct Case {
    const char* name;
    std::function<std::unique_ptr<CDialogBase>()> make;
  };
  const Case cases[] = {
      {"Video Source", [&] { return std::make_unique<CVideoSourceDlg>(library); }},
      // The value texts at their widest.
      {"Color Setup",
       [&] {
         auto d = std::make_unique<CColorSetupDlg>(library);
         d->m_nBrightness = d->m_nContrast = d->m_nHue = d->m_nSaturation = 255;
         return d;
       }},
      // The size list of each standard, with the audio list filled.
      {"Capture Setup, PAL",
       [&] {
         library.fixed["ZORV_GetVideoFormat"] = 3;
         return std::make_unique<CCaptureSetupDlg>(library, host);
       }},
      {"Capture Setup, NTSC",
       [&] {
         library.fixed["ZORV_GetVideoFormat"] = 1;
         return std::make_unique<CCaptureSetupDlg>(library, host);
       }},
      {"About", [&] { return std::unique_ptr<CDialogBase>(new CAboutDlg()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CDialogBase> dialog = c.make();
    dialog->OnInitDialog();
    EXPECT_EQ(Misfits(*dialog), "");
    // Every control lies inside the dialog.
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
      if (w->parentWidget() == dialog.get() && w->property("controlId").isValid()) {
        EXPECT_TRUE(dialog->rect().contains(w->geometry())) << w->metaObject()->className();
      }
    }
  }
}

}  // namespace
}  // namespace zorvcap::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  zorv::test::XvfbSession xvfb(1024, 768, 24);
  if (!xvfb.Ok()) {
    std::fprintf(stderr, "%s\n", xvfb.Error().c_str());
    return 1;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
