// The main of the tests without widgets: one QCoreApplication, which Qt SQL
// wants for its driver plugins and QProcess for the child processes.
#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
