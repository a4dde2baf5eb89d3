// The history window's image list `ilimage`: small glyphs addressed by
// index, shared with the new-message dialog. Indices without a picture give
// an empty icon, so a button still shows its caption.
#pragma once

#include <QIcon>
#include <vector>

namespace smsdp::ui {

class ImageList {
public:
    // The glyphs the history window and the new-message dialog use.
    enum Index { Add = 0, Delete = 1, Ok = 3, Cancel = 4, Find = 9, ClearAll = 11 };

    ImageList();

    int count() const { return static_cast<int>(icons_.size()); }
    QIcon icon(int index) const;  // empty icon outside the list

private:
    std::vector<QIcon> icons_;
};

}  // namespace smsdp::ui
