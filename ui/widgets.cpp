// SPDX-License-Identifier: MIT
#include "ui/widgets.hpp"

#include <QFileDialog>
#include <QStyle>
#include <QStyleOptionGroupBox>

namespace ravek::ui {
namespace {
// Builds and lays out a file-name box with a browse button inside its right edge, and a caption
// box with a column of radio items. A click leads through the dialog to AcceptFileName, which
// other code can also call directly. This width serves both as the button's size and as the text
// margin, so the two stay in step.
constexpr int kBrowseButtonWidth = 23;
}

TFileNameEdit::TFileNameEdit(QWidget* parent) : QLineEdit(parent) {
  browse_.setObjectName("FileNameEdit1Browse");
  browse_.setText(QStringLiteral("…"));
  browse_.setToolTip(tr("Browse"));
  browse_.setAccessibleName(tr("Browse"));
  browse_.setAccessibleDescription(tr("Opens the file-open dialog"));
  // Without its own cursor the button would inherit the text cursor of the line edit around it.
  browse_.setCursor(Qt::ArrowCursor);
  browse_.setFocusPolicy(Qt::TabFocus);
  browse_.setFixedWidth(kBrowseButtonWidth);
  // Keeps long text from running underneath the button.
  setTextMargins(0, 0, kBrowseButtonWidth, 0);
  connect(&browse_, &QToolButton::clicked, this, &TFileNameEdit::Browse);
}

void TFileNameEdit::resizeEvent(QResizeEvent* event) {
  QLineEdit::resizeEvent(event);
  browse_.setGeometry(width() - kBrowseButtonWidth, 0, kBrowseButtonWidth, height());
}

void TFileNameEdit::Browse() {
  QFileDialog dialog(window(), tr("Open"));
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  if (!text().isEmpty()) dialog.selectFile(text());
  if (dialog.exec() != QDialog::Accepted) return;
  const QStringList picked = dialog.selectedFiles();
  if (!picked.isEmpty() && !picked.first().isEmpty()) AcceptFileName(picked.first());
}

void TFileNameEdit::AcceptFileName(QString fileName) {
  // Copied first because the handler gets a reference and may change fileName.
  const QString picked = fileName;
  if (OnAcceptFileName) OnAcceptFileName(fileName);
  setText(picked);  // the box takes the picked name whatever the handler decided
}

TRadioGroup::TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent)
    : QGroupBox(caption, parent) {
  for (int i = 0; i < items.size(); ++i) {
    items_.push_back(std::make_unique<QRadioButton>(items[i], this));
    // The id equals the position in items_, which lets checkedId serve as the item index.
    group_.addButton(items_.back().get(), i);
  }
  SetItemIndex(0);
}

void TRadioGroup::SetItemIndex(int index) {
  // An index without a button yields null and leaves the selection as it was, also for an empty
  // list.
  if (auto* item = group_.button(index)) item->setChecked(true);
}

void TRadioGroup::resizeEvent(QResizeEvent* event) {
  QGroupBox::resizeEvent(event);
  // One column, top to bottom, the items sharing the height below the caption evenly.
  QStyleOptionGroupBox option;
  initStyleOption(&option);
  const QRect area =
      style()
          ->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxContents, this)
          .adjusted(4, 1, -2, -1);
  // Avoids dividing by a Count of zero.
  if (items_.empty()) return;
  // Whole pixels only: a height of 100 with 3 items gives steps of 33 and leaves 1 pixel at the
  // bottom.
  const int step = area.height() / Count();
  for (int i = 0; i < Count(); ++i) {
    Item(i)->setGeometry(area.left(), area.top() + i * step, area.width(), step);
  }
}

}  // namespace ravek::ui
