// Lets GoogleTest print QString values readably (defined in the test main).
#pragma once

#include <QString>

#include <ostream>

QT_BEGIN_NAMESPACE
void PrintTo(const QString& s, std::ostream* os);
QT_END_NAMESPACE
