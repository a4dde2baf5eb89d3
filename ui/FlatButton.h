// The look shared by the history window's and the new-message dialog's
// buttons: flat, framed in dark blue on a light face, highlighted under the
// mouse.
#pragma once

#include <QColor>

class QAbstractButton;

namespace smsdp::ui {

inline const QColor kButtonFrameColour(0, 60, 116);    // stored as 7617536
inline const QColor kButtonFaceColour(244, 244, 240);  // stored as 15791348

void applyFlatButtonLook(QAbstractButton* button);

}  // namespace smsdp::ui
