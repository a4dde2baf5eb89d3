#include "ui/ImageList.h"

namespace smsdp::ui {

ImageList::ImageList() : icons_(12) {
    const struct {
        int index;
        const char* file;
    } glyphs[] = {
        {Add, ":/history/add.png"},       {Delete, ":/history/delete.png"}, {Ok, ":/history/ok.png"},
        {Cancel, ":/history/cancel.png"}, {Find, ":/history/find.png"},     {ClearAll, ":/history/clear.png"},
    };
    for (const auto& g : glyphs)
        icons_[g.index] = QIcon(QString::fromLatin1(g.file));
}

QIcon ImageList::icon(int index) const {
    if (index < 0 || index >= count())
        return {};
    return icons_[index];
}

}  // namespace smsdp::ui
