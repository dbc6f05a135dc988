#pragma once
// Whether this user may use a file, decided without opening it. On the machine itself (root
// "/") the kernel answers through access(); under a prepared tree the mode bits answer for the
// user that tree's proc/self/status describes, so tests can play a user who lacks a group.

#include <QList>
#include <QString>

#include <optional>

namespace kestrane::ports {

struct UserIdentity {
    uint uid = 0;
    QList<uint> groups; // primary and supplementary groups
};

// The real user id and groups in root/proc/self/status; nothing when it cannot be read.
std::optional<UserIdentity> ReadIdentity(const QString &root);

// Owner, group and permission bits of a file (links followed); nothing when it does not exist.
struct NodeMode {
    uint uid = 0;
    uint gid = 0;
    uint mode = 0; // permission bits only (07777)
};
std::optional<NodeMode> StatNode(const QString &path);

// True when the bits of node grant who every access in wanted (a mask of 4 read, 2 write,
// 1 search/execute), as the kernel decides for a user without capabilities; uid 0 may always.
bool ModeAllows(const NodeMode &node, const UserIdentity &who, uint wanted);

class AccessCheck {
public:
    explicit AccessCheck(const QString &root);

    // path as seen under the root (already joined with it).
    bool MayReadWrite(const QString &path) const;
    // A new file can be made in dir (write and search).
    bool MayCreateIn(const QString &dir) const;
    bool IsInGroup(uint gid) const;
    // The group's name from root/etc/group (or the system's database on the machine itself),
    // the number when no name is known.
    QString GroupName(uint gid) const;

private:
    bool Allows(const QString &path, uint wanted) const;

    QString Root;
    bool OnMachine;
    UserIdentity Who;
};

} // namespace kestrane::ports
