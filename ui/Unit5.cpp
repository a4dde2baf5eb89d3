#include "ui/Unit5.h"

#include "ui/Application.h"
#include "ui/FlatButton.h"
#include "ui/ImageList.h"
#include "ui_Unit5.h"

#include <QKeyEvent>

using smsdp::ui::ImageList;

TForm5::TForm5(const ImageList& ilimage, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::Form5>()) {
    ui_->setupUi(this);
    RzLabel4 = ui_->RzLabel4;
    edtbianhao = ui_->edtbianhao;
    RzLabel1 = ui_->RzLabel1;
    RzMemo1 = ui_->RzMemo1;
    RzPanel3 = ui_->RzPanel3;
    RzBitBtn1 = ui_->RzBitBtn1;
    RzBitBtn2 = ui_->RzBitBtn2;

    setFont(smsdp::ui::songti(12));
    // Placed where it was designed, not centred over the history window.
    move(576, 401);

    RzBitBtn1->setIcon(ilimage.icon(ImageList::Ok));
    RzBitBtn2->setIcon(ilimage.icon(ImageList::Cancel));
    smsdp::ui::applyFlatButtonLook(RzBitBtn1);
    smsdp::ui::applyFlatButtonLook(RzBitBtn2);

    connect(RzBitBtn1, &QPushButton::clicked, this, &TForm5::RzBitBtn1Click);
    connect(RzBitBtn2, &QPushButton::clicked, this, &TForm5::RzBitBtn2Click);
    edtbianhao->installEventFilter(this);
    edtbianhao->setFocus();
}

TForm5::~TForm5() = default;

void TForm5::RzBitBtn1Click() {
    accept();
}

void TForm5::RzBitBtn2Click() {
    reject();
}

QString TForm5::number() const {
    return edtbianhao->text();
}

QString TForm5::text() const {
    return RzMemo1->toPlainText();
}

bool TForm5::eventFilter(QObject* watched, QEvent* event) {
    // Enter in the number field goes on to the text instead of closing the dialog.
    if (watched == edtbianhao && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            focusNextChild();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
