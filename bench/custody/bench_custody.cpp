// Figures for key custody against a private SoftHSM2 token: unwrapping a device key is what a
// station adds to each key write, wrapping one what an import adds per key, opening the token
// (module load, login, key look-up) what a run pays once. Medians of repeated runs.

#include "custody/token_kek.h"
#include "tests/common/softhsm_token.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace {

using namespace kestrane;

std::unique_ptr<test::SoftHsmToken> Token;

const QByteArray DeviceKey =
    QByteArray::fromHex("5e1f0a9b3c7d2e8f4a6b1c0d9e2f7a3b5c8d4e6f0a1b9c2d7e3f5a8b6c4d0e19");

const uint8_t *KeyBytes() {
    return reinterpret_cast<const uint8_t *>(DeviceKey.constData());
}

void BM_Unwrap(benchmark::State &state) {
    const auto kek = custody::TokenKek::Open(Token->Uri(QStringLiteral("bench-kek")), true);
    const QByteArray wrapped = kek->Wrap(KeyBytes(), size_t(DeviceKey.size()));
    for (auto _ : state)
        benchmark::DoNotOptimize(kek->Unwrap(wrapped).data());
}
BENCHMARK(BM_Unwrap)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_Wrap(benchmark::State &state) {
    const auto kek = custody::TokenKek::Open(Token->Uri(QStringLiteral("bench-kek")), true);
    for (auto _ : state)
        benchmark::DoNotOptimize(kek->Wrap(KeyBytes(), size_t(DeviceKey.size())));
}
BENCHMARK(BM_Wrap)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_Open(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            custody::TokenKek::Open(Token->Uri(QStringLiteral("bench-kek")), true));
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    Token = std::make_unique<test::SoftHsmToken>();
    if (!Token->Ok()) {
        std::fprintf(stderr, "bench_custody: %s\n", qPrintable(Token->Error()));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Token.reset();
    return 0;
}
