#pragma once
// The two upload paces as rows of a data-driven test: a bool column "fast".

#include <QTest>

namespace kestrane::test {

inline void AddPaceRows() {
    QTest::addColumn<bool>("fast");
    QTest::newRow("standard pace") << false;
    QTest::newRow("fast pace") << true;
}

} // namespace kestrane::test
