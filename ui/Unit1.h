// The console's main window: port field, connect and disconnect, the status
// banner, the send log and its resend menu, the menu of the history and
// InBox windows and the tray
// icon. It owns the process-wide objects: the settings file, the database
// connection, the archive query, the poll timer and the send log.
#pragma once

#include "core/Database.h"
#include "core/IniFile.h"
#include "core/MessageStore.h"
#include "dispatch/Gateway.h"
#include "dispatch/ModemApi.h"
#include "ui/SendLogView.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <memory>

class QAction;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPushButton;
class QSystemTrayIcon;
class QTimer;
class QTreeWidget;

namespace Ui {
class Tsmsdp;
}

class Tsmsdp : public QMainWindow {
    Q_OBJECT
public:
    // `settingsPath` overrides "sys.ini" beside the executable (tests);
    // `modem` is the modem library, replaced only in tests.
    explicit Tsmsdp(const QString& settingsPath = {}, const smsdp::ModemApi& modem = {},
                    QWidget* parent = nullptr);
    ~Tsmsdp() override;

    // The history window that "历史记录" brings up, and the InBox window of "收件箱".
    void setHistoryWindow(QWidget* window);
    void setInBoxWindow(QWidget* window);
    smsdp::Database& connection() { return ADOConnection1; }
    smsdp::Gateway& gateway() { return *gateway_; }
    smsdp::SendLog& sendLog() { return sendLog_; }
    const smsdp::ModemApi& modem() const { return modem_; }

    // Event handlers.
    void FormCreate();
    void FormShow();
    void Button1Click();
    void Button2Click();
    void Timer1Timer();
    void PopupMenu1Popup();
    void f1Click();
    void N2Click();
    void N3Click();

    // The tray icon's left double click: back on screen and in front.
    void restoreFromTray();

    // Controls and components, by the names they are placed under.
    QLabel* Label1 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QLabel* Label2 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QLabel* Label3 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    QTreeWidget* RzListView1 = nullptr;
    QMenuBar* MainMenu1 = nullptr;
    QMenu* N1 = nullptr;
    QAction* N2 = nullptr;
    QAction* N3 = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* f1 = nullptr;
    QTimer* Timer1 = nullptr;
    QSystemTrayIcon* RzTrayIcon1 = nullptr;
    smsdp::IniFile RzRegIniFile1;
    smsdp::Database ADOConnection1;
    smsdp::MessageStore qrytmp{ADOConnection1};

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void showLogMenu(const QPoint& pos);
    void applyLook();

    std::unique_ptr<Ui::Tsmsdp> ui_;
    QString settingsPath_;
    smsdp::ModemApi modem_;
    smsdp::ui::SendLogView sendLog_{nullptr};
    std::unique_ptr<smsdp::Gateway> gateway_;
    QPointer<QWidget> historyWindow_;
    QPointer<QWidget> inBoxWindow_;
    bool shownOnce_ = false;
};
