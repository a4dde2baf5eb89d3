// smsdp: the SMS gateway's console. Takes queued messages from OutBox and
// sends them through the GSM modem while connected.
#include "Application.h"
#include "Unit1.h"

int main(int argc, char** argv)
{
    smsdp::ui::Application app(argc, argv);
    Tsmsdp window;
    window.show();
    return app.exec();
}
