// SPDX-License-Identifier: MIT
// The two modal boxes of the tool, both captioned with the application title.
#pragma once

#include <QString>

namespace ravek::ui {

inline constexpr char kAppTitle[] = "ravek";

// Information icon, the text, one OK button; returns when the user has closed it.
void ShowMessageBox(const QString& text);

// The error dialog's text: the message, a "." unless it has one, then the two instructions,
// separated by carriage returns.
QString ErrorDialogText(const QString& message);
// Error icon, OK and Cancel. True when the user chose OK.
bool ShowErrorDialog(const QString& message);

}  // namespace ravek::ui
