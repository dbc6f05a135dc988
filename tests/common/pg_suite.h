#pragma once
// The private PostgreSQL cluster (pg_cluster.h) that a suite's test functions share: started
// once in initTestCase, and the suite skipped, saying why, where no server can run. Macros,
// because QSKIP must return from the test function itself.

#include "tests/common/pg_cluster.h"

#include <QString>
#include <QTest>

#include <memory>

// Skips the calling test function when cluster (a PgCluster) could not be started.
#define KESTRANE_REQUIRE_PG_CLUSTER(cluster)                                                       \
    do {                                                                                           \
        if (!(cluster).Ok())                                                                       \
            QSKIP(                                                                                 \
                qPrintable(QStringLiteral("no private PostgreSQL server: ") + (cluster).Error())); \
    } while (false)

// Starts a suite's cluster into cluster (a std::unique_ptr<PgCluster>, reset in
// cleanupTestCase); called in initTestCase, a skip there skips the whole suite.
#define KESTRANE_START_PG_CLUSTER(cluster)                                                         \
    do {                                                                                           \
        (cluster) = std::make_unique<kestrane::test::PgCluster>();                                 \
        KESTRANE_REQUIRE_PG_CLUSTER(*(cluster));                                                   \
    } while (false)
