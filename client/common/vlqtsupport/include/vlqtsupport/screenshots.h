// The test switch VL_SCREENSHOT_DIR: with it set to a folder, every dialog of the program
// is saved there as "<objectName>.png" (QScreen::grabWindow of its own window) once it has
// painted for the first time. Without it nothing is installed.
#pragma once
#include <QString>

namespace vl::qt {

// Installs the application-wide filter when the variable is set; true when installed.
// Call after the QApplication exists.
bool InstallDialogScreenshots();
// Where the next screenshot of a dialog named objectName goes; empty when off.
QString ScreenshotPath(const QString& objectName);

}  // namespace vl::qt
