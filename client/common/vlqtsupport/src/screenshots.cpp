/*
 * Watches every event in the application for a top-level QDialog's first paint, then on the next
 * event-loop turn grabs that dialog's window from its screen and saves it as PNG at the path
 * ScreenshotPath builds from its object name. The folder is read from VL_SCREENSHOT_DIR on each
 * call, and an empty value turns everything off. Each dialog is shot once while it lives; its
 * entry is dropped when it is destroyed, so a later dialog at the same address is shot again.
 */
#include "vlqtsupport/screenshots.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <QWindow>

namespace vl::qt {

namespace {

QString Folder() { return qEnvironmentVariable("VL_SCREENSHOT_DIR"); }

class DialogShooter : public QObject {
 public:
  explicit DialogShooter(QObject* parent) : QObject(parent) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    auto* dialog = qobject_cast<QDialog*>(watched);
    // Only the first paint of a top-level dialog counts; the filter always returns false, so
    // painting itself is never held back.
    if (!dialog || !dialog->isWindow() || shot_.contains(dialog)) return false;
    shot_.insert(dialog);
    // After the paint has reached the window.
    QPointer<QDialog> d(dialog);
    QTimer::singleShot(0, this, [this, d] {
      if (!d) return;
      QScreen* screen = d->screen() ? d->screen() : QGuiApplication::primaryScreen();
      if (!screen) return;
      QPixmap pixmap = screen->grabWindow(d->winId());
      pixmap.save(ScreenshotPath(d->objectName()), "PNG");
    });
    QObject::connect(dialog, &QObject::destroyed, this, [this, dialog] { shot_.remove(dialog); });
    return false;
  }

 private:
  QSet<QObject*> shot_;
};

}  // namespace

QString ScreenshotPath(const QString& objectName) {
  QString folder = Folder();
  if (folder.isEmpty()) return {};
  QString name = objectName.isEmpty() ? QStringLiteral("dialog") : objectName;
  // A name is a file name, never a path.
  name.replace(QLatin1Char('/'), QLatin1Char('_'));
  // A leading dot gets a "_" before it, so ".." is saved as "_...png" and never names a hidden
  // file or the parent folder.
  if (name.startsWith(QLatin1Char('.'))) name.prepend(QLatin1Char('_'));
  return QDir(folder).filePath(name + QStringLiteral(".png"));
}

bool InstallDialogScreenshots() {
  if (Folder().isEmpty() || !qApp) return false;
  QDir().mkpath(Folder());
  qApp->installEventFilter(new DialogShooter(qApp));
  return true;
}

}  // namespace vl::qt
