#pragma once

#include <QtGui/QIcon>
#include <QtGui/QImage>

namespace tumbix {

// The tray's paw print, drawn by us rather than taken from an icon theme, so it looks
// the same on every desktop: one large pad under four toe pads, dark on transparent.
QImage pawPrintImage(int size);

// The paw at each size a tray commonly asks for, each drawn for its own pixel grid.
QIcon pawPrintIcon();

}  // namespace tumbix
