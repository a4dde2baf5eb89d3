// What the banner's and the tray icon's tooltips say of the modem: its port
// and device, chip, IMEI, operator, access technology, registration, signal,
// why nothing is claimed while connected, and the last failure. The banner
// keeps its own texts; this is the detail under the mouse.
#pragma once

#include "dispatch/Gateway.h"

#include <QString>

namespace smsdp::ui {

// The tray icon's hint, the first line of its tooltip.
inline const QString kTrayHint = QStringLiteral("Zentrove短信猫服务端");

// One line per thing known, empty when nothing is.
QString modemTip(const Gateway::ModemInfo& info);

// The tray icon's tooltip: the hint, then modemTip().
QString trayTip(const Gateway::ModemInfo& info);

}  // namespace smsdp::ui
