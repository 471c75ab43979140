/*
 * Declares the About box, a CDialogBase with only a constructor.
 */
#pragma once

#include "dialogs/dialog_base.h"

namespace zorvcap {

class CAboutDlg : public CDialogBase {
  Q_OBJECT
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace zorvcap
