/*
 * Collects what the windows would have shown: installRecorder routes every message through
 * setMessageRecorder into one static list, which shown() filters by kind and clearMessages
 * empties. main builds the Application only when tests are not being listed.
 */
#include "tests/support/UiTestMain.h"

#include "ui/Application.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>

namespace smsdp::ui::test {

std::vector<ShownMessage>& shownMessages() {
    static std::vector<ShownMessage> messages;
    return messages;
}

void clearMessages() {
    shownMessages().clear();
}

std::vector<QString> shown(MessageKind kind) {
    std::vector<QString> texts;
    for (const ShownMessage& m : shownMessages())
        if (m.kind == kind)
            texts.push_back(m.text);
    return texts;
}

void installRecorder() {
    setMessageRecorder([](MessageKind kind, const QString& text) {
        shownMessages().push_back({kind, text});
    });
}

}  // namespace smsdp::ui::test

int main(int argc, char** argv) {
    bool listing = false;
    // Compares the first 18 characters, the whole flag, so a longer argument with that prefix also
    // counts; scanned before InitGoogleTest removes gtest flags from argv.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
            listing = true;
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display.
    std::unique_ptr<smsdp::ui::Application> app;
    if (!listing) {
        // Made after InitGoogleTest, so the Application sees argv with gtest's flags already
        // removed.
        app = std::make_unique<smsdp::ui::Application>(argc, argv);
        smsdp::ui::test::installRecorder();
    }
    return RUN_ALL_TESTS();
}
