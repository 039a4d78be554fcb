#include "app/qt/dialog_units.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QStringList>

namespace r9::qt {
namespace {

// a * b / c rounded to the nearest integer, as the dialog manager's MulDiv does.
int MulDiv(int a, int b, int c) {
  const long long p = static_cast<long long>(a) * b;
  return static_cast<int>(p >= 0 ? (p + c / 2) / c : (p - c / 2) / c);
}

}  // namespace

BaseUnits FontBaseUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return {(letters / 26 + 1) / 2, metrics.height()};
}

int DialogX(const BaseUnits& base, int x) { return MulDiv(x, base.x, 4); }
int DialogY(const BaseUnits& base, int y) { return MulDiv(y, base.y, 8); }

QRect DialogRect(const BaseUnits& base, int x, int y, int width, int height) {
  return QRect(DialogX(base, x), DialogY(base, y), DialogX(base, width), DialogY(base, height));
}

QFont DialogFont() {
  // Latin text in the system's proportional user-interface font; a Japanese port name falls
  // back to the proportional Japanese font, and to its monospaced sister where only that one is
  // installed. (A Japanese font first would set "completed." and "1.10" with its full-width-
  // looking full stop, which reads as a comma.)
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setStyleHint(QFont::SansSerif);
  // The family the system's font resolves to ("Sans Serif" is a name for one, not one itself).
  const QString latin = QFontInfo(font).family();
  font.setFamilies(QStringList{latin, QStringLiteral("IPAPGothic"), QStringLiteral("IPAGothic")});
  font.setPointSize(9);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

}  // namespace r9::qt
