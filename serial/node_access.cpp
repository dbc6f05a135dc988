/*
 * Answers access questions in one of two ways, settled when AccessCheck is constructed from its
 * root. With root "/" Allows asks access(), so whatever else the kernel weighs, such as ACLs,
 * counts as well. Under another root StatNode fetches the owner and bits, and ModeAllows weighs
 * them against the identity parsed from proc/self/status. IsInGroup goes by that parsed identity
 * in both cases.
 */
#include "serial/node_access.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrane::ports {

namespace {

// "Uid:\t1000\t1000\t1000\t1000" -> {"1000", ...}
QStringList StatusValues(const QByteArray &status, const QByteArray &key) {
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith(key + ':'))
            return QString::fromLatin1(line.mid(key.size() + 1))
                .split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    }
    return {};
}

bool IsMachineRoot(const QString &root) {
    return QDir::cleanPath(root) == QStringLiteral("/");
}

} // namespace

std::optional<UserIdentity> ReadIdentity(const QString &root) {
    QFile file(QDir(root).filePath(QStringLiteral("proc/self/status")));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray status = file.readAll();
    const QStringList uids = StatusValues(status, "Uid");
    if (uids.isEmpty())
        return std::nullopt;
    UserIdentity who;
    // The status line lists real, effective, saved and file system IDs in that order; the first is
    // the real one, which access() goes by too.
    who.uid = uids.first().toUInt();
    const QStringList gids = StatusValues(status, "Gid");
    if (!gids.isEmpty())
        who.groups << gids.first().toUInt();
    for (const QString &gid : StatusValues(status, "Groups")) {
        // The primary group may appear again among the supplementary ones; it is kept once.
        if (!who.groups.contains(gid.toUInt()))
            who.groups << gid.toUInt();
    }
    return who;
}

std::optional<NodeMode> StatNode(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return NodeMode{st.st_uid, st.st_gid, st.st_mode & 07777u};
}

bool ModeAllows(const NodeMode &node, const UserIdentity &who, uint wanted) {
    if (who.uid == 0)
        return true;
    uint granted = node.mode & 07;
    // One class of bits decides, the first that fits: an owner facing mode 0077 is refused
    // although group and others have everything. For a group member and mode 0660, (0660 >> 3) &
    // 07 is 6, which covers a wanted 6.
    if (node.uid == who.uid)
        granted = (node.mode >> 6) & 07;
    else if (who.groups.contains(node.gid))
        granted = (node.mode >> 3) & 07;
    return (granted & wanted) == wanted;
}

AccessCheck::AccessCheck(const QString &root)
    : Root(root), OnMachine(IsMachineRoot(root)),
      // An unreadable status leaves a user without groups who owns nothing: nothing is allowed
      // that the bits do not give everyone.
      Who(ReadIdentity(root).value_or(UserIdentity{uint(-1), {}})) {}

bool AccessCheck::Allows(const QString &path, uint wanted) const {
    if (OnMachine) {
        const int mode =
            ((wanted & 4) ? R_OK : 0) | ((wanted & 2) ? W_OK : 0) | ((wanted & 1) ? X_OK : 0);
        return ::access(QFile::encodeName(path).constData(), mode) == 0;
    }
    const std::optional<NodeMode> node = StatNode(path);
    return node && ModeAllows(*node, Who, wanted);
}

bool AccessCheck::MayReadWrite(const QString &path) const {
    // 6 is read (4) plus write (2); both must be granted.
    return Allows(path, 6);
}

bool AccessCheck::MayCreateIn(const QString &dir) const {
    return Allows(dir, 3);
}

bool AccessCheck::IsInGroup(uint gid) const {
    return Who.groups.contains(gid);
}

QString AccessCheck::GroupName(uint gid) const {
    QFile file(QDir(Root).filePath(QStringLiteral("etc/group")));
    if (file.open(QIODevice::ReadOnly)) {
        // name:password:gid:members
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(':');
            if (fields.size() >= 3 && fields[2].toUInt() == gid && !fields[0].isEmpty())
                return QString::fromUtf8(fields[0]);
        }
    }
    // Groups served by a directory service are not in the file, so the system's database is asked
    // next. A prepared tree skips this, since its gids need not mean the same on this machine.
    if (OnMachine) {
        if (const struct group *entry = ::getgrgid(gid))
            return QString::fromUtf8(entry->gr_name);
    }
    return QString::number(gid);
}

} // namespace kestrane::ports
