/*
 * Starts one service instance in the current process: the name leads to a configuration, the
 * configuration to settings, and the settings to arguments that are run like a typed command line.
 * Each stage can end the call with a usage error, so nothing reaches the environment or the job
 * until the whole configuration has passed.
 */
#include "station/cli/instance_job.h"

#include "station/cli/exit_codes.h"
#include "station/cli/instance_config.h"

#include <QDir>

namespace kestrane::station {

QString ServiceHome(const QString &root) {
    return QDir(root).filePath(QStringLiteral("var/lib/kestrane-station"));
}

int RunInstanceJob(const Invocation &call) {
    const QString name = call.Positional();
    // InstanceConfigPath joins the name unchanged, so a slash could lead out of etc/kestrane; a
    // leading dot would name a hidden file.
    if (name.isEmpty() || name.contains(u'/') || name.startsWith(u'.'))
        return call.Usage(QStringLiteral("the instance name must be a plain name (NAME of "
                                         "kestrane-station@NAME, whose configuration is "
                                         "/etc/kestrane/NAME.conf)"));
    const QString path = InstanceConfigPath(call.common.root, name);
    const auto refuse = [&](const QString &what) {
        return call.Usage(QStringLiteral("kestrane-station@%1: %2").arg(name, what));
    };
    QString error;
    const InstanceSettings settings = ReadInstanceConfig(path, error);
    if (!error.isEmpty())
        return refuse(error);
    // Every problem at once: an operator mends the file in one go.
    const QList<ConfigProblem> problems =
        CheckInstanceConfig(path, call.common.root, ServiceHome(call.common.root), settings);
    if (!problems.isEmpty()) {
        for (const ConfigProblem &problem : problems)
            call.out.RunError(ResultCode::Usage, QStringLiteral("kestrane-station@%1: %2; %3")
                                                     .arg(name, problem.message, problem.fix));
        return ExitUsage;
    }
    const QStringList args = InstanceArguments(settings, error);
    if (!error.isEmpty())
        return refuse(QStringLiteral("%1 (in %2)").arg(error, path));
    // This must come before RunCommandLine, because the job runs in this process and sees this
    // environment. Settings such as JOB are left out: they travel as arguments.
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        if (PassedEnvironment(it.key()))
            qputenv(it.key().toLatin1().constData(), it.value().toLocal8Bit());
    return RunCommandLine(args);
}

} // namespace kestrane::station
