// Test main for widget tests: real widgets on the offscreen platform.
#include <QApplication>
#include <QString>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

#if defined(__SANITIZE_THREAD__)
// Qt itself is not instrumented; its paint thread pool shows up as races
// that are not ours.
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1:halt_on_error=1";
}
#endif

// Readable QString values in GoogleTest's messages.
QT_BEGIN_NAMESPACE
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
