#include "app/ui/paw_print_icon.h"

#include <QtGui/QPainter>
#include <QtGui/QPixmap>

namespace tumbix {
namespace {

// Laid out on a 64-unit square with gaps of at least four units between the pads, so
// they stay apart even at 16 pixels, where a unit is a quarter pixel.
struct Pad {
  double x, y, rx, ry, degrees;
};
constexpr Pad kPads[] = {
    {32, 46, 15, 13, 0},     // the large pad
    {23, 17, 6, 8, -8},      // inner toes
    {41, 17, 6, 8, 8},
    {9.5, 32, 5.5, 7.5, -30},  // outer toes, leaning out
    {54.5, 32, 5.5, 7.5, 30},
};
constexpr QColor kInk(0x1e, 0x1e, 0x1e);

}  // namespace

QImage pawPrintImage(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(kInk);
  painter.scale(size / 64.0, size / 64.0);
  for (const Pad& pad : kPads) {
    painter.save();
    painter.translate(pad.x, pad.y);
    painter.rotate(pad.degrees);
    painter.drawEllipse(QPointF(0, 0), pad.rx, pad.ry);
    painter.restore();
  }
  return image;
}

QIcon pawPrintIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(QPixmap::fromImage(pawPrintImage(size)));
  return icon;
}

}  // namespace tumbix
