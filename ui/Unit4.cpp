#include "ui/Unit4.h"

#include "core/Database.h"
#include "core/HistorySource.h"
#include "core/HistoryStore.h"
#include "core/QueueStatus.h"
#include "core/SqlTexts.h"
#include "ui/Application.h"
#include "ui/FindDialog.h"
#include "ui/FlatButton.h"
#include "ui/HistoryModel.h"
#include "ui/Unit5.h"
#include "ui_Unit4.h"

#include <QScopeGuard>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>
#include <atomic>

using smsdp::HistoryFilter;
using smsdp::HistoryRow;
using smsdp::ui::HistoryModel;
using smsdp::ui::ImageList;

namespace {

// Qt connection names must be unique in the process; each window gets its own.
QString nextCursorConnectionName() {
    static std::atomic<int> counter{0};
    return QStringLiteral("smsdp-history-%1").arg(++counter);
}

// An empty field is stored as empty text, not as NULL.
QString nullAsEmpty(QString text) {
    return text.isNull() ? QStringLiteral("") : text;
}

}  // namespace

TForm4::TForm4(smsdp::Database& connection, QWidget* parent)
    : QWidget(parent, Qt::Window),
      ui_(std::make_unique<Ui::Form4>()),
      connection_(connection),
      store_(std::make_unique<smsdp::HistoryStore>(connection)),
      model_(new HistoryModel(this)) {
    ui_->setupUi(this);
    // Closing the main window ends the program, whether or not this one is open.
    setAttribute(Qt::WA_QuitOnClose, false);
    RzPanel1 = ui_->RzPanel1;
    RzBitBtn1 = ui_->RzBitBtn1;
    RzBitBtn11 = ui_->RzBitBtn11;
    RzBitBtn4 = ui_->RzBitBtn4;
    RzComboBox1 = ui_->RzComboBox1;
    RzEdit1 = ui_->RzEdit1;
    RzBitBtn2 = ui_->RzBitBtn2;
    DBGridEh1 = ui_->DBGridEh1;

    setFont(smsdp::ui::songti(12));

    const struct {
        QPushButton* button;
        int image;
    } glyphs[] = {{RzBitBtn1, ImageList::Add},
                  {RzBitBtn11, ImageList::Delete},
                  {RzBitBtn4, ImageList::ClearAll},
                  {RzBitBtn2, ImageList::Find}};
    for (const auto& g : glyphs) {
        g.button->setIcon(ilimage_.icon(g.image));
        g.button->setIconSize(QSize(16, 16));
        smsdp::ui::applyFlatButtonLook(g.button);
    }
    RzComboBox1->setCurrentIndex(0);

    smsdp::ui::setUpRecordGrid(DBGridEh1, model_, {101, 141, 401, 81});

    connect(RzComboBox1, &QComboBox::currentIndexChanged, this, &TForm4::RzComboBox1Change);
    connect(RzBitBtn2, &QPushButton::clicked, this, &TForm4::RzBitBtn2Click);
    connect(RzBitBtn11, &QPushButton::clicked, this, &TForm4::RzBitBtn11Click);
    connect(RzBitBtn4, &QPushButton::clicked, this, &TForm4::RzBitBtn4Click);
    connect(RzBitBtn1, &QPushButton::clicked, this, &TForm4::RzBitBtn1Click);
    // A batch the view asked for while scrolling failed: reported as any error
    // that ends an event is, once the event is over.
    connect(model_, &HistoryModel::fetchFailed, this,
            [](const QString& text) { smsdp::ui::Application::reportEscapedError(text); });
    auto* find = new QShortcut(QKeySequence::Find, this);
    find->setContext(Qt::WindowShortcut);
    connect(find, &QShortcut::activated, this, &TForm4::openFindDialog);
}

TForm4::~TForm4() {
    // The cursor belongs to cursorDb_ and must go before its connection does.
    letCursorGo();
    model_->clear();
}

void TForm4::setDialogRunner(DialogRunner runner) {
    runDialog_ = std::move(runner);
}

void TForm4::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system (a restore from
    // minimized); only a show from hidden searches anew.
    if (!event->spontaneous())
        FormShow();
}

void TForm4::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A hidden window reads nothing more; let the database drop the snapshot.
    if (!event->spontaneous())
        letCursorGo();
}

void TForm4::FormShow() {
    if (const QScreen* s = screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(s->availableGeometry().center());
        move(frame.topLeft());
    }
    search();
}

void TForm4::RzComboBox1Change() {
    search();
}

void TForm4::RzBitBtn2Click() {
    search();
}

smsdp::Database& TForm4::cursorConnection() {
    if (!cursorDb_ || cursorDb_->connectionString() != connection_.connectionString()) {
        letCursorGo();
        model_->clear();
        cursorDb_ = std::make_unique<smsdp::Database>(nextCursorConnectionName());
        cursorDb_->setConnectionString(connection_.connectionString());
    }
    return *cursorDb_;
}

void TForm4::letCursorGo() {
    model_->releaseSource();
}

void TForm4::search() {
    // Emptied first: a search that fails leaves the grid empty.
    letCursorGo();
    model_->clear();
    const auto filter = static_cast<HistoryFilter>(qBound(0, RzComboBox1->currentIndex(), 3));
    smsdp::Database& reader = cursorConnection();
    // The table's columns are looked at anew at each search (one empty
    // result), so a column added meanwhile, such as InDoubt, shows at once.
    reader.forgetColumns(smsdp::sql::kOutBox);
    const QString text = RzEdit1->text();
    if (reader.dialect() == smsdp::Dialect::Postgres)
        model_->setSource(std::make_unique<smsdp::PagedSource>(reader, filter, text));
    else
        model_->setSource(
            std::make_unique<smsdp::CursorSource>(reader, smsdp::HistoryStore(reader).open(filter, text)));
    DBGridEh1->scrollToTop();
    if (model_->rowCount() > 0)
        moveTo(0);
}

int TForm4::currentRow() const {
    const int row = DBGridEh1->currentIndex().row();
    return row >= 0 ? row : 0;
}

void TForm4::moveTo(int row) {
    const QModelIndex at = model_->index(row, 0);
    DBGridEh1->setCurrentIndex(at);
    DBGridEh1->scrollTo(at);
}

void TForm4::RzBitBtn11Click() {
    // Every shown row read and deleted, but more to come: read them first.
    if (model_->rowCount() == 0 && model_->canFetchMore({}))
        model_->fetchBatch();
    if (model_->rowCount() == 0)
        return;
    const int row = qMin(currentRow(), model_->rowCount() - 1);
    store_->deleteRow(model_->rowAt(row).id);
    model_->removeShownRows(row, 1);
    if (model_->rowCount() > 0)
        moveTo(qMin(row, model_->rowCount() - 1));
}

void TForm4::RzBitBtn4Click() {
    // From the first row on, every row of the result, including those not
    // read yet; a refused delete stops here and the rows before it stay deleted.
    for (;;) {
        if (model_->rowCount() == 0) {
            if (!model_->canFetchMore({}))
                break;
            model_->fetchBatch();
            continue;
        }
        const int shown = model_->rowCount();
        int deleted = 0;
        const auto dropDeleted = qScopeGuard([&] { model_->removeShownRows(0, deleted); });
        for (; deleted < shown; ++deleted)
            store_->deleteRow(model_->rowAt(deleted).id);
    }
}

void TForm4::RzBitBtn1Click() {
    // The dialog lives for this one use, however it ends.
    auto dialog = std::make_unique<TForm5>(ilimage_, this);
    const int result = runDialog_ ? runDialog_(*dialog) : dialog->exec();
    if (result != QDialog::Accepted)
        return;
    const QString mbno = nullAsEmpty(dialog->number());
    const QString msg = nullAsEmpty(dialog->text());
    HistoryRow row;
    row.id = smsdp::submitMessage(connection_, mbno, msg);
    row.mbno = mbno;
    row.msg = msg;
    // Shown at once, whether or not the filter would pick it.
    moveTo(model_->appendShownRow(std::move(row)));
}

void TForm4::openFindDialog() {
    if (!find_)
        find_ = new smsdp::ui::FindDialog(DBGridEh1, this);
    find_->present();
}
