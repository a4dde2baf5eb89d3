#include "ui/Unit1.h"

#include "ui_Unit1.h"

#include "core/Settings.h"
#include "ui/Application.h"
#include "ui/ErrorReport.h"
#include "ui/ModemTip.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>

namespace {

constexpr int kClientWidth = 514;
constexpr int kClientHeight = 385;

QString connectionName() {
    // One connection per window: tests build windows one after another.
    static std::atomic<int> serial{0};
    return QStringLiteral("smsdp-console-%1").arg(serial++);
}

}  // namespace

Tsmsdp::Tsmsdp(const QString& settingsPath, const smsdp::ModemApi& modem, QWidget* parent)
    : QMainWindow(parent),
      ADOConnection1(connectionName()),
      ui_(std::make_unique<Ui::Tsmsdp>()),
      settingsPath_(settingsPath),
      modem_(modem) {
    ui_->setupUi(this);
    Label1 = ui_->Label1;
    Edit1 = ui_->Edit1;
    Label2 = ui_->Label2;
    GroupBox1 = ui_->GroupBox1;
    Label3 = ui_->Label3;
    Button1 = ui_->Button1;
    Button2 = ui_->Button2;
    RzListView1 = ui_->RzListView1;
    MainMenu1 = ui_->MainMenu1;
    N1 = ui_->N1;
    N2 = ui_->N2;
    N3 = ui_->N3;
    sendLog_ = smsdp::ui::SendLogView(RzListView1);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    f1 = PopupMenu1->addAction(QStringLiteral("发送"));
    f1->setObjectName(QStringLiteral("f1"));

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(smsdp::kDefaultInterval);

    RzTrayIcon1 = new QSystemTrayIcon(this);
    RzTrayIcon1->setObjectName(QStringLiteral("RzTrayIcon1"));

    applyLook();

    gateway_ = std::make_unique<smsdp::Gateway>(RzRegIniFile1, ADOConnection1, qrytmp, sendLog_, modem_,
                                                *Timer1, smsdp::processJournal());
    connect(gateway_.get(), &smsdp::Gateway::bannerChanged, Label3, &QLabel::setText);
    connect(gateway_.get(), &smsdp::Gateway::connectButtonEnabled, Button1, &QPushButton::setEnabled);
    connect(gateway_.get(), &smsdp::Gateway::portFieldChanged, Edit1, &QLineEdit::setText);
    connect(gateway_.get(), &smsdp::Gateway::modemInfoChanged, this, [this] {
        const smsdp::Gateway::ModemInfo& info = gateway_->modemInfo();
        Label3->setToolTip(smsdp::ui::modemTip(info));
        RzTrayIcon1->setToolTip(smsdp::ui::trayTip(info));
    });

    connect(Button1, &QPushButton::clicked, this, &Tsmsdp::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &Tsmsdp::Button2Click);
    connect(Timer1, &QTimer::timeout, this, &Tsmsdp::Timer1Timer);
    connect(N2, &QAction::triggered, this, &Tsmsdp::N2Click);
    connect(N3, &QAction::triggered, this, &Tsmsdp::N3Click);
    connect(f1, &QAction::triggered, this, &Tsmsdp::f1Click);
    connect(PopupMenu1, &QMenu::aboutToShow, this, &Tsmsdp::PopupMenu1Popup);
    connect(RzListView1, &QWidget::customContextMenuRequested, this, &Tsmsdp::showLogMenu);
    connect(RzTrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            restoreFromTray();
    });

    FormCreate();
}

Tsmsdp::~Tsmsdp() {
    gateway_->finishUp();
}

void Tsmsdp::applyLook() {
    setFont(smsdp::ui::songti(12));
    for (QWidget* w :
         {static_cast<QWidget*>(Label1), static_cast<QWidget*>(Edit1), static_cast<QWidget*>(Label2),
          static_cast<QWidget*>(Button1), static_cast<QWidget*>(Button2)})
        w->setFont(smsdp::ui::songti(12));

    // The group box with its caption on the frame line, where the banner's
    // place inside it expects the frame to begin.
    if (QStyle* framed = QStyleFactory::create(QStringLiteral("Windows"))) {
        framed->setParent(this);
        GroupBox1->setStyle(framed);
    }

    // The banner: white bold text on the desktop colour.
    Label3->setFont(smsdp::ui::songti(19, true));
    QPalette banner = Label3->palette();
    banner.setColor(QPalette::Window, QColor(0x3A, 0x6E, 0xA5));
    banner.setColor(QPalette::WindowText, Qt::white);
    Label3->setPalette(banner);

    // Button-face background for the whole window.
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);

    RzListView1->header()->setStretchLastSection(false);
    static const int widths[] = {40, 50, 100, 303};
    for (int c = 0; c < 4; ++c)
        RzListView1->setColumnWidth(c, widths[c]);
    RzListView1->setStyleSheet(
        QStringLiteral("QTreeWidget#RzListView1 { border: 1px solid palette(mid); }"
                       "QTreeWidget#RzListView1:hover { border: 1px solid palette(highlight); }"));

    const QIcon icon(QStringLiteral(":/smsdp/icons/app.png"));
    setWindowIcon(icon);
    RzTrayIcon1->setIcon(icon);
    RzTrayIcon1->setToolTip(smsdp::ui::kTrayHint);
    if (QSystemTrayIcon::isSystemTrayAvailable())
        RzTrayIcon1->show();

    // Client area 514 x 385 below the menu bar; single, non-sizeable border.
    centralWidget()->setFixedSize(kClientWidth, kClientHeight);
    setFixedSize(kClientWidth, kClientHeight + MainMenu1->sizeHint().height());
    move(282, 188);
}

void Tsmsdp::FormCreate() {
    const smsdp::Gateway::Startup started = gateway_->start(
        settingsPath_.isEmpty() ? smsdp::settingsPathFor(QCoreApplication::applicationFilePath())
                                : settingsPath_);
    Edit1->setText(started.sendcom);
    // The one handled failure: start-up goes on behind the box, and later
    // statements open the connection again.
    if (!started.databaseOpen)
        smsdp::ui::showPlainMessage(QStringLiteral("数据库连接失败"));
}

void Tsmsdp::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Only the first show connects; coming back from the tray does not.
    if (!shownOnce_) {
        shownOnce_ = true;
        QTimer::singleShot(0, this, &Tsmsdp::FormShow);
    }
}

void Tsmsdp::FormShow() {
    gateway_->autoConnect(Edit1->text());
}

void Tsmsdp::Button1Click() {
    gateway_->operatorConnect(Edit1->text());
}

void Tsmsdp::Button2Click() {
    gateway_->operatorDisconnect();
}

void Tsmsdp::Timer1Timer() {
    gateway_->tick();
}

void Tsmsdp::PopupMenu1Popup() {
    // Resending is offered only while connected.
    f1->setVisible(!Button1->isEnabled());
}

void Tsmsdp::showLogMenu(const QPoint& pos) {
    PopupMenu1Popup();
    if (f1->isVisible())
        PopupMenu1->popup(RzListView1->viewport()->mapToGlobal(pos));
}

void Tsmsdp::f1Click() {
    const QList<QTreeWidgetItem*> selected = RzListView1->selectedItems();
    if (selected.isEmpty())
        return;
    gateway_->resend(RzListView1->indexOfTopLevelItem(selected.first()));
}

void Tsmsdp::setHistoryWindow(QWidget* window) {
    historyWindow_ = window;
}

void Tsmsdp::setInBoxWindow(QWidget* window) {
    inBoxWindow_ = window;
}

namespace {

// Shows a hidden window (which then searches), or brings an open one forward.
void bringUp(QWidget* w) {
    if (!w)
        return;
    if (w->isHidden()) {
        w->show();
        return;
    }
    if (w->isMinimized())
        w->showNormal();
    w->raise();
    w->activateWindow();
}

}  // namespace

void Tsmsdp::N2Click() {
    bringUp(historyWindow_.data());
}

void Tsmsdp::N3Click() {
    bringUp(inBoxWindow_.data());
}

void Tsmsdp::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Minimized, the console lives in the tray, off the task bar, but only
    // where there is a tray to bring it back from.
    if (event->type() == QEvent::WindowStateChange && isMinimized() &&
        QSystemTrayIcon::isSystemTrayAvailable())
        QTimer::singleShot(0, this, &QWidget::hide);
}

void Tsmsdp::closeEvent(QCloseEvent* event) {
    QMainWindow::closeEvent(event);
    // Closing the console ends the program, even with the history window open.
    // The modem is left as it is: nothing goes to the library at exit.
    if (event->isAccepted())
        QCoreApplication::quit();
}

void Tsmsdp::restoreFromTray() {
    showNormal();
    raise();
    activateWindow();
}
