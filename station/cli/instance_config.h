#pragma once
// The configuration of a station service instance, /etc/kestrane/NAME.conf, read by the
// station itself (never by systemd into the environment, where a name like LD_PRELOAD would
// act before any check): checked as sshd checks its files, then turned into the job's command
// line. run-instance (what the unit starts) and doctor share these checks.

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace kestrane::station {

struct ConfigProblem {
    QString message; // what is wrong, naming the file
    QString fix;     // what to do about it
};

// The settings of a station's configuration file, by name.
using InstanceSettings = QHash<QString, QString>;

// The file of instance name under root (a prepared tree in tests; "/" otherwise).
QString InstanceConfigPath(const QString &root, const QString &name);

// Reads path as systemd reads an environment file: NAME=value lines, "#" or ";" starts a
// comment line, a value in double quotes (backslash escapes) or single quotes is taken without
// them. Nothing is expanded: no variables, no file patterns. error: why it cannot be read.
InstanceSettings ReadInstanceConfig(const QString &path, QString &error);

// What is wrong with the configuration at path (read as settings), each with its fix:
// - the file or a folder above it, up to root, is not owned by root or may be written by its
//   group or by others;
// - a name that changes how programs are loaded or run (LD_*, GCONV_PATH, MALLOC_*, ...), or
//   any name that is neither a setting of the station nor one of the environment names it
//   passes on (PassedEnvironment);
// - a password (PGPASSWORD);
// - an output (LOG, --log in OPTIONS, the record job's WORKBOOK or --workbook) that names a
//   secret: the ledger's password file, the token's PIN file, the token's folder, the
//   configuration's folder.
// home: the service user's home, where relative paths start (WorkingDirectory=~).
QList<ConfigProblem> CheckInstanceConfig(const QString &path, const QString &root,
                                         const QString &home, const InstanceSettings &settings);

// True for the names a configuration may set that the station puts into its environment:
// libpq's (PGPASSFILE, PGSSLMODE, ...; never PGPASSWORD), SOFTHSM2_CONF, TZ, LANG, LC_*,
// QT_LOGGING_RULES.
bool PassedEnvironment(const QString &name);

// The job's command line for settings (as the unit's instance runs it: the job, --loop, the
// ports and options; OPTIONS, PORTS split at blanks and never expanded), or the usage error.
QStringList InstanceArguments(const InstanceSettings &settings, QString &error);

} // namespace kestrane::station
