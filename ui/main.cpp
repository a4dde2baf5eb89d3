// smsdp: the SMS gateway's console. Takes queued messages from OutBox and
// sends them through the GSM modem while connected.
#include "ui/Application.h"
#include "ui/Unit1.h"
#include "ui/Unit4.h"

int main(int argc, char** argv) {
    smsdp::ui::Application app(argc, argv);
    // The main window reads sys.ini and opens the database as it is made;
    // the history window follows, hidden, on the same connection.
    Tsmsdp window;
    TForm4 Form4(window.connection());
    window.setHistoryWindow(&Form4);
    window.show();
    return app.exec();
}
