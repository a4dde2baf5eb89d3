// The console's layout, menu, tray icon, history menu item and log menu.
#include "tests/ui/ConsoleFixture.h"

#include <QFontInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidget>

namespace smsdp::ui::test {
namespace {

// The font family that every checked control must carry.
const QString kFontFamily = QStringLiteral("宋体");

// Returns the caption of a label, line edit, push button or group box. Any other widget, such as
// the list view, yields an empty string, which its "" entry expects.
QString textOf(QWidget* w) {
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w))
        return e->text();
    if (auto* b = qobject_cast<QPushButton*>(w))
        return b->text();
    if (auto* g = qobject_cast<QGroupBox*>(w))
        return g->title();
    return {};
}

TEST_F(ConsoleTest, ControlsStandWhereTheFormPlacesThem) {
    // The text given to openWith is the configuration; sendcom=1 is what makes Edit1 show "1".
    Tsmsdp& w = openWith("sendcom=1\n");
    // Each entry gives an object name, the parent's object name, the geometry within that parent
    // and the expected caption.
    struct Control {
        const char* name;
        const char* parent;
        QRect geometry;
        const char* text;
    } controls[] = {
        {"Label1", "centralwidget", {19, 12, 48, 12}, "端口号："},
        {"Edit1", "centralwidget", {67, 4, 89, 20}, "1"},
        {"Label2", "centralwidget", {167, 11, 192, 12}, "注：0为红外接口，1,2,3,...为串口"},
        {"GroupBox1", "centralwidget", {16, 31, 459, 85}, "连接GSM MODEM"},
        {"Label3", "GroupBox1", {8, 16, 436, 33}, ""},
        {"Button1", "GroupBox1", {30, 54, 75, 25}, "连接"},
        {"Button2", "GroupBox1", {154, 53, 75, 25}, "断开"},
        {"RzListView1", "centralwidget", {0, 119, 514, 266}, ""},
    };
    for (const Control& c : controls) {
        auto* widget = w.findChild<QWidget*>(QString::fromLatin1(c.name));
        ASSERT_NE(widget, nullptr) << c.name;
        EXPECT_EQ(widget->parentWidget()->objectName(), QString::fromLatin1(c.parent)) << c.name;
        EXPECT_EQ(widget->geometry(), c.geometry) << c.name;
        EXPECT_EQ(textOf(widget), QString::fromUtf8(c.text)) << c.name;
        EXPECT_EQ(widget->font().family(), kFontFamily) << c.name;
    }

    EXPECT_EQ(w.objectName(), QStringLiteral("smsdp"));
    EXPECT_EQ(w.windowTitle(), QStringLiteral("短信服务器端"));
    EXPECT_EQ(w.centralWidget()->size(), QSize(514, 385));
    // A window with equal minimum and maximum sizes cannot be resized.
    EXPECT_EQ(w.minimumSize(), w.maximumSize()) << "the window must not be sizeable";
    EXPECT_EQ(w.pos(), QPoint(282, 188));
}

TEST_F(ConsoleTest, FontsAndBannerLook) {
    Tsmsdp& w = openWith();
    for (QWidget* c : {static_cast<QWidget*>(w.Label1), static_cast<QWidget*>(w.Edit1),
                       static_cast<QWidget*>(w.Button1), static_cast<QWidget*>(w.Button2)}) {
        EXPECT_EQ(c->font().pixelSize(), 12) << c->objectName().toStdString();
        // "宋体" must come out as an installed CJK font, or the texts show as boxes.
        EXPECT_EQ(QFontInfo(c->font()).family(), QString::fromLatin1(Application::cjkFontFamily()));
    }
    // Label3 is the banner: larger and bold, centred, with white text on a filled background that
    // is not white.
    EXPECT_EQ(w.Label3->font().pixelSize(), 19);
    EXPECT_TRUE(w.Label3->font().bold());
    EXPECT_EQ(w.Label3->alignment(), Qt::AlignCenter);
    EXPECT_TRUE(w.Label3->autoFillBackground());
    EXPECT_EQ(w.Label3->palette().color(QPalette::WindowText), QColor(Qt::white));
    EXPECT_NE(w.Label3->palette().color(QPalette::Window), QColor(Qt::white));
}

TEST_F(ConsoleTest, SendLogHasFourColumnsAndStartsEmpty) {
    Tsmsdp& w = openWith();
    QTreeWidget* log = w.RzListView1;
    const QString captions[] = {QStringLiteral("序号"), QStringLiteral("状态"), QStringLiteral("手机"),
                                QStringLiteral("短信内容")};
    // The widths add up to 493, which fits inside the 514-wide list.
    const int widths[] = {40, 50, 100, 303};
    ASSERT_EQ(log->columnCount(), 4);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(log->headerItem()->text(c), captions[c]);
        EXPECT_EQ(log->columnWidth(c), widths[c]) << "column " << c;
    }
    EXPECT_EQ(log->topLevelItemCount(), 0);
    EXPECT_EQ(log->selectionBehavior(), QAbstractItemView::SelectRows);
    // CustomContextMenu makes a right click emit customContextMenuRequested, which the resend test
    // emits directly.
    EXPECT_EQ(log->contextMenuPolicy(), Qt::CustomContextMenu);
}

TEST_F(ConsoleTest, MenuTimerAndTrayIcon) {
    Tsmsdp& w = openWith();
    auto* menu = w.findChild<QMenu*>(QStringLiteral("N1"));
    auto* history = w.findChild<QAction*>(QStringLiteral("N2"));
    ASSERT_NE(menu, nullptr);
    ASSERT_NE(history, nullptr);
    EXPECT_EQ(menu->title(), QStringLiteral("查看"));
    EXPECT_EQ(history->text(), QStringLiteral("历史记录"));
    EXPECT_TRUE(menu->actions().contains(history));
    EXPECT_TRUE(w.findChild<QMenuBar*>(QStringLiteral("MainMenu1"))->actions().contains(menu->menuAction()));

    auto* resend = w.findChild<QAction*>(QStringLiteral("f1"));
    ASSERT_NE(resend, nullptr);
    EXPECT_EQ(resend->text(), QStringLiteral("发送"));

    auto* timer = w.findChild<QTimer*>(QStringLiteral("Timer1"));
    ASSERT_NE(timer, nullptr);
    // The timer is not running right after opening.
    EXPECT_FALSE(timer->isActive());

    auto* tray = w.findChild<QSystemTrayIcon*>(QStringLiteral("RzTrayIcon1"));
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->toolTip(), QStringLiteral("Zentrove短信猫服务端"));
    EXPECT_FALSE(tray->icon().isNull());
    EXPECT_FALSE(w.windowIcon().isNull());
}

TEST_F(ConsoleTest, ResendIsOfferedOnlyWhileConnected) {
    Tsmsdp& w = openWith("sendcom=1\n");
    // PopupMenu1Popup sets whether f1 is visible from the connection state; the test calls it
    // directly.
    w.PopupMenu1Popup();
    EXPECT_FALSE(w.f1->isVisible());
    // Asked for by a right click, the menu does not open at all with nothing to offer.
    emit w.RzListView1->customContextMenuRequested(QPoint(10, 10));
    EXPECT_FALSE(w.PopupMenu1->isVisible());

    // Button1Click connects through the fixture's modem, and connectedState confirms that the
    // connection succeeded.
    w.Button1Click();
    ASSERT_TRUE(connectedState(w));
    w.PopupMenu1Popup();
    EXPECT_TRUE(w.f1->isVisible());
    emit w.RzListView1->customContextMenuRequested(QPoint(10, 10));
    // The menu opens through the event loop, so the test waits up to 5000 ms.
    EXPECT_TRUE(processUntil([&] { return w.PopupMenu1->isVisible(); }, 5000));
    w.PopupMenu1->close();

    // Once disconnected, resend is hidden again.
    w.Button2Click();
    w.PopupMenu1Popup();
    EXPECT_FALSE(w.f1->isVisible());
}

// Counts how often a window was shown.
class ShowCounter : public QObject {
public:
    // Counts Show events only. The filter returns false so that every event still reaches the
    // window.
    int shows = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Show)
            ++shows;
        return false;
    }
};

TEST_F(ConsoleTest, HistoryItemShowsOneWindowAndShowsItAgainOnlyWhenHidden) {
    Tsmsdp& w = openWith();
    // The call must return quietly without a window to show.
    w.N2Click();  // no history window set: nothing happens

    QWidget history;
    ShowCounter counter;
    history.installEventFilter(&counter);
    w.setHistoryWindow(&history);

    w.N2->trigger();
    EXPECT_TRUE(history.isVisible());
    EXPECT_EQ(counter.shows, 1);

    w.N2->trigger();  // already open: brought to the front, not shown again
    EXPECT_TRUE(history.isVisible());
    EXPECT_EQ(counter.shows, 1);

    // Closing hides the window, so the next N2Click really shows it again and the count becomes 2.
    history.close();
    w.N2Click();
    EXPECT_TRUE(history.isVisible());
    EXPECT_EQ(counter.shows, 2);
    history.close();
}

TEST_F(ConsoleTest, InBoxItemFollowsTheHistoryItemAndBringsUpItsOwnWindow) {
    Tsmsdp& w = openWith();
    auto* menu = w.findChild<QMenu*>(QStringLiteral("N1"));
    auto* inbox = w.findChild<QAction*>(QStringLiteral("N3"));
    ASSERT_NE(menu, nullptr);
    ASSERT_NE(inbox, nullptr);
    EXPECT_EQ(inbox->text(), QStringLiteral("收件箱"));
    // The InBox item comes right after the history item and is the last one in the menu.
    EXPECT_EQ(menu->actions(), (QList<QAction*>{w.N2, inbox}));
    w.N3Click();  // no InBox window set: nothing happens

    QWidget history, received;
    ShowCounter historyShows, receivedShows;
    history.installEventFilter(&historyShows);
    received.installEventFilter(&receivedShows);
    w.setHistoryWindow(&history);
    w.setInBoxWindow(&received);

    w.N3->trigger();
    EXPECT_TRUE(received.isVisible());
    // Each menu item shows only its own window.
    EXPECT_FALSE(history.isVisible());
    w.N3->trigger();  // already open: brought to the front, not shown again
    EXPECT_EQ(receivedShows.shows, 1);
    w.N2->trigger();
    EXPECT_TRUE(history.isVisible());
    EXPECT_EQ(receivedShows.shows, 1);
    received.close();
    w.N3Click();
    EXPECT_EQ(receivedShows.shows, 2);
    // The history window was shown once, by N2, and never by the InBox item.
    EXPECT_EQ(historyShows.shows, 1);
    received.close();
    history.close();
}

TEST_F(ConsoleTest, OnlyTheFirstShowConnectsAndTheTrayBringsTheWindowBack) {
    Tsmsdp& w = openWith("sendcom=3\n", std::nullopt);
    w.show();
    // The first show starts the connection; the test waits until eight port attempts are recorded
    // and keeps that count.
    ASSERT_TRUE(processUntil([&] { return modem().connectionPorts.size() == 8; }));
    const size_t attempts = modem().connectionPorts.size();

    w.showMinimized();
    QCoreApplication::processEvents();
    w.hide();  // what minimizing does where there is a tray
    emit w.RzTrayIcon1->activated(QSystemTrayIcon::DoubleClick);
    // A tray double click must bring the hidden window back, visible and not minimized.
    EXPECT_TRUE(processUntil([&] { return w.isVisible() && !w.isMinimized(); }, 5000));

    w.hide();
    w.show();
    // The event loop runs for a while so that any new connection attempt could be recorded before
    // the count is compared.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(modem().connectionPorts.size(), attempts) << "restoring must not connect again";
    w.hide();
}

TEST_F(ConsoleTest, ClosingTheConsoleEndsTheProgramWithoutTouchingTheModem) {
    Tsmsdp& w = openConnected();
    QWidget history;
    w.setHistoryWindow(&history);
    w.show();
    w.N2Click();
    ASSERT_TRUE(history.isVisible());

    // The console is closed 50 ms after exec starts, from inside the event loop.
    QTimer::singleShot(50, &w, &QWidget::close);
    QTimer guard;
    guard.setSingleShot(true);
    // If the loop is still running after 10 s, the guard ends it with 1, so the test fails instead
    // of hanging.
    QObject::connect(&guard, &QTimer::timeout, [&] {
        history.close();
        QCoreApplication::exit(1);
    });
    guard.start(10000);
    // An exit code of 0 means that closing the console ended the event loop even though the
    // history window was still open.
    EXPECT_EQ(QCoreApplication::exec(), 0) << "the event loop went on after the console closed";
    history.close();
    // The console is destroyed first, so the check below also covers its destruction: no
    // disconnect may reach the modem.
    window_.reset();
    EXPECT_EQ(modem().disconnections, 0);
}

}  // namespace
}  // namespace smsdp::ui::test
