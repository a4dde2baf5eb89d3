// The new-message dialog `TForm5`: one telephone number and one text, read by
// the history window when the dialog closes with OK. It checks nothing and
// touches no data.
#pragma once

#include <QDialog>
#include <memory>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QFrame;

namespace Ui {
class Form5;
}

namespace smsdp::ui {
class ImageList;
}

class TForm5 : public QDialog {
    Q_OBJECT
public:
    // `ilimage` is the history window's image list, borrowed for the glyphs.
    explicit TForm5(const smsdp::ui::ImageList& ilimage, QWidget* parent = nullptr);
    ~TForm5() override;

    // OK (accepted) and cancel (rejected); the close box and Esc cancel too.
    void RzBitBtn1Click();
    void RzBitBtn2Click();

    QString number() const;  // the number field as typed
    QString text() const;    // the text area as typed

    QLabel* RzLabel4;
    QLineEdit* edtbianhao;
    QLabel* RzLabel1;
    QPlainTextEdit* RzMemo1;
    QFrame* RzPanel3;
    QPushButton* RzBitBtn1;
    QPushButton* RzBitBtn2;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::unique_ptr<Ui::Form5> ui_;
};
