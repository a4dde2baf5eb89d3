#include "ui/Unit6.h"

#include "core/Database.h"
#include "core/HistorySource.h"
#include "core/InBoxStore.h"
#include "ui/Application.h"
#include "ui/FindDialog.h"
#include "ui/FlatButton.h"
#include "ui/HistoryModel.h"
#include "ui_Unit6.h"

#include <QHeaderView>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>
#include <atomic>

using smsdp::ui::ImageList;
using smsdp::ui::InBoxModel;

namespace {

// Qt connection names must be unique in the process; each window gets its own.
QString nextCursorConnectionName() {
    static std::atomic<int> counter{0};
    return QStringLiteral("smsdp-inbox-%1").arg(++counter);
}

}  // namespace

TForm6::TForm6(smsdp::Database& connection, QWidget* parent)
    : QWidget(parent, Qt::Window),
      ui_(std::make_unique<Ui::Form6>()),
      connection_(connection),
      model_(new InBoxModel(this)) {
    ui_->setupUi(this);
    // Closing the main window ends the program, whether or not this one is open.
    setAttribute(Qt::WA_QuitOnClose, false);
    RzPanel1 = ui_->RzPanel1;
    RzEdit1 = ui_->RzEdit1;
    RzBitBtn2 = ui_->RzBitBtn2;
    DBGridEh1 = ui_->DBGridEh1;

    setFont(smsdp::ui::songti(12));
    RzBitBtn2->setIcon(ilimage_.icon(ImageList::Find));
    RzBitBtn2->setIconSize(QSize(16, 16));
    smsdp::ui::applyFlatButtonLook(RzBitBtn2);

    smsdp::ui::setUpRecordGrid(DBGridEh1, model_, {131, 121, 301, 41, 61});

    connect(RzBitBtn2, &QPushButton::clicked, this, &TForm6::RzBitBtn2Click);
    // Enter in the search field searches, as "查找" does.
    connect(RzEdit1, &QLineEdit::returnPressed, this, &TForm6::RzBitBtn2Click);
    connect(model_, &InBoxModel::fetchFailed, this,
            [](const QString& text) { smsdp::ui::Application::reportEscapedError(text); });
    auto* find = new QShortcut(QKeySequence::Find, this);
    find->setContext(Qt::WindowShortcut);
    connect(find, &QShortcut::activated, this, &TForm6::openFindDialog);
}

TForm6::~TForm6() {
    // The cursor belongs to cursorDb_ and must go before its connection does.
    model_->clear();
}

void TForm6::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only a show from hidden searches anew, not a restore from minimized.
    if (!event->spontaneous())
        FormShow();
}

void TForm6::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A hidden window reads nothing more; let the database drop the snapshot.
    if (!event->spontaneous())
        model_->releaseSource();
}

void TForm6::FormShow() {
    if (const QScreen* s = screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(s->availableGeometry().center());
        move(frame.topLeft());
    }
    search();
}

void TForm6::RzBitBtn2Click() {
    search();
}

smsdp::Database& TForm6::cursorConnection() {
    if (!cursorDb_ || cursorDb_->connectionString() != connection_.connectionString()) {
        model_->clear();
        cursorDb_ = std::make_unique<smsdp::Database>(nextCursorConnectionName());
        cursorDb_->setConnectionString(connection_.connectionString());
    }
    return *cursorDb_;
}

void TForm6::search() {
    // Emptied first: a search that fails leaves the grid empty.
    model_->clear();
    smsdp::Database& reader = cursorConnection();
    const QString text = RzEdit1->text();
    if (reader.dialect() == smsdp::Dialect::Postgres)
        model_->setSource(std::make_unique<smsdp::InBoxPagedSource>(reader, text));
    else
        model_->setSource(
            std::make_unique<smsdp::InBoxCursorSource>(reader, smsdp::InBoxStore(reader).open(text)));
    DBGridEh1->scrollToTop();
    if (model_->rowCount() > 0) {
        const QModelIndex first = model_->index(0, 0);
        DBGridEh1->setCurrentIndex(first);
        DBGridEh1->scrollTo(first);
    }
}

void TForm6::openFindDialog() {
    if (!find_)
        find_ = new smsdp::ui::FindDialog(DBGridEh1, this);
    find_->present();
}
