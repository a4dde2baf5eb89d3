#include "ui/FlatButton.h"

#include <QAbstractButton>

namespace smsdp::ui {

void applyFlatButtonLook(QAbstractButton* button) {
    const QString frame = kButtonFrameColour.name();
    const QString face = kButtonFaceColour.name();
    button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %2; border: 1px solid %1; padding: 1px 4px; }"
                       "QPushButton:hover { background-color: #dce8f8; }"
                       "QPushButton:pressed { background-color: #bcd0ea; }"
                       "QPushButton:focus { border: 2px solid %1; }"
                       "QPushButton:disabled { color: #8a8a8a; border-color: #a0a0a0; }")
            .arg(frame, face));
    button->setAttribute(Qt::WA_Hover);
}

}  // namespace smsdp::ui
