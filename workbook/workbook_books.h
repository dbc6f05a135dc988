#pragma once
// The workbooks as the provisioning workflow uses them: three files chosen by the operator
// (a created and an opened recording workbook, a key workbook), one of them open at a time,
// and the sorted CPU ID table on its active sheet that records IDs and gives keys.

#include "seams/books.h"
#include "workbook/cpu_id_table.h"
#include "workbook/workbook_connection.h"

#include <QString>

#include <functional>

namespace kestrane {

// The open workbook and its table, behind what the choice of files needs of them.
class Workbooks : public IdRecorder, public KeySource {
public:
    virtual bool WorkbookOpen() const = 0;
    // The file of the open workbook; empty when none is open.
    virtual QString OpenPath() const = 0;
    // Closes the open workbook (saving it) and opens path; reports its own failures.
    virtual void OpenWorkbook(const QString &path) = 0;
    // The file a workbook known by path lives in now (it moves when it is saved beside a file
    // another program changed).
    virtual QString CurrentFileOf(const QString &path) const = 0;
    // True only for an existing file.
    virtual bool FileExists(const QString &path) const = 0;
};

// Which file plays which role: the window's file dialogs remember them, a station names one.
struct WorkbookRoles {
    std::function<QString()> createdRecording; // the "Create Excel" name with ".xlsx" appended
    std::function<QString()> openedRecording;  // "Open Excel" of the Read CPU ID group
    std::function<QString()> keys;             // "Open Excel" of the Soft Encryption group
};

// The first chosen file that exists decides what a CPU ID is for, whichever operation asked
// for it; that file is opened when it is not the open workbook.
class WorkbookChoice : public CpuIdBooks {
public:
    // books outlives the choice.
    WorkbookChoice(Workbooks &books, WorkbookRoles roles)
        : books_(books), roles_(std::move(roles)) {}

    Use UseOfCpuId() const override;
    bool KeysChosen() const override { return books_.FileExists(roles_.keys()); }
    IdRecorder *RecorderReady() override;
    KeySource *KeysReady() override;

private:
    // The recording file that decides; empty when neither exists.
    QString RecordingFile() const;
    bool EnsureOpen(const QString &path);

    Workbooks &books_;
    WorkbookRoles roles_;
};

// The workbook connection and the CPU ID table as Workbooks.
class TableBooks : public Workbooks {
public:
    // Both outlive the books.
    TableBooks(WorkbookConnection &connection, CpuIdTable &table)
        : connection_(connection), table_(table) {}

    bool WorkbookOpen() const override { return connection_.WorkbookOpen(); }
    QString OpenPath() const override { return connection_.OpenPath(); }
    void OpenWorkbook(const QString &path) override { connection_.OpenWorkbook(path); }
    QString CurrentFileOf(const QString &path) const override {
        return connection_.CurrentFileOf(path);
    }
    bool FileExists(const QString &path) const override {
        return WorkbookConnection::FileExists(path);
    }
    RecordResult Record(const uint8_t *id, int count) override { return table_.Record(id, count); }
    bool LookUpKey(const uint8_t *id, int count) override { return table_.LookUpKey(id, count); }
    QString KeyToSend() const override { return table_.KeyToSend; }
    QString KeyToVerify() const override { return table_.KeyToVerify; }

private:
    WorkbookConnection &connection_;
    CpuIdTable &table_;
};

} // namespace kestrane
