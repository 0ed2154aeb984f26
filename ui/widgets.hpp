// SPDX-License-Identifier: MIT
// The two composite controls of the window: a file-name box with a browse button, and a
// titled group of radio items with one selected.
#pragma once

#include <QButtonGroup>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QStringList>
#include <QToolButton>
#include <functional>
#include <memory>
#include <vector>

namespace ravek::ui {

class TFileNameEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit TFileNameEdit(QWidget* parent);

  // Raised when a name was confirmed in the browse dialog, before the box shows it.
  std::function<void(QString& fileName)> OnAcceptFileName;

  QToolButton* BrowseButton() { return &browse_; }
  // Opens the file-open dialog on the box's text; a cancelled dialog changes nothing.
  void Browse();
  // What a confirmed dialog does: raise OnAcceptFileName, then show the name.
  void AcceptFileName(QString fileName);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QToolButton browse_{this};
};

class TRadioGroup : public QGroupBox {
  Q_OBJECT
 public:
  TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent);

  // The index of the checked item, however it got checked (mouse, keyboard, accessibility).
  int ItemIndex() const { return group_.checkedId(); }
  void SetItemIndex(int index);
  int Count() const { return static_cast<int>(items_.size()); }
  QRadioButton* Item(int index) const { return items_.at(static_cast<std::size_t>(index)).get(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QButtonGroup group_;
  std::vector<std::unique_ptr<QRadioButton>> items_;
};

}  // namespace ravek::ui
