// Prints the Markdown tables docs/station.md holds, as the code's tables have them: the exit
// statuses with the result codes that end a run with each, and the result codes. check_docs.py
// compares the docs with this and, with --write, puts it in their place.

#include "station/cli/exit_codes.h"
#include "station/cli/result_codes.h"

#include <QStringList>
#include <QTextStream>

using namespace kestrane::station;

namespace {

QString Marked(const QString &name, const QStringList &rows) {
    return QStringLiteral("<!-- table:%1 -->\n%2\n<!-- end table -->\n")
        .arg(name, rows.join(u'\n'));
}

QString ExitCodes() {
    QStringList rows{QStringLiteral("| Exit | Codes | Meaning |"), QStringLiteral("|---|---|---|")};
    for (const ExitCodeEntry &entry : ExitCodeTable()) {
        QStringList codes = CodeWordsOf(entry.exit);
        for (QString &code : codes)
            code = u'`' + code + u'`';
        const QString listed =
            codes.isEmpty() ? QString() : codes.join(QStringLiteral(", ")) + u' ';
        rows << QStringLiteral("| %1 | %2| %3 |")
                    .arg(int(entry.exit))
                    .arg(listed, QString::fromLatin1(entry.meaning));
    }
    return Marked(QStringLiteral("exit-codes"), rows);
}

QString ResultCodes() {
    QStringList rows{QStringLiteral("| Code | Exit | Meaning |"), QStringLiteral("|---|---|---|")};
    for (const ResultCodeEntry &entry : ResultCodeTable())
        rows << QStringLiteral("| `%1` | %2 | %3 |")
                    .arg(QString::fromLatin1(entry.word))
                    .arg(int(entry.exit))
                    .arg(QString::fromLatin1(entry.meaning));
    return Marked(QStringLiteral("result-codes"), rows);
}

} // namespace

int main() {
    QTextStream(stdout) << ExitCodes() << ResultCodes();
    return 0;
}
