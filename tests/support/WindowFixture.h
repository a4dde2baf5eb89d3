// The fixture of the windows over the message tables (the history window
// TForm4, the InBox window TForm6), run on SQLite and on PostgreSQL: fresh
// tables for each test, the window made on first use on the gateway's
// connection, and every message box recorded instead of shown.
// `Ids` is the list the test keeps row IDs in.
#pragma once

#include "tests/support/HistoryFixture.h"
#include "tests/support/UiTestMain.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace smsdp::test {

template <class Window, class Ids>
class WindowFixture : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        QString skip;
        tables_ = HistoryTables::create(GetParam(), &skip);
        if (!tables_)
            GTEST_SKIP() << skip.toStdString();
        ui::test::installRecorder();
        ui::test::clearMessages();
    }
    void TearDown() override {
        window_.reset();
        tables_.reset();
    }

    HistoryTables& tables() { return *tables_; }
    Window& window() {
        if (!window_)
            window_ = std::make_unique<Window>(tables_->main());
        return *window_;
    }
    auto& model() { return *window().model(); }

    // The IDs the grid shows, reading the rest of the result first.
    Ids shownIds() {
        while (model().canFetchMore({}))
            model().fetchMore({});
        return loadedIds();
    }
    // The IDs the grid holds now, without reading on.
    Ids loadedIds() {
        Ids out;
        for (int r = 0; r < model().rowCount(); ++r)
            out.push_back(model().rowAt(r).id);
        return out;
    }
    std::vector<QString> reports() { return ui::test::shown(ui::MessageKind::ErrorReport); }

    std::unique_ptr<HistoryTables> tables_;
    std::unique_ptr<Window> window_;
};

// The engine as the last part of a test's name: ".../Sqlite", ".../Postgres".
inline std::string engineLabel(const ::testing::TestParamInfo<Engine>& info) {
    return engineName(info.param);
}

}  // namespace smsdp::test
